/*
 * Adapts the SDK's AES operations table to the P2P library's four AES callbacks.
 * transfer_fill_aes_callbacks installs them only when the table has create and destroy entries.
 * Create builds a context with the requested direction and a 128-bit key. Encrypt and decrypt both
 * run the table's cipher entry on a copy of the IV.
 */
#include "orvi_ipc_sdk/transfer/p2p_aes.h"

#include <cstring>

#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/log/uni_log.h"

namespace {

// Each call fetches the table anew by zeroing a session and letting aes_ops_get_table fill it.
AesOps Table() {
  AesSession session;
  memset(&session, 0, sizeof(session));
  aes_ops_get_table(&session);
  return session.ops;
}

// The table's cipher entry works in the direction given at create; the
// library hands a const IV, and the entry may advance the one it is given.
int Cipher(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  AesOps ops = Table();
  if (ops.encrypt == nullptr) return -1;
  if (len < 0 || in == nullptr || out == nullptr) return -1;
  // A null IV becomes sixteen zero bytes.
  uint8_t iv_copy[16] = {0};
  if (iv != nullptr) memcpy(iv_copy, iv, sizeof(iv_copy));
  return ops.encrypt(ctx, iv_copy, 128, in, static_cast<uint32_t>(len), out);
}

}  // namespace

int orvi_p2p_hw_aes_create(void** ctx, const char* mode, const char* direction, const uint8_t* key, int key_bits) {
  (void)mode;
  (void)key_bits;
  AesOps ops = Table();
  if (ops.create == nullptr || ctx == nullptr || key == nullptr) return -1;
  const char* dir = direction != nullptr ? direction : "";
  AesOpsParam param;
  // The length compared is that of dir, so any prefix of "encrypt" encrypts. "enc" and an empty or
  // null direction give 0; "decrypt" gives 1.
  param.direction = strncmp(dir, "encrypt", strlen(dir)) == 0 ? 0 : 1;
  param.mode = 1;
  *ctx = nullptr;
  int ret = ops.create(ctx, &param, 0);
  if (ret != 0) {
    PR_ERR("aes create fails %d", ret);
    *ctx = nullptr;
    return ret;
  }
  // key_bits is ignored, so the key is always set as 128 bits.
  ret = ops.set_key != nullptr ? ops.set_key(*ctx, key, 128) : -1;
  if (ret != 0) {
    PR_ERR("aes set key fails %d", ret);
    if (ops.destroy != nullptr) ops.destroy(*ctx);
    *ctx = nullptr;
  }
  return ret;
}

int orvi_p2p_hw_aes_destroy(void* ctx) {
  AesOps ops = Table();
  if (ops.destroy != nullptr && ctx != nullptr) ops.destroy(ctx);
  return 0;
}

int orvi_p2p_hw_aes_encrypt(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  return Cipher(ctx, len, iv, in, out);
}

// The same as encrypt: the direction is fixed when the context is created.
int orvi_p2p_hw_aes_decrypt(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  return Cipher(ctx, len, iv, in, out);
}

int transfer_fill_aes_callbacks(RtcAesCallbacks* aes) {
  if (aes == nullptr) return 0;
  memset(aes, 0, sizeof(*aes));
  AesOps ops = Table();
  if (ops.create == nullptr || ops.destroy == nullptr) return 0;
  aes->on_create = orvi_p2p_hw_aes_create;
  aes->on_destroy = orvi_p2p_hw_aes_destroy;
  aes->on_encrypt = orvi_p2p_hw_aes_encrypt;
  aes->on_decrypt = orvi_p2p_hw_aes_decrypt;
  return 1;
}
