// SHA-1 and HMAC-SHA1.
#include "orvi_base/crypto/uni_sha1.h"

#include <cstring>

#include "orvi_base/crypto/hash_blocks.h"

namespace {

// n must be in 1..31: at 0 the right shift would be by 32, which C++ leaves undefined. The calls
// here use 1, 5 and 30.
uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  // Message words are read big-endian, as SHA-1 defines them, whatever the host byte order is.
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | static_cast<uint32_t>(block[4 * i + 3]);
  }
  // Expands the 16 message words to 80 with SHA-1's one-bit rotation.
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    // Rounds 0-19 use choose, rounds 20-39 and 60-79 use parity and rounds 40-59 use majority,
    // each with its own constant.
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding the working values back into the chaining state links this block to the next one.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void uni_sha1_init(UniSha1Ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->fill = 0;
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void uni_sha1_update(UniSha1Ctx* ctx, const uint8_t* data, size_t len) {
  // The bit count grows before the bytes are fed, so final sees the total, including the padding
  // it adds itself.
  if (data == nullptr || len == 0) return;
  hash_count_bytes(ctx->count, len);
  ctx->fill = static_cast<uint32_t>(hash_feed_blocks(ctx->state, ctx->buffer, ctx->fill, data, len, transform));
}

void uni_sha1_final(UniSha1Ctx* ctx, uint8_t digest[20]) {
  // The length is captured before padding, because the padding updates raise count too; it is
  // stored big-endian, high word first.
  uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  // Padding leaves exactly 8 bytes before a block boundary. Fill 55 takes 1 byte and the length
  // completes 64; fill 56 takes 64 bytes to reach 120, and the length makes 128, which is two
  // blocks.
  uni_sha1_update(ctx, kHashPadding, hash_pad_len(ctx->fill));
  uni_sha1_update(ctx, length, 8);
  // The five state words are written big-endian, 4 bytes each. The context is then wiped and needs
  // uni_sha1_init before it is used again.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  memset(ctx, 0, sizeof(*ctx));
}

void uni_hmac_sha1(uint8_t out[20], const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len) {
  uint8_t key_block[kHashBlock];
  memset(key_block, 0, sizeof(key_block));
  // A key over 64 bytes is replaced by its 20-byte digest, and the rest of key_block stays zero; a
  // shorter key is zero-padded to the block.
  if (key_len > kHashBlock) {
    UniSha1Ctx kctx;
    uni_sha1_init(&kctx);
    uni_sha1_update(&kctx, key, key_len);
    uni_sha1_final(&kctx, key_block);
  } else if (key != nullptr && key_len > 0) {
    memcpy(key_block, key, key_len);
  }

  uint8_t pad[kHashBlock];
  uint8_t inner[20];
  UniSha1Ctx ctx;
  // Inner hash: the key XOR 0x36 over one full block, followed by the message.
  for (size_t i = 0; i < kHashBlock; ++i) pad[i] = key_block[i] ^ 0x36;
  uni_sha1_init(&ctx);
  uni_sha1_update(&ctx, pad, kHashBlock);
  uni_sha1_update(&ctx, msg, msg_len);
  uni_sha1_final(&ctx, inner);

  // Outer hash: the key XOR 0x5c, followed by the 20-byte inner digest. The key-derived buffers
  // are zeroed afterwards.
  for (size_t i = 0; i < kHashBlock; ++i) pad[i] = key_block[i] ^ 0x5c;
  uni_sha1_init(&ctx);
  uni_sha1_update(&ctx, pad, kHashBlock);
  uni_sha1_update(&ctx, inner, sizeof(inner));
  uni_sha1_final(&ctx, out);
  memset(key_block, 0, sizeof(key_block));
  memset(pad, 0, sizeof(pad));
}
