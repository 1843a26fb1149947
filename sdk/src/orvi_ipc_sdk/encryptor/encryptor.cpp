// The media encryptor. The key is read and written under the instance's lock
// (callers on several camera threads); the block routines hold no state.
#include "orvi_ipc_sdk/encryptor/encryptor.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"

// Every function here that reads or changes g_instance holds this lock, and TakeKey and
// FetchKeyLocked expect it to be held. std::mutex is not recursive, so code that holds it must not
// call a public entry of this file.
std::mutex cloud_en_lock;

namespace {

Encryptor g_instance;

// One pass of AES-128-CBC without libcrypto's own padding: len is a multiple of 16.
int CbcPass(int encrypt, const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key, const uint8_t* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return -1;
  int ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt);
  int ret = 0;
  if (ok != 1) {
    PR_ERR(encrypt ? "Unable to set encryption key in AES..." : "Unable to set decryption key in AES...");
    ret = OPRT_INVALID_PARM;
  } else {
    // Padding is off because the callers handle it: the encrypt routine pads before the pass and
    // the decrypt routine checks and strips after it. With padding on, Final would add one more
    // block, or expect one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    int tail = 0;
    // With padding off, Final writes nothing for a whole number of blocks and fails on a partial
    // one. So any length that is not a multiple of 16 ends here as OPRT_COM_ERROR.
    if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx, out + n, &tail) != 1 || static_cast<uint32_t>(n + tail) != len) {
      ret = OPRT_COM_ERROR;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return ret;
}

// Takes a key text: present only with exactly 16 characters. Lock held.
bool TakeKey(const char* text, size_t len) {
  // A refused text leaves key and key_present as they were. The memchr test keeps the text exactly
  // 16 characters long, so strlen(key) is 16 whenever key_present is set.
  if (text == nullptr || len != ENCRYPTOR_KEY_LEN || memchr(text, '\0', len) != nullptr) return false;
  memcpy(g_instance.key, text, ENCRYPTOR_KEY_LEN);
  g_instance.key[ENCRYPTOR_KEY_LEN] = '\0';
  g_instance.key_present = 1;
  return true;
}

int FetchKeyLocked() {
  cJSON* result = nullptr;
  int ret = httpc_iot_cloud_storage_encrypt_key_get(&result);
  if (ret != 0) {
    PR_ERR("encrypt key get fails %d", ret);
    return ret;
  }
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(result, "encryptKey");
  if (!cJSON_IsString(key)) {
    PR_ERR("fail to get value for encryptKey");
    ret = OPRT_CR_CJSON_ERR;
  } else if (!TakeKey(key->valuestring, strlen(key->valuestring))) {
    // Only a whole 16-character key counts: a shorter one would encrypt under zeros.
    PR_ERR("invalid key value for encryptKey");
    ret = OPRT_CR_CJSON_ERR;
  } else {
    // The 17 bytes written include the terminator, so the read in GetEncryptorInstance finds a
    // zero-ended text. A failed write is only logged: the key is already in use in memory and ret
    // stays 0.
    int wret = kvs_write(ENCRYPTOR_KV_KEY, reinterpret_cast<const uint8_t*>(g_instance.key), ENCRYPTOR_KEY_LEN + 1);
    if (wret != 0) PR_ERR("store cloud enc key fails %d", wret);
    PR_DEBUG("encryptKey [***]");
  }
  cJSON_Delete(result);
  return ret;
}

// The key, fetched first when none is present: 0 and a copy, or -1.
int KeyForUse(uint8_t key[ENCRYPTOR_KEY_LEN]) {
  // The key is copied out under the lock and the cipher runs without it. A concurrent replacement
  // therefore cannot change the key halfway through a copy.
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  if (g_instance.key_present == 0) {
    PR_NOTICE("no encrypt key, update");
    if (FetchKeyLocked() != 0) return OPRT_COM_ERROR;
  }
  memcpy(key, g_instance.key, ENCRYPTOR_KEY_LEN);
  return 0;
}

int EncryptWithInstanceKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv) {
  if (in == nullptr || out == nullptr || out_len == nullptr || iv == nullptr) return OPRT_INVALID_PARM;
  uint8_t key[ENCRYPTOR_KEY_LEN];
  if (KeyForUse(key) != 0) return OPRT_COM_ERROR;
  // The fresh vector is written into the caller's iv before encrypting, so the caller sends the
  // exact vector that was used along with the ciphertext.
  uni_random_hex_string(reinterpret_cast<char*>(iv), ENCRYPTOR_IV_LEN);
  int ret = OpensslAES_CBC128_encrypt(in, len, out, out_len, key, iv);
  memset(key, 0, sizeof(key));
  return ret;
}

int DecryptWithInstanceKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* iv) {
  if (in == nullptr || out == nullptr || out_len == nullptr || iv == nullptr) return OPRT_INVALID_PARM;
  uint8_t key[ENCRYPTOR_KEY_LEN];
  if (KeyForUse(key) != 0) return OPRT_COM_ERROR;
  int ret = OpensslAES_CBC128_decrypt(in, len, out, out_len, key, iv);
  memset(key, 0, sizeof(key));
  return ret;
}

