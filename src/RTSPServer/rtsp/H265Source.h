// H.265 track: one NAL unit per frame, fragmented into fragmentation units
// of type 49 (RFC 7798) when it exceeds one packet's payload.
#pragma once

#include "rtsp/MediaSource.h"

namespace rtsp {

class H265Source : public MediaSource {
 public:
  static H265Source* CreateNew(uint32_t framerate = 25);
  explicit H265Source(uint32_t framerate = 25);
  ~H265Source() override;

  std::string GetMediaDescription(uint16_t port = 0) override;
  std::string GetAttribute() override;
  // A time stamp of 0 is replaced by the current 90 kHz time.
  bool HandleFrame(uint32_t channel, RtspFrame frame) override;

  static uint32_t GetTimestamp();
  uint32_t GetFramerate() const { return framerate_; }

 private:
  uint32_t framerate_;
};

}  // namespace rtsp
