// CRC-32 (IEEE 802.3, reflected), SHA-1 (FIPS 180), HMAC-SHA1 (RFC 2104) and
// MD5 (RFC 1321) in plain portable C++. Inputs are read byte by byte with
// explicit byte order, so alignment and host endianness do not matter.
#include "stun/orvi_p2p_digest.h"

#include <cstring>

namespace {

struct Crc32Table {
  uint32_t entry[256];
  constexpr Crc32Table() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[i] = c;
    }
  }
};

constexpr Crc32Table kCrcTable;

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1_block(uint32_t state[5], const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
           static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

const uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
const int kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(uint32_t state[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = p[4 * i] | static_cast<uint32_t>(p[4 * i + 1]) << 8 | static_cast<uint32_t>(p[4 * i + 2]) << 16 |
           static_cast<uint32_t>(p[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + kMd5Sine[i] + m[g], kMd5Shift[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Shared buffering of the two 64-byte block digests.
template <typename Block>
void block_update(uint8_t buffer[64], uint64_t* count, uint32_t* state, const uint8_t* data, size_t len,
                  Block block) {
  size_t used = static_cast<size_t>(*count % 64);
  *count += len;
  if (used > 0) {
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(buffer + used, data, take);
    data += take;
    len -= take;
    if (used + take < 64) return;
    block(state, buffer);
  }
  while (len >= 64) {
    block(state, data);
    data += 64;
    len -= 64;
  }
  if (len > 0) memcpy(buffer, data, len);
}

}  // namespace

void orvi_p2p_crc32_init(orvi_p2p_crc32_context* ctx) { ctx->crc = 0xFFFFFFFFu; }

void orvi_p2p_crc32_update(orvi_p2p_crc32_context* ctx, const uint8_t* data, size_t len) {
  uint32_t c = ctx->crc;
  for (size_t i = 0; i < len; ++i) c = kCrcTable.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  ctx->crc = c;
}

uint32_t orvi_p2p_crc32_final(orvi_p2p_crc32_context* ctx) { return ctx->crc ^ 0xFFFFFFFFu; }

uint32_t orvi_p2p_crc32_calc(const uint8_t* data, size_t len) {
  orvi_p2p_crc32_context ctx;
  orvi_p2p_crc32_init(&ctx);
  orvi_p2p_crc32_update(&ctx, data, len);
  return orvi_p2p_crc32_final(&ctx);
}

void orvi_p2p_sha1_init(orvi_p2p_sha1_context* ctx) {
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(ctx->state, kInit, sizeof(kInit));
  ctx->count = 0;
}

void orvi_p2p_sha1_update(orvi_p2p_sha1_context* ctx, const uint8_t* data, size_t len) {
  block_update(ctx->buffer, &ctx->count, ctx->state, data, len, sha1_block);
}

void orvi_p2p_sha1_final(orvi_p2p_sha1_context* ctx, uint8_t digest[20]) {
  uint64_t bits = ctx->count * 8;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>(ctx->count % 64);
  size_t pad_len = used < 56 ? 56 - used : 120 - used;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  orvi_p2p_sha1_update(ctx, pad, pad_len);
  orvi_p2p_sha1_update(ctx, length, 8);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * k));
}

void orvi_p2p_hmac_sha1_init(orvi_p2p_hmac_sha1_context* ctx, const uint8_t* key, size_t key_len) {
  uint8_t block[64] = {0};
  if (key_len > 64) {
    orvi_p2p_sha1_context hashed;
    orvi_p2p_sha1_init(&hashed);
    orvi_p2p_sha1_update(&hashed, key, key_len);
    orvi_p2p_sha1_final(&hashed, block);
  } else if (key_len > 0) {
    memcpy(block, key, key_len);
  }
  uint8_t inner_pad[64];
  for (int i = 0; i < 64; ++i) {
    inner_pad[i] = block[i] ^ 0x36;
    ctx->outer_pad[i] = block[i] ^ 0x5C;
  }
  orvi_p2p_sha1_init(&ctx->inner);
  orvi_p2p_sha1_update(&ctx->inner, inner_pad, 64);
}

void orvi_p2p_hmac_sha1_update(orvi_p2p_hmac_sha1_context* ctx, const uint8_t* data, size_t len) {
  orvi_p2p_sha1_update(&ctx->inner, data, len);
}

void orvi_p2p_hmac_sha1_final(orvi_p2p_hmac_sha1_context* ctx, uint8_t digest[20]) {
  uint8_t inner_digest[20];
  orvi_p2p_sha1_final(&ctx->inner, inner_digest);
  orvi_p2p_sha1_context outer;
  orvi_p2p_sha1_init(&outer);
  orvi_p2p_sha1_update(&outer, ctx->outer_pad, 64);
  orvi_p2p_sha1_update(&outer, inner_digest, 20);
  orvi_p2p_sha1_final(&outer, digest);
}

void orvi_p2p_hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len, uint8_t digest[20]) {
  orvi_p2p_hmac_sha1_context ctx;
  orvi_p2p_hmac_sha1_init(&ctx, key, key_len);
  orvi_p2p_hmac_sha1_update(&ctx, data, len);
  orvi_p2p_hmac_sha1_final(&ctx, digest);
}

void orvi_p2p_md5_init(orvi_p2p_md5_context* ctx) {
  static const uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  memcpy(ctx->state, kInit, sizeof(kInit));
  ctx->count = 0;
}

void orvi_p2p_md5_update(orvi_p2p_md5_context* ctx, const uint8_t* data, size_t len) {
  block_update(ctx->buffer, &ctx->count, ctx->state, data, len, md5_block);
}

void orvi_p2p_md5_final(orvi_p2p_md5_context* ctx, uint8_t digest[16]) {
  uint64_t bits = ctx->count * 8;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>(ctx->count % 64);
  size_t pad_len = used < 56 ? 56 - used : 120 - used;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  orvi_p2p_md5_update(ctx, pad, pad_len);
  orvi_p2p_md5_update(ctx, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
}
