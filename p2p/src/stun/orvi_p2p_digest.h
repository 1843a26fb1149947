// Digest routines of the STUN/TURN code: CRC-32 (FINGERPRINT), SHA-1 and
// HMAC-SHA1 (MESSAGE-INTEGRITY), MD5 (TURN long-term key). Caller-owned
// contexts, no allocation. The algorithms are the cloud SDK's own portable
// ones; this is the library's interface to them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/crypto/uni_sha1.h"

typedef struct {
  uint32_t crc;
} orvi_p2p_crc32_context;

void orvi_p2p_crc32_init(orvi_p2p_crc32_context* ctx);
void orvi_p2p_crc32_update(orvi_p2p_crc32_context* ctx, const uint8_t* data, size_t len);
uint32_t orvi_p2p_crc32_final(orvi_p2p_crc32_context* ctx);
uint32_t orvi_p2p_crc32_calc(const uint8_t* data, size_t len);

typedef struct {
  UniSha1Ctx sha1;
} orvi_p2p_sha1_context;

void orvi_p2p_sha1_init(orvi_p2p_sha1_context* ctx);
void orvi_p2p_sha1_update(orvi_p2p_sha1_context* ctx, const uint8_t* data, size_t len);
void orvi_p2p_sha1_final(orvi_p2p_sha1_context* ctx, uint8_t digest[20]);

typedef struct {
  orvi_p2p_sha1_context inner;
  uint8_t outer_pad[64];
} orvi_p2p_hmac_sha1_context;

void orvi_p2p_hmac_sha1_init(orvi_p2p_hmac_sha1_context* ctx, const uint8_t* key, size_t key_len);
void orvi_p2p_hmac_sha1_update(orvi_p2p_hmac_sha1_context* ctx, const uint8_t* data, size_t len);
void orvi_p2p_hmac_sha1_final(orvi_p2p_hmac_sha1_context* ctx, uint8_t digest[20]);
void orvi_p2p_hmac_sha1(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len, uint8_t digest[20]);

typedef struct {
  UniMd5Ctx md5;
} orvi_p2p_md5_context;

void orvi_p2p_md5_init(orvi_p2p_md5_context* ctx);
void orvi_p2p_md5_update(orvi_p2p_md5_context* ctx, const uint8_t* data, size_t len);
void orvi_p2p_md5_final(orvi_p2p_md5_context* ctx, uint8_t digest[16]);
