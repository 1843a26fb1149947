// RFC 6184 packetization: single NAL unit packets and FU-A fragments.
#include "internal.h"

namespace {
constexpr uint8_t kFuA = 28;

// FU indicator with the unit's F and NRI bits, then the unit type.
void FuHeader(const uint8_t* nal, uint8_t* header) {
  header[0] = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
  header[1] = static_cast<uint8_t>(nal[0] & 0x1F);
}
}  // namespace

int h264_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg) {
  return nal_packetize(rtp_ts, buf, size, pktsize, 2, FuHeader, pkth, arg);
}
