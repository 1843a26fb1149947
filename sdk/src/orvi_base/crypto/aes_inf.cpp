// AES helpers over the mbedtls block cipher, with the platform's hooks.
#include "orvi_base/crypto/aes_inf.h"

#include <mbedtls/aes.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

namespace {

// AES block size in bytes; lengths, PKCS#7 pad values and buffer growth are all counted in it.
const uint32_t kBlock = 16;

// The four hooks are atomics, so the cipher paths read them without a lock; the operations table,
// a struct of six pointers, is copied whole under ops_lock instead.
struct AesRegistry {
  std::atomic<AesEcbHook> ecb_encrypt{nullptr};
  std::atomic<AesEcbHook> ecb_decrypt{nullptr};
  std::atomic<AesCbcHook> cbc_encrypt{nullptr};
  std::atomic<AesCbcHook> cbc_decrypt{nullptr};
  std::mutex ops_lock;
  AesOps ops{};
};

AesRegistry g_aes;

// The AES-128 and AES-192 raw paths share this check: all pointers set and len a non-zero multiple
// of 16, so 32 passes while 0 and 20 fail.
bool whole_blocks(const void* in, const void* out, const void* key, uint32_t len) {
  return in != nullptr && out != nullptr && key != nullptr && len != 0 && len % kBlock == 0;
}

// ECB is always keyed with 128 bits; the loop handles one block at a time and stops at the first
// mbedtls error, which it returns after freeing the context.
int ecb_soft(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key, int mode) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128) : mbedtls_aes_setkey_dec(&ctx, key, 128);
  for (uint32_t i = 0; ret == 0 && i < len; i += kBlock) ret = mbedtls_aes_crypt_ecb(&ctx, mode, in + i, out + i);
  mbedtls_aes_free(&ctx);
  return ret;
}

int cbc_soft(const uint8_t* in, uint32_t len, const uint8_t* key, uint32_t bits, uint8_t* iv, uint8_t* out, int mode) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // Decryption needs the decryption key schedule, hence setkey chosen by mode; the mbedtls CBC
  // call leaves the last cipher block in iv, so chained calls continue the chain.
  int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, bits) : mbedtls_aes_setkey_dec(&ctx, key, bits);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&ctx, mode, len, iv, in, out);
  mbedtls_aes_free(&ctx);
  return ret;
}

int ecb_crypt(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key, int mode) {
  if (!whole_blocks(in, out, key, len)) return OPRT_INVALID_PARM;
  AesEcbHook hook = mode == MBEDTLS_AES_ENCRYPT ? g_aes.ecb_encrypt.load() : g_aes.ecb_decrypt.load();
  // A registered hook replaces the software path for its direction only; the hook takes the key
  // before out.
  if (hook != nullptr) return hook(in, len, key, out);
  return ecb_soft(in, len, out, key, mode);
}

int cbc128_crypt(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out, int mode) {
  if (!whole_blocks(in, out, key, len) || iv == nullptr) return OPRT_INVALID_PARM;
  AesCbcHook hook = mode == MBEDTLS_AES_ENCRYPT ? g_aes.cbc_encrypt.load() : g_aes.cbc_decrypt.load();
  if (hook != nullptr) return hook(in, len, key, iv, out);
  return cbc_soft(in, len, key, 128, iv, out, mode);
}

// A zero-terminated copy of len bytes, to be decrypted in place.
uint8_t* copy_terminated(const uint8_t* in, uint32_t len) {
  auto* buf = static_cast<uint8_t*>(Malloc(static_cast<size_t>(len) + 1));
  if (buf == nullptr) return nullptr;
  memcpy(buf, in, len);
  // The zero lies past len, so the in-place decryption leaves it and the result can be read as a C
  // string.
  buf[len] = 0;
  return buf;
}

// Hands a result buffer to the caller, or frees it when the cipher failed.
int hand_out(uint8_t* buf, uint32_t len, int ret, uint8_t** out, uint32_t* out_len) {
  // On failure the buffer is freed and *out cleared, so the caller has nothing to free; *out_len
  // is then left untouched.
  if (ret != 0) {
    Free(buf);
    *out = nullptr;
    return ret;
  }
  *out = buf;
  *out_len = len;
  return OPRT_OK;
}

}  // namespace

