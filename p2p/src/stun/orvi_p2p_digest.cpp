// The STUN code's digests over the cloud SDK's CRC-32, SHA-1 and MD5. HMAC
// is kept streaming here, so MESSAGE-INTEGRITY can be checked over a header
// fixed up on the fly without copying the datagram.
#include "stun/orvi_p2p_digest.h"

#include <cstring>

#include "orvi_base/crypto/uni_crc.h"

// CRC state is created with init, fed with update and closed with final; orvi_p2p_crc32_calc runs
// all three over a single buffer.
void orvi_p2p_crc32_init(orvi_p2p_crc32_context* ctx) { ctx->crc = uni_crc32_init(); }

void orvi_p2p_crc32_update(orvi_p2p_crc32_context* ctx, const uint8_t* data, size_t len) {
  // Zero-length updates are skipped here and in the SHA-1 and MD5 updates, so data is never read
  // when len is 0.
  if (len > 0) ctx->crc = uni_crc32_update(ctx->crc, data, len);
}

uint32_t orvi_p2p_crc32_final(orvi_p2p_crc32_context* ctx) { return uni_crc32_final(ctx->crc); }

uint32_t orvi_p2p_crc32_calc(const uint8_t* data, size_t len) {
  orvi_p2p_crc32_context ctx;
  orvi_p2p_crc32_init(&ctx);
  orvi_p2p_crc32_update(&ctx, data, len);
  return orvi_p2p_crc32_final(&ctx);
}

void orvi_p2p_sha1_init(orvi_p2p_sha1_context* ctx) { uni_sha1_init(&ctx->sha1); }

void orvi_p2p_sha1_update(orvi_p2p_sha1_context* ctx, const uint8_t* data, size_t len) {
  if (len > 0) uni_sha1_update(&ctx->sha1, data, len);
}

void orvi_p2p_sha1_final(orvi_p2p_sha1_context* ctx, uint8_t digest[20]) { uni_sha1_final(&ctx->sha1, digest); }

// A key longer than the 64-byte block is replaced by its 20-byte SHA-1. Shorter keys are copied as
// they are. The rest of the block stays zero-filled.
void orvi_p2p_hmac_sha1_init(orvi_p2p_hmac_sha1_context* ctx, const uint8_t* key, size_t key_len) {
  // RFC 2104: a key longer than the block is hashed first.
  uint8_t block[64] = {0};
  if (key_len > 64) {
    orvi_p2p_sha1_context hashed;
    orvi_p2p_sha1_init(&hashed);
    orvi_p2p_sha1_update(&hashed, key, key_len);
    orvi_p2p_sha1_final(&hashed, block);
  } else if (key_len > 0) {
    memcpy(block, key, key_len);
  }
  // Only the outer pad is kept in the context; the inner pad is used up at once by starting the
  // inner hash with it, so data can then be streamed in with update.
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

// Computes SHA1(outer_pad || SHA1(inner_pad || data)). The context's inner hash is consumed, so a
// context serves one digest and must be initialised again for the next.
void orvi_p2p_hmac_sha1_final(orvi_p2p_hmac_sha1_context* ctx, uint8_t digest[20]) {
  uint8_t inner_digest[20];
  orvi_p2p_sha1_final(&ctx->inner, inner_digest);
  orvi_p2p_sha1_context outer;
  orvi_p2p_sha1_init(&outer);
  orvi_p2p_sha1_update(&outer, ctx->outer_pad, 64);
  orvi_p2p_sha1_update(&outer, inner_digest, 20);
  orvi_p2p_sha1_final(&outer, digest);
}

// One-shot form for data held in a single buffer. It is computed by the SDK's uni_hmac_sha1
// directly, not through the streaming context.
void orvi_p2p_hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len, uint8_t digest[20]) {
  uni_hmac_sha1(digest, key, key_len, data, len);
}

void orvi_p2p_md5_init(orvi_p2p_md5_context* ctx) { uni_md5_init(&ctx->md5); }

void orvi_p2p_md5_update(orvi_p2p_md5_context* ctx, const uint8_t* data, size_t len) {
  if (len > 0) uni_md5_update(&ctx->md5, data, len);
}

void orvi_p2p_md5_final(orvi_p2p_md5_context* ctx, uint8_t digest[16]) { uni_md5_final(&ctx->md5, digest); }
