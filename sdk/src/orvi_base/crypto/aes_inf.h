// AES helpers of the cloud SDK: AES-128 ECB and CBC with PKCS#7 padding, and
// AES-192-CBC, on the mbedtls cipher. A platform with an AES engine registers
// hooks that take over the AES-128 paths, and an operations table that the
// camera services' media encryptor drives through an AES session record.
// Results: 0; -ENOENT for bad arguments; -ESRCH out of memory; else the
// cipher's error.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*AesEcbHook)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* out);
typedef int (*AesCbcHook)(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out);

// Hardware AES engine; null entries leave the software path in use.
struct AesHwHooks {
  AesEcbHook ecb_encrypt;
  AesEcbHook ecb_decrypt;
  AesCbcHook cbc_encrypt;
  AesCbcHook cbc_decrypt;
};

// The mode record handed to create: direction 0 encrypt, 1 decrypt.
struct AesOpsParam {
  uint32_t direction;
  uint32_t mode;
};

typedef int (*AesOpsCreateFn)(void** ctx, const AesOpsParam* param, uint32_t flags);
typedef int (*AesOpsDestroyFn)(void* ctx);
typedef int (*AesOpsSetKeyFn)(void* ctx, const uint8_t* key, uint32_t bits);
typedef int (*AesOpsCryptFn)(void* ctx, uint8_t* key_or_iv, uint32_t bits, const uint8_t* in, uint32_t len,
                             uint8_t* out);

// Six entries; the two reserved cipher entries are never called here.
struct AesOps {
  AesOpsCreateFn create;
  AesOpsDestroyFn destroy;
  AesOpsSetKeyFn set_key;
  AesOpsCryptFn reserved1;
  AesOpsCryptFn reserved2;
  AesOpsCryptFn encrypt;
};

struct AesSession {
  int usable;
  AesOps ops;
  void* ctx;
};

// Appends 16 - (len mod 16) bytes of that value behind len bytes (buf needs
// room for them); the new length.
uint32_t aes_pkcs7_pad(uint8_t* buf, uint32_t len);
// len minus the pad byte; -1 for null data, len 0, or a pad byte that is 0,
// above 16 or above len (a wrong key or damaged data).
int aes_get_unpadded_len(const uint8_t* data, uint32_t len);

// len a non-zero multiple of 16.
int aes128_ecb_encrypt_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]);
int aes128_ecb_decrypt_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]);
// A Malloc'd, padded and encrypted copy (len + 1 to 16 bytes) and its length.
int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]);
// A Malloc'd decrypted copy of len bytes plus a zero; the padding stays in it
// (strip it with aes_get_unpadded_len).
int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]);
// CBC over len bytes (a multiple of 16); iv ends as the last cipher block.
int aes128_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out);
int aes128_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out);
int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len);
int aes192_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out);
int aes192_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out);
// Free of a buffer from above: 0, -ENOENT for null.
int aes_free_buf(uint8_t* buf);

// Copies the tables given; a null table leaves that set unchanged. 0.
int aes_hooks_register(const AesHwHooks* hooks, const AesOps* ops);
// Clears the four hooks.
void aes_hooks_unregister(void);

void aes_ops_get_table(AesSession* session);
// Creates the context (mode record {0, 1}) and sets the 128-bit key; -1 when
// create or set key is missing or fails.
int aes_ops_init(AesSession* session, const uint8_t key[16]);
int aes_ops_set_key(AesSession* session, const uint8_t key[16]);
// Pads a copy of in into out and encrypts it in place; *cap holds out's
// capacity and receives the padded length. -1 when the entry is missing, the
// padded length exceeds the capacity or the cipher fails.
int aes_ops_encrypt_padded(AesSession* session, uint8_t* key_or_iv, uint32_t unused, const uint8_t* in, uint32_t len,
                           uint8_t* out, uint32_t* cap);
int aes_ops_destroy(AesSession* session);
