// Test receivers of RFC 6184 and RFC 7798 payloads: single units and
// fragments back into NAL units.
#pragma once

#include <stdint.h>

#include <vector>

struct Payload {
  bool marker;
  uint64_t ts;
  std::vector<uint8_t> bytes;
};

// RFC 6184 receiver: single units and FU-A fragments back into NAL units.
inline std::vector<std::vector<uint8_t>> DepacketizeH264(const std::vector<Payload>& payloads) {
  std::vector<std::vector<uint8_t>> nals;
  for (const Payload& p : payloads) {
    uint8_t type = p.bytes[0] & 0x1F;
    if (type != 28) {
      nals.push_back(p.bytes);
      continue;
    }
    if (p.bytes[1] & 0x80) nals.push_back({static_cast<uint8_t>((p.bytes[0] & 0xE0) | (p.bytes[1] & 0x1F))});
    if (!nals.empty()) nals.back().insert(nals.back().end(), p.bytes.begin() + 2, p.bytes.end());
  }
  return nals;
}

// RFC 7798 receiver.
inline std::vector<std::vector<uint8_t>> DepacketizeH265(const std::vector<Payload>& payloads) {
  std::vector<std::vector<uint8_t>> nals;
  for (const Payload& p : payloads) {
    uint8_t type = (p.bytes[0] >> 1) & 0x3F;
    if (type != 49) {
      nals.push_back(p.bytes);
      continue;
    }
    if (p.bytes[2] & 0x80) {
      uint8_t fu_type = p.bytes[2] & 0x3F;
      nals.push_back({static_cast<uint8_t>((p.bytes[0] & 0x81) | (fu_type << 1)), p.bytes[1]});
    }
    if (!nals.empty()) nals.back().insert(nals.back().end(), p.bytes.begin() + 3, p.bytes.end());
  }
  return nals;
}