int CheckAndUpdate(const char* md5) {
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  if (g_instance.inited == 0) {
    PR_ERR("check encrypt key fail, because encryptor not init");
    return OPRT_COM_ERROR;
  }
  if (g_instance.key_present != 0 && md5 != nullptr) {
    uint8_t digest[16];
    uni_md5_digest(reinterpret_cast<const uint8_t*>(g_instance.key), ENCRYPTOR_KEY_LEN, digest);
    char hex[33];
    // snprintf with size 3 writes two digits and a zero, and the next pass overwrites that zero,
    // leaving 32 lower-case digits and one terminator. strcmp is case-sensitive, so an upper-case
    // md5 counts as a mismatch and triggers a fetch.
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    if (strcmp(hex, md5) == 0) {
      PR_DEBUG("CHECK cloud enc key success");
      return 0;
    }
    PR_ERR("cloud encrypt key MD5 check failed!");
  }
  PR_NOTICE("CHECK cloud enc key fail, update from cloud");
  // key_present is cleared before fetching, also when md5 is null. A failed fetch then leaves no
  // key, and the next Encrypt or Decrypt tries the fetch again through KeyForUse.
  g_instance.key_present = 0;
  return FetchKeyLocked();
}

}  // namespace

int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* key,
                              const uint8_t* iv) {
  if ((in == nullptr && len != 0) || out == nullptr || out_len == nullptr || key == nullptr || iv == nullptr) {
    PR_ERR("parameter error ");
    return OPRT_INVALID_PARM;
  }
  // For example, len 20 gives 32 bytes, 12 of them padding of value 12. Len 16 gives 32 bytes with
  // 16 bytes of value 16, and len 0 gives one block of sixteen 16s.
  uint32_t padded = ENCRYPTOR_PADDED_LEN(len);
  if (len != 0) memmove(out, in, len);
  memset(out + len, static_cast<int>(padded - len), padded - len);
  // The caller's vector stays as it was: libcrypto works on its own copy.
  int ret = CbcPass(1, out, padded, out, key, iv);
  // A cipher failure (OPRT_COM_ERROR) is reported as OPRT_INVALID_PARM, the same code bad
  // arguments get. *out_len is written only on success.
  if (ret != 0) return ret == OPRT_COM_ERROR ? OPRT_INVALID_PARM : ret;
  *out_len = padded;
  return 0;
}

int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* key,
                              const uint8_t* iv) {
  if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || iv == nullptr) {
    PR_ERR("parameter error ");
    return OPRT_INVALID_PARM;
  }
  if (len == 0 || len % 16 != 0) {
    PR_ERR("have some error");
    return OPRT_COM_ERROR;
  }
  int ret = CbcPass(0, in, len, out, key, iv);
  if (ret != 0) return ret;
  // The whole padding is checked: 1 to 16 bytes, each of the pad's value.
  uint8_t pad = out[len - 1];
  bool good = pad >= 1 && pad <= 16;
  for (uint32_t i = 0; good && i < pad; ++i) good = out[len - 1 - i] == pad;
  if (!good) {
    PR_ERR("have some error");
    return OPRT_COM_ERROR;
  }
  *out_len = len - pad;
  return 0;
}

Encryptor* GetEncryptorInstance(void) {
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  // A set-up instance is returned as it is, even without a key. inited is set whether or not a key
  // was found, and KeyForUse fetches a missing key on first use.
  if (g_instance.inited != 0) return &g_instance;
  memset(&g_instance, 0, sizeof(g_instance));
  g_instance.Encrypt = EncryptWithInstanceKey;
  g_instance.Decrypt = DecryptWithInstanceKey;
  g_instance.OpensslAES_CBC128_encrypt = OpensslAES_CBC128_encrypt;
  g_instance.CheckAndUpdateEncKey = CheckAndUpdate;
  uint8_t* stored = nullptr;
  uint32_t stored_len = 0;
  int ret = kvs_read(ENCRYPTOR_KV_KEY, &stored, &stored_len);
  // The 17 bytes FetchKeyLocked stores give a strnlen of 16 and are taken. A shorter or longer
  // text is refused and a key is fetched instead.
  if (ret == 0 && stored_len >= ENCRYPTOR_KEY_LEN &&
      TakeKey(reinterpret_cast<const char*>(stored), strnlen(reinterpret_cast<const char*>(stored), stored_len))) {
    PR_DEBUG("use key :***");
  } else {
    PR_NOTICE("read local cloud encrypt key fails ..%d", ret);
    FetchKeyLocked();
  }
  if (stored != nullptr) kvs_free_data(stored);
  g_instance.inited = 1;
  return &g_instance;
}

void ResetEncryptorInstance(void) {
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  // The function members are zeroed too: an Encryptor pointer taken earlier has null members until
  // GetEncryptorInstance runs again.
  memset(&g_instance, 0, sizeof(g_instance));
}

int UpdateEncryptInfo(void) {
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  // A failed fetch leaves any previous key and key_present as they were.
  return FetchKeyLocked();
}

int EncryptorCopyKey(char key[ENCRYPTOR_KEY_LEN + 1]) {
  if (key == nullptr) return OPRT_INVALID_PARM;
  std::lock_guard<std::mutex> lock(cloud_en_lock);
  if (g_instance.key_present == 0) return OPRT_COM_ERROR;
  memcpy(key, g_instance.key, ENCRYPTOR_KEY_LEN + 1);
  return 0;
}
