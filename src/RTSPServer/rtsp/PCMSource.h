// 16-bit linear PCM track (L16), 8000 Hz mono: one frame per packet.
#pragma once

#include "rtsp/WholeFrameAudioSource.h"

namespace rtsp {

class PCMSource : public WholeFrameAudioSource {
 public:
  static PCMSource* CreateNew();
  PCMSource();
};

}  // namespace rtsp