uint32_t aes_pkcs7_pad(uint8_t* buf, uint32_t len) {
  // A whole block is added when len is already a multiple of 16, so every padded text ends in a
  // pad byte: len 20 gives pad 12 and 32, len 32 gives pad 16 and 48.
  uint32_t pad = kBlock - (len % kBlock);
  memset(buf + len, static_cast<int>(pad), pad);
  return len + pad;
}

int aes_get_unpadded_len(const uint8_t* data, uint32_t len) {
  if (data == nullptr || len == 0) return -1;
  uint32_t pad = data[len - 1];
  // A pad byte out of range means the wrong key or damaged data; cutting by it
  // would give a negative or wrapped length.
  if (pad == 0 || pad > kBlock || pad > len) return -1;
  // Every pad byte must carry the pad length: fewer wrong-key decryptions pass.
  for (uint32_t i = len - pad; i < len; ++i) {
    if (data[i] != pad) return -1;
  }
  // For len 32 ending in four bytes of value 4, the result is 28.
  return static_cast<int>(len - pad);
}

int aes128_ecb_encrypt_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  return ecb_crypt(in, len, out, key, MBEDTLS_AES_ENCRYPT);
}

int aes128_ecb_decrypt_raw(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t key[16]) {
  return ecb_crypt(in, len, out, key, MBEDTLS_AES_DECRYPT);
}

int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]) {
  if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || len == 0) return OPRT_INVALID_PARM;
  // len + 16 bytes covers the largest pad, a whole block; padding and encryption then run in place
  // in this buffer.
  auto* buf = static_cast<uint8_t*>(Malloc(static_cast<size_t>(len) + kBlock));
  if (buf == nullptr) return OPRT_MALLOC_FAILED;
  memcpy(buf, in, len);
  uint32_t padded = aes_pkcs7_pad(buf, len);
  return hand_out(buf, padded, aes128_ecb_encrypt_raw(buf, padded, buf, key), out, out_len);
}

int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* out_len, const uint8_t key[16]) {
  // Ciphertext must be whole blocks, so a length such as 20 is refused before any allocation.
  if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || len == 0 || len % kBlock != 0) {
    return OPRT_INVALID_PARM;
  }
  uint8_t* buf = copy_terminated(in, len);
  if (buf == nullptr) return OPRT_MALLOC_FAILED;
  return hand_out(buf, len, aes128_ecb_decrypt_raw(buf, len, buf, key), out, out_len);
}

int aes128_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out) {
  return cbc128_crypt(in, len, key, iv, out, MBEDTLS_AES_ENCRYPT);
}

int aes128_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t* out) {
  return cbc128_crypt(in, len, key, iv, out, MBEDTLS_AES_DECRYPT);
}

int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t** out,
                      uint32_t* out_len) {
  if (in == nullptr || key == nullptr || iv == nullptr || out == nullptr || out_len == nullptr || len == 0 ||
      len % kBlock != 0) {
    return OPRT_INVALID_PARM;
  }
  uint8_t* buf = copy_terminated(in, len);
  if (buf == nullptr) return OPRT_MALLOC_FAILED;
  // The CBC raw call updates iv, so the caller's iv ends as the last cipher block.
  return hand_out(buf, len, aes128_cbc_decode_raw(buf, len, key, iv, buf), out, out_len);
}

int aes192_cbc_encode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out) {
  // The 192-bit paths never use the hooks, which cover AES-128 only.
  if (!whole_blocks(in, out, key, len) || iv == nullptr) return OPRT_INVALID_PARM;
  return cbc_soft(in, len, key, 192, iv, out, MBEDTLS_AES_ENCRYPT);
}

int aes192_cbc_decode_raw(const uint8_t* in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t* out) {
  if (!whole_blocks(in, out, key, len) || iv == nullptr) return OPRT_INVALID_PARM;
  return cbc_soft(in, len, key, 192, iv, out, MBEDTLS_AES_DECRYPT);
}

