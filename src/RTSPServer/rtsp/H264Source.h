// H.264 track: one NAL unit per frame, fragmented into FU-A packets
// (RFC 6184) when it exceeds one packet's payload.
#pragma once

#include "rtsp/VideoSource.h"

namespace rtsp {

class H264Source : public VideoSource {
 public:
  static H264Source* CreateNew(uint32_t framerate = 25);
  explicit H264Source(uint32_t framerate = 25);

  std::string GetAttribute() override;

 protected:
  uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const override;
};

}  // namespace rtsp
