// MAC address texts.
#include "MacText.h"

#include <ctype.h>
#include <stdint.h>

#include <cstdio>
#include <cstring>

#include "platform/Random.h"

int IsValidMacText(const char* text) {
  if (text == nullptr || strlen(text) != kMacTextLength) return -1;
  bool all_zero = true;
  for (size_t i = 0; i < kMacTextLength; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 must be ':', and every other position must be a hex digit.
    if (i % 3 == 2) {
      if (c != ':') return -1;
    } else {
      if (!isxdigit(c)) return -1;
      if (c != '0') all_zero = false;
    }
  }
  // all_zero is cleared only by a hex digit other than '0', so only "00:00:00:00:00:00" gives 9.
  return all_zero ? 9 : 0;
}

int MakeRandomMacText(char* output, size_t size) {
  // size must hold 17 characters plus the terminator, so it must be at least 18.
  if (output == nullptr || size <= kMacTextLength) return -1;
  uint8_t mac[6];
  if (Plat_RandomBytes(mac, sizeof(mac)) != 0) return -1;
  // For example, 0x5B becomes 0x5A: bit 0 (multicast) is cleared and bit 1 (locally assigned) is
  // set.
  mac[0] = static_cast<uint8_t>((mac[0] & 0xFE) | 0x02);
  snprintf(output, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

int MacTextEquals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || strlen(a) != kMacTextLength || strlen(b) != kMacTextLength) return 0;
  return strncasecmp(a, b, kMacTextLength) == 0 ? 1 : 0;
}
