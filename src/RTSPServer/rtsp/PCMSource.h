// 16-bit linear PCM track (L16), 8000 Hz mono: one frame per packet.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class PCMSource : public MediaSource {
 public:
  static PCMSource* CreateNew();
  PCMSource();
  ~PCMSource() override;

  std::string GetMediaDescription(uint16_t port = 0) override;
  std::string GetAttribute() override;
  // Frames over 1420 bytes are refused; the time stamp is kept as given.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  // Rounded steady-clock milliseconds x 8, reduced to 32 bits.
  static uint32_t GetTimestamp();

 private:
  uint32_t samplerate_ = 8000;
  uint32_t channels_ = 1;
};

}  // namespace rtsp
