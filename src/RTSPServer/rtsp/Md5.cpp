// MD5 (RFC 1321).
#include "rtsp/Md5.h"

#include <string.h>

namespace rtsp {

namespace {
// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// One additive constant per step i of Transform, used in order.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// The amounts in kShift lie between 4 and 23. So 32 - bits is never 32, and both shifts stay
// defined.
uint32_t RotateLeft(uint32_t value, uint32_t bits) { return (value << bits) | (value >> (32 - bits)); }
}  // namespace

Md5::Md5() {
  count_[0] = count_[1] = 0;
  // The four chaining words start at the algorithm's fixed initial values; the bit count and the
  // buffer start at zero.
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  memset(buffer_, 0, sizeof(buffer_));
}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Each block is read as 16 little-endian words: the bytes 01 02 03 04 give 0x04030201.
    x[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    // Four rounds of 16 steps each choose a function and a word order. For example, step 17 reads
    // x[(5*17+1)%16] = x[6], step 33 reads x[8] and step 50 reads x[14].
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The registers rotate each step: the old d moves to a, a feeds the new b, and b and c shift
    // down one place.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = next;
  }
  // Adding the block's result to the previous state chains each block onto the ones before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const void* data, size_t length) {
  const auto* input = static_cast<const uint8_t*>(data);
  // The number of bytes already buffered is the bit count divided by 8, modulo 64.
  size_t index = (count_[0] >> 3) & 0x3F;
  // The 64-bit count is advanced by the full length before any data is placed, carrying into the
  // high word.
  uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + (static_cast<uint64_t>(length) << 3);
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);
  size_t room = 64 - index;
  size_t i = 0;
  // For example, with 60 bytes buffered and 10 added: 4 bytes complete the block, which is
  // transformed, no further full block follows, and 6 bytes remain buffered from index 0.
  if (length >= room) {
    memcpy(buffer_ + index, input, room);
    Transform(buffer_);
    // Full 64-byte blocks are transformed straight from the caller's data without being copied.
    for (i = room; i + 63 < length; i += 64) Transform(input + i);
    index = 0;
  }
  memcpy(buffer_ + index, input + i, length - i);
}

void Md5::Final(uint8_t digest[16]) {
  // The message length in bits, taken before padding changes the count, low byte first.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
    bits[i + 4] = static_cast<uint8_t>(count_[1] >> (8 * i));
  }
  size_t index = (count_[0] >> 3) & 0x3F;
  // Padding brings the buffered length to 56 modulo 64, leaving 8 bytes for the bit count. With 3
  // bytes buffered this adds 53 pad bytes; with 60 it adds 60. The length Update then always ends
  // exactly on a block boundary.
  size_t pad_length = index < 56 ? 56 - index : 120 - index;
  // One 0x80 byte followed by zeros.
  static const uint8_t kPadding[64] = {0x80};
  Update(kPadding, pad_length);
  Update(bits, 8);
  for (int i = 0; i < 4; ++i) {
    // Each state word is written out low byte first.
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
}

std::string Md5::Hex(const std::string& text) {
  Md5 md5;
  md5.Update(text.data(), text.size());
  uint8_t digest[16];
  md5.Final(digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Two characters per digest byte, high nibble first: 0x3a becomes "3a".
    hex[i * 2] = kDigits[digest[i] >> 4];
    hex[i * 2 + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace rtsp
