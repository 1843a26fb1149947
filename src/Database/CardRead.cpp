// Decoding of a raw 8-byte card read: byte 0 carries the top bits of the
// 7-bit bytes after it, bytes 1-4 the card number, 5-6 the room, 7 the flags.
#include "Common/DebugLog.h"
#include "Database.h"

namespace {
uint32_t ReverseBits(uint32_t value) {
  uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit) {
    reversed = (reversed << 1) | (value & 1u);
    value >>= 1;
  }
  return reversed;
}
}  // namespace

int GetCardInfo(const uint8_t raw[8], CardUserInfo* user) {
  if (raw == nullptr || user == nullptr) return -1;
  uint32_t card = 0;
  for (int n = 1; n <= 4; ++n) {
    uint8_t byte = raw[n];
    if (raw[0] & (1u << (7 - n))) byte |= 0x80;
    card = (card << 8) | byte;
  }
  if (card != 0 && (raw[7] & 0x02)) {
    uint32_t mixed = card ^ 0xA5A5A5A5u;
    uint32_t transformed = ReverseBits(mixed);
    LOG_INFO("card:%lu->%lu %lu", static_cast<unsigned long>(card), static_cast<unsigned long>(transformed),
             static_cast<unsigned long>(mixed));
    card = transformed;
  }
  user->card = card;
  user->room = static_cast<uint16_t>(raw[5] * 100 + raw[6]);
  user->attri = raw[7] & 0x01;
  return 0;
}
