// SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104) of the cloud SDK: the cloud
// API's request signatures.
#pragma once

#include <cstddef>
#include <cstdint>

struct UniSha1Ctx {
  uint32_t state[5];
  uint32_t count[2];   // bits fed so far, low word first
  uint8_t buffer[64];
  uint32_t fill;       // bytes waiting in buffer
};

void uni_sha1_init(UniSha1Ctx* ctx);
void uni_sha1_update(UniSha1Ctx* ctx, const uint8_t* data, size_t len);
void uni_sha1_final(UniSha1Ctx* ctx, uint8_t digest[20]);
// HMAC with SHA-1 and a 64-byte block. A key longer than the block is hashed
// first, as RFC 2104 asks.
void uni_hmac_sha1(uint8_t out[20], const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len);
