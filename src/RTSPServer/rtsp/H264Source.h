// H.264 track: one NAL unit per frame, fragmented into FU-A packets
// (RFC 6184, packetization mode 1) when it exceeds one packet's payload. The
// SDP names the mode, the profile and level and the current SPS and PPS.
#pragma once

#include "rtsp/VideoSource.h"

namespace rtsp {

class H264Source : public VideoSource {
 public:
  static H264Source* CreateNew(uint32_t framerate = 25);
  explicit H264Source(uint32_t framerate = 25);

  std::string GetAttribute() override;

  // A parameter set or an IDR picture: what opens a client's stream.
  static bool IsKeyNal(const uint8_t* nal, uint32_t size);
  // SPS 0, PPS 1, else -1.
  static int ParameterSetSlotOf(const uint8_t* nal, uint32_t size);
  static bool IsKeyPictureNal(const uint8_t* nal, uint32_t size);

 protected:
  uint32_t WriteFuHead(const uint8_t* nal, uint8_t* head) const override;
  int ParameterSetSlot(const uint8_t* nal, uint32_t size) const override;
  bool IsKeyPicture(const uint8_t* nal, uint32_t size) const override;
};

}  // namespace rtsp
