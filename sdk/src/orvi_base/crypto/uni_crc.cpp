// Table-driven CRC-32 and CRC-8; the tables are built once on first use.
#include "orvi_base/crypto/uni_crc.h"

namespace {

// For each byte value, both tables hold the result of 8 reflected shift steps, so the update loops
// consume one byte per lookup.
struct CrcTables {
  uint32_t crc32[256];
  uint8_t crc8[256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      uint8_t c8 = static_cast<uint8_t>(n);
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        c8 = (c8 & 1) != 0 ? static_cast<uint8_t>(0x8C ^ (c8 >> 1)) : static_cast<uint8_t>(c8 >> 1);
      }
      crc32[n] = c;
      crc8[n] = c8;
    }
  }
};

const CrcTables& tables() {
  // A function-local static is built on its first call, and C++11 runs that construction once even
  // when callers are concurrent.
  static const CrcTables t;
  return t;
}

}  // namespace

uint32_t uni_crc32_init(void) { return 0xFFFFFFFFu; }

uint32_t uni_crc32_update(uint32_t state, const uint8_t* data, size_t len) {
  // A null buffer leaves the state unchanged, so uni_crc32 of null gives the complement of
  // 0xFFFFFFFF, which is 0.
  if (data == nullptr) return state;
  const uint32_t* table = tables().crc32;
  // The state's low byte XOR the input byte picks the entry, and the rest of the state shifts
  // right by 8, as the reflected form needs.
  for (size_t i = 0; i < len; ++i) state = table[(state ^ data[i]) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t uni_crc32_final(uint32_t state) { return ~state; }

uint32_t uni_crc32(const uint8_t* data, size_t len) {
  return uni_crc32_final(uni_crc32_update(uni_crc32_init(), data, len));
}

uint8_t uni_crc8(const uint8_t* data, size_t len) {
  if (data == nullptr) return 0;
  const uint8_t* table = tables().crc8;
  uint8_t crc = 0;
  // The whole 8-bit state is the table index, so no shifted remainder is left to combine.
  for (size_t i = 0; i < len; ++i) crc = table[crc ^ data[i]];
  return crc;
}
