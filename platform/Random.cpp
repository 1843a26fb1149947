// Randomness from the kernel's CSPRNG, the same on the board and the host.
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

int Plat_RandomBytes(void* out, size_t len) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < len) {
    ssize_t got = getrandom(bytes + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return 0;
}

uint32_t Plat_RandomU32() {
  uint32_t value = 0;
  Plat_RandomBytes(&value, sizeof(value));
  return value;
}
