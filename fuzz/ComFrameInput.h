// The monitor-protocol frame of a fuzz input, shared by the monitor and floor
// targets: bit 0 of the mode byte sends the rest as it is (raw cipher text,
// clear) or enciphered first with the protocol's key (set), so the fuzzer
// reaches the handlers behind the check as well as the check itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Common/Cipher.h"

namespace fuzz {

inline std::vector<uint8_t> ComFrameInput(uint8_t mode, const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  if ((mode & 1) != 0) {
    frame.resize((frame.size() + 7) / 8 * 8);
    if (!frame.empty()) Cipher_DesEncrypt(frame.data(), frame.data(), frame.size());
  }
  return frame;
}

}  // namespace fuzz
