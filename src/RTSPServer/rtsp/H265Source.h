// H.265 track: one NAL unit per frame, fragmented into fragmentation units
// of type 49 (RFC 7798) when it exceeds one packet's payload. The SDP names
// the current VPS, SPS and PPS.
#pragma once

#include "rtsp/VideoSource.h"

namespace rtsp {

class H265Source : public VideoSource {
 public:
  static H265Source* CreateNew(uint32_t framerate = 25);
  explicit H265Source(uint32_t framerate = 25);

  std::string GetAttribute() override;

  // A parameter set or an intra random access picture (IDR, CRA, BLA).
  static bool IsKeyNal(const uint8_t* nal, uint32_t size);
  // VPS 0, SPS 1, PPS 2, else -1.
  static int ParameterSetSlotOf(const uint8_t* nal, uint32_t size);
  static bool IsKeyPictureNal(const uint8_t* nal, uint32_t size);

 protected:
  uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const override;
  int ParameterSetSlot(const uint8_t* nal, uint32_t size) const override;
  bool IsKeyPicture(const uint8_t* nal, uint32_t size) const override;
};

}  // namespace rtsp
