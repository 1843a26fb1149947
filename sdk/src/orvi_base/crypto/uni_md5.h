// MD5 (RFC 1321) of the cloud SDK: request signing, the TLS pre-shared-key
// identity and file checks. Not for protecting anything new.
#pragma once

#include <cstddef>
#include <cstdint>

struct UniMd5Ctx {
  uint32_t count[2];   // bits fed so far, low word first
  uint32_t state[4];
  uint8_t buffer[64];
};

void uni_md5_init(UniMd5Ctx* ctx);
void uni_md5_update(UniMd5Ctx* ctx, const uint8_t* data, size_t len);
// Pads, appends the bit count and writes the 16-byte digest.
void uni_md5_final(UniMd5Ctx* ctx, uint8_t digest[16]);
// len bytes of 32-bit words, each written little-endian.
void uni_md5_encode(uint8_t* out, const uint32_t* in, size_t len);
// The digest of one buffer.
void uni_md5_digest(const uint8_t* data, size_t len, uint8_t digest[16]);
