// H.265 track with FU fragmentation.
#include "rtsp/H265Source.h"

namespace rtsp {

namespace {
constexpr uint8_t kFu = 49;
}  // namespace

H265Source* H265Source::CreateNew(uint32_t framerate) { return new H265Source(framerate); }

H265Source::H265Source(uint32_t framerate) : VideoSource(H265, "H.265", framerate) {}

std::string H265Source::GetAttribute() { return "a=rtpmap:96 H265/90000"; }

// Payload header: type 49 with the F bit and the layer id's high bit kept;
// then the FU header. The two NAL header bytes are carried by them.
uint32_t H265Source::WriteFuHead(const uint8_t* nal, uint8_t* head) const {
  head[0] = static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1));
  head[1] = nal[1];
  head[2] = (nal[0] >> 1) & 0x3F;
  return 3;
}

}  // namespace rtsp
