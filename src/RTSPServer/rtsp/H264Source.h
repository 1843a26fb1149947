// H.264 track: one NAL unit per frame, fragmented into FU-A packets
// (RFC 6184) when it exceeds one packet's payload.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class H264Source : public MediaSource {
 public:
  static H264Source* CreateNew(uint32_t framerate = 25);
  explicit H264Source(uint32_t framerate = 25);
  ~H264Source() override;

  std::string GetMediaDescription(uint16_t port = 0) override;
  std::string GetAttribute() override;
  // A time stamp of 0 is replaced by the current 90 kHz time.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  // Rounded steady-clock milliseconds x 90, reduced to 32 bits.
  static uint32_t GetTimestamp();
  uint32_t GetFramerate() const { return framerate_; }

 private:
  uint32_t framerate_;
};

}  // namespace rtsp
