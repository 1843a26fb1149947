// System hooks and random numbers of the cloud SDK. Randomness protects TLS
// sessions and identities, so it comes from the CSPRNG, never from rand().
#include "orvi_adapter/utilities/uni_system.h"

#include <unistd.h>

#include <cstring>

#include "platform/Random.h"

namespace {
char g_serial_no[32];
}

int uni_system_init(void) { return 0; }

void uni_sleep_ms(uint32_t ms) {
  if (ms >= 1000) sleep(ms / 1000);
  if (ms % 1000 != 0) usleep((ms % 1000) * 1000);
}

uint32_t uni_retry_wait_ms(uint32_t failures, uint32_t first_ms, uint32_t max_ms) {
  uint64_t wait = first_ms;
  // At most 32 doublings before the wait reaches any 32-bit bound.
  for (uint32_t i = 1; i < failures && wait != 0 && wait < max_ms; ++i) wait *= 2;
  return wait < max_ms ? static_cast<uint32_t>(wait) : max_ms;
}

void uni_system_reset(void) {}

const char* uni_get_serial_no(void) { return g_serial_no[0] != '\0' ? g_serial_no : nullptr; }

void uni_set_serial_no(const char* serial) {
  memset(g_serial_no, 0, sizeof(g_serial_no));
  if (serial != nullptr) strncpy(g_serial_no, serial, sizeof(g_serial_no) - 1);
}

const char* uni_get_reset_reason(void) { return "do't support get reset reason"; }

int uni_random_bytes(uint8_t* buf, uint32_t len, uint32_t range) {
  if (buf == nullptr) return -1;
  if (Plat_RandomBytes(buf, len) != 0) return -1;
  if (range == 0 || range >= 255) return 0;
  // Reject the top values that would make some results likelier than others.
  uint32_t limit = 256 - (256 % range);
  for (uint32_t i = 0; i < len; ++i) {
    while (buf[i] >= limit) {
      if (Plat_RandomBytes(&buf[i], 1) != 0) return -1;
    }
    buf[i] = static_cast<uint8_t>(buf[i] % range);
  }
  return 0;
}

void uni_random_hex_string(char* buf, uint32_t len) {
  static const char kDigits[] = "0123456789abcdef";
  if (buf == nullptr) return;
  auto* bytes = reinterpret_cast<uint8_t*>(buf);
  if (uni_random_bytes(bytes, len, 16) != 0) memset(bytes, 0, len);
  for (uint32_t i = 0; i < len; ++i) buf[i] = kDigits[bytes[i] & 0x0F];
}

uint32_t uni_random_u32(void) {
  uint8_t b[4] = {0, 0, 0, 0};
  uni_random_bytes(b, sizeof(b), 0);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
