// Shared byte storage: one encoded frame or RTP packet referenced by every
// client that sends it, without copies.
#pragma once

#include <stdint.h>

#include <memory>

namespace rtsp {

using SharedBytes = std::shared_ptr<uint8_t[]>;

// Zero-filled storage of size bytes; empty on a size of 0.
inline SharedBytes MakeSharedBytes(uint32_t size) {
  if (size == 0) return SharedBytes();
  return SharedBytes(new uint8_t[size]());
}

}  // namespace rtsp
