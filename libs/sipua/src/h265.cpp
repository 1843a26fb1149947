// RFC 7798 packetization: single NAL unit packets and fragmentation units.
#include "internal.h"

namespace {
constexpr uint8_t kFu = 49;

// Payload header with the unit's F bit, layer and TID, then the unit type.
void FuHeader(const uint8_t* nal, uint8_t* header) {
  header[0] = static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1));
  header[1] = nal[1];
  header[2] = static_cast<uint8_t>((nal[0] >> 1) & 0x3F);
}
}  // namespace

int h265_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg) {
  return nal_packetize(rtp_ts, buf, size, pktsize, 3, FuHeader, pkth, arg);
}
