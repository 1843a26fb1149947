// Base64 encoding and decoding (RFC 4648, standard alphabet).
#include "orvi_base/crypto/uni_base64.h"

#include <cstring>

// Indexed by a 6-bit value from 0 to 63; sextet below does the reverse lookup by character range.
const char* base64char = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Maps one alphabet character back to its 6-bit value; '=' and every other character give 0, so
// decoding never rejects bad input.
uint32_t sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

char* uni_base64_encode(const uint8_t* src, char* dst, int len) {
  if (dst == nullptr) return dst;
  int out = 0;
  // Each step turns 3 input bytes into 4 characters, with bytes past len taken as zero. Example:
  // the single byte 0x4D gives group 0x4D0000, sextets 19 and 16, so "TQ==".
  for (int i = 0; src != nullptr && i < len; i += 3) {
    uint32_t b0 = src[i];
    uint32_t b1 = i + 1 < len ? src[i + 1] : 0;
    uint32_t b2 = i + 2 < len ? src[i + 2] : 0;
    uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    dst[out++] = base64char[(group >> 18) & 0x3F];
    dst[out++] = base64char[(group >> 12) & 0x3F];
    // '=' replaces a sextet whose bits come only from zero fill bytes.
    dst[out++] = i + 1 < len ? base64char[(group >> 6) & 0x3F] : '=';
    dst[out++] = i + 2 < len ? base64char[group & 0x3F] : '=';
  }
  // dst must hold 4 characters per started group plus this terminator; for len 0 or a null src
  // only the terminator is written.
  dst[out] = '\0';
  return dst;
}

int uni_base64_decode(const char* text, uint8_t* out) {
  if (text == nullptr || out == nullptr) return 0;
  size_t len = strlen(text);
  int written = 0;
  for (size_t i = 0; i < len; i += 4) {
    size_t have = len - i < 4 ? len - i : 4;
    // A lone trailing character carries 6 bits, less than a byte, so it is dropped.
    if (have < 2) break;
    uint32_t group = (sextet(text[i]) << 18) | (sextet(text[i + 1]) << 12);
    out[written++] = static_cast<uint8_t>(group >> 16);
    // Two characters give 12 bits, enough for one byte. '=' in the third place ends all decoding,
    // so text after a padded group is ignored. Example: "TQ==" gives 19<<18 | 16<<12, whose top
    // byte is 0x4D.
    if (have < 3 || text[i + 2] == '=') break;
    group |= sextet(text[i + 2]) << 6;
    out[written++] = static_cast<uint8_t>(group >> 8);
    if (have < 4 || text[i + 3] == '=') break;
    group |= sextet(text[i + 3]);
    out[written++] = static_cast<uint8_t>(group);
  }
  return written;
}