int aes_free_buf(uint8_t* buf) {
  if (buf == nullptr) return OPRT_INVALID_PARM;
  Free(buf);
  return OPRT_OK;
}

int aes_hooks_register(const AesHwHooks* hooks, const AesOps* ops) {
  if (hooks != nullptr) {
    // Each of the four is stored, null included, so a table with a null entry returns that
    // direction to the software path.
    g_aes.ecb_encrypt.store(hooks->ecb_encrypt);
    g_aes.ecb_decrypt.store(hooks->ecb_decrypt);
    g_aes.cbc_encrypt.store(hooks->cbc_encrypt);
    g_aes.cbc_decrypt.store(hooks->cbc_decrypt);
  }
  if (ops != nullptr) {
    std::lock_guard<std::mutex> lock(g_aes.ops_lock);
    g_aes.ops = *ops;
  }
  return OPRT_OK;
}

// The operations table stays registered; only the hook paths return to software.
void aes_hooks_unregister(void) {
  g_aes.ecb_encrypt.store(nullptr);
  g_aes.ecb_decrypt.store(nullptr);
  g_aes.cbc_encrypt.store(nullptr);
  g_aes.cbc_decrypt.store(nullptr);
}

void aes_ops_get_table(AesSession* session) {
  if (session == nullptr) return;
  std::lock_guard<std::mutex> lock(g_aes.ops_lock);
  session->ops = g_aes.ops;
}

int aes_ops_init(AesSession* session, const uint8_t key[16]) {
  if (session == nullptr || key == nullptr) return -1;
  aes_ops_get_table(session);
  // The session is marked unusable and without context before any check, so every failure below
  // leaves it in that state.
  session->usable = 0;
  session->ctx = nullptr;
  if (session->ops.create == nullptr || session->ops.set_key == nullptr) {
    PR_ERR("aes ops not registered");
    return -1;
  }
  AesOpsParam param{0, 1};
  if (session->ops.create(&session->ctx, &param, 0) != 0) {
    PR_ERR("aes ops create fails");
    session->ctx = nullptr;
    return -1;
  }
  if (session->ops.set_key(session->ctx, key, 128) != 0) {
    PR_ERR("aes ops set key fails");
    // The context created above is destroyed when set_key fails, so a failed init leaves nothing
    // to release.
    if (session->ops.destroy != nullptr) session->ops.destroy(session->ctx);
    session->ctx = nullptr;
    return -1;
  }
  session->usable = 1;
  return 0;
}

int aes_ops_set_key(AesSession* session, const uint8_t key[16]) {
  // Calls set_key on whatever ctx the session holds, without checking usable.
  if (session == nullptr || key == nullptr || session->ops.set_key == nullptr) return -1;
  return session->ops.set_key(session->ctx, key, 128);
}

int aes_ops_encrypt_padded(AesSession* session, uint8_t* key_or_iv, uint32_t unused, const uint8_t* in, uint32_t len,
                           uint8_t* out, uint32_t* cap) {
  (void)unused;
  if (session == nullptr || session->ops.encrypt == nullptr || in == nullptr || out == nullptr || cap == nullptr) {
    return -1;
  }
  // Same rule as aes_pkcs7_pad: len 30 gives 32 and len 32 gives 48; the capacity is checked
  // against this before out is touched.
  uint32_t padded = len + kBlock - (len % kBlock);
  if (padded > *cap) {
    PR_ERR("aes out buffer too small %u %u", padded, *cap);
    return -1;
  }
  // memmove rather than memcpy, since in and out may be the same or overlapping buffers; padding
  // then runs in out.
  memmove(out, in, len);
  aes_pkcs7_pad(out, len);
  if (session->ops.encrypt(session->ctx, key_or_iv, 128, out, padded, out) != 0) return -1;
  *cap = padded;
  return 0;
}

int aes_ops_destroy(AesSession* session) {
  if (session == nullptr) return 0;
  // ctx is cleared after destroy, so a second call destroys nothing twice.
  if (session->ops.destroy != nullptr && session->ctx != nullptr) session->ops.destroy(session->ctx);
  session->ctx = nullptr;
  session->usable = 0;
  return 0;
}
