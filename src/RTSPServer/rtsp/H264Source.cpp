// H.264 track with FU-A fragmentation.
#include "rtsp/H264Source.h"

namespace rtsp {

namespace {
constexpr uint8_t kFuA = 28;
}  // namespace

H264Source* H264Source::CreateNew(uint32_t framerate) { return new H264Source(framerate); }

H264Source::H264Source(uint32_t framerate) : VideoSource(H264, "H.264", framerate) {}

std::string H264Source::GetAttribute() { return "a=rtpmap:96 H264/90000"; }

// The NAL header byte is carried by the FU indicator and header.
uint32_t H264Source::WriteFuHead(const uint8_t* nal, uint8_t* head) const {
  head[0] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
  head[1] = nal[0] & 0x1F;
  return 2;
}

}  // namespace rtsp
