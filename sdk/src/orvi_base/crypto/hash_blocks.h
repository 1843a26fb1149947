// The block bookkeeping that MD5 and SHA-1 share: both hash 64-byte blocks,
// keep a 64-bit bit count in two words and pad the last block the same way.
// Only their byte order and compression step differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t kHashBlock = 64;

// Adds len bytes to the bit count (low word first); returns how many bytes
// were waiting in the block buffer before them.
inline size_t hash_count_bytes(uint32_t count[2], size_t len) {
  size_t waiting = (count[0] >> 3) & (kHashBlock - 1);
  uint64_t bits = ((static_cast<uint64_t>(count[1]) << 32) | count[0]) + (static_cast<uint64_t>(len) << 3);
  count[0] = static_cast<uint32_t>(bits);
  count[1] = static_cast<uint32_t>(bits >> 32);
  return waiting;
}

// Runs transform over every block completed by data, straight from data where
// a whole block is there; returns the bytes left waiting in buffer.
template <typename Transform>
size_t hash_feed_blocks(uint32_t* state, uint8_t buffer[kHashBlock], size_t fill, const uint8_t* data, size_t len,
                        Transform transform) {
  size_t part = kHashBlock - fill;
  size_t i = 0;
  if (len >= part) {
    memcpy(&buffer[fill], data, part);
    transform(state, buffer);
    for (i = part; i + kHashBlock <= len; i += kHashBlock) transform(state, &data[i]);
    fill = 0;
  }
  memcpy(&buffer[fill], &data[i], len - i);
  return fill + (len - i);
}

// The padding ("\x80" then zeros) that leaves room for the 8-byte length.
inline const uint8_t kHashPadding[kHashBlock] = {0x80};

inline size_t hash_pad_len(size_t fill) { return fill < 56 ? 56 - fill : 120 - fill; }
