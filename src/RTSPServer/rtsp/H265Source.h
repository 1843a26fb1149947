// H.265 track: one NAL unit per frame, fragmented into fragmentation units
// of type 49 (RFC 7798) when it exceeds one packet's payload.
#pragma once

#include "rtsp/VideoSource.h"

namespace rtsp {

class H265Source : public VideoSource {
 public:
  static H265Source* CreateNew(uint32_t framerate = 25);
  explicit H265Source(uint32_t framerate = 25);

  std::string GetAttribute() override;

 protected:
  uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const override;
};

}  // namespace rtsp
