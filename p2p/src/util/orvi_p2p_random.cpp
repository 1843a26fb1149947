// CSPRNG draws. Characters are picked by rejection so that every one of the
// alphabet is equally likely.
#include "util/orvi_p2p_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "util/orvi_p2p_log.h"

void orvi_p2p_random_bytes(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator no secret can be made: stop rather
      // than hand out predictable keys.
      P2P_LOGF("getrandom failed, errno = %d\n", errno);
      abort();
    }
    done += static_cast<size_t>(got);
  }
}

uint32_t orvi_p2p_random_u32(void) {
  uint8_t b[4];
  orvi_p2p_random_bytes(b, sizeof(b));
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

namespace {

void random_from(const char* alphabet, unsigned size, char* buf, size_t n) {
  if (buf == nullptr || n == 0) return;
  // The largest multiple of size below 256: bytes at or above it are drawn
  // again, so no character is favoured.
  unsigned limit = 256 - 256 % size;
  size_t i = 0;
  while (i + 1 < n) {
    uint8_t pool[64];
    orvi_p2p_random_bytes(pool, sizeof(pool));
    for (size_t k = 0; k < sizeof(pool) && i + 1 < n; ++k) {
      if (pool[k] >= limit) continue;
      buf[i++] = alphabet[pool[k] % size];
    }
  }
  buf[n - 1] = '\0';
}

}  // namespace

void orvi_p2p_random_string(char* buf, size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  random_from(kAlphabet, 62, buf, n);
}

void orvi_p2p_random_digits(char* buf, size_t n) { random_from("0123456789", 10, buf, n); }
