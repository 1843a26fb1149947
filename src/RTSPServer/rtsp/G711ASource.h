// G.711 A-law track, 8000 Hz mono: one frame per packet.
#pragma once

#include "rtsp/WholeFrameAudioSource.h"

namespace rtsp {

class G711ASource : public WholeFrameAudioSource {
 public:
  static G711ASource* CreateNew();
  G711ASource();
};

}  // namespace rtsp
