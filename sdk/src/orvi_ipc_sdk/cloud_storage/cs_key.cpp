// The media key record of cloud event storage.
#include "orvi_ipc_sdk/cloud_storage/cs_key.h"

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>

#include <cstdio>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"

namespace {

// In-memory image of the stored record; md5_value has one byte beyond the 32 hex characters for
// the terminating zero, which the TEXT field's length includes.
struct KeyRecord {
  char md5_value[CS_MD5_TEXT_LEN + 1];
  int32_t md5_len;
  uint8_t encrypt_key_value[CS_KEY_LEN];
  int32_t encrypt_key_len;
};

// The descriptors point into r, so r must stay alive and in place for as long as the fields are
// used.
void Fields(KeyRecord* r, WsDbField out[4]) {
  out[0] = {"md5_value", WS_DB_TEXT, r->md5_value, sizeof(r->md5_value)};
  out[1] = {"md5_len", WS_DB_INT32, &r->md5_len, sizeof(r->md5_len)};
  out[2] = {"encrypt_key_value", WS_DB_BINARY, r->encrypt_key_value, sizeof(r->encrypt_key_value)};
  out[3] = {"encrypt_key_len", WS_DB_INT32, &r->encrypt_key_len, sizeof(r->encrypt_key_len)};
}

void NoKey(CsKeyState* state) {
  memset(state->key, 0, sizeof(state->key));
  snprintf(state->md5, sizeof(state->md5), "%s", "0000");
  state->valid = false;
  PR_NOTICE("__check_md5_encrypt_key fail, need update from server");
}

// The stored key record: 0, or the store's error.
int __base_md5_key_read(KeyRecord* r) {
  WsDbField fields[4];
  Fields(r, fields);
  return __ov_db_deserialize_restore(CS_KEY_RECORD, fields, 4);
}

int __base_md5_key_write(KeyRecord* r) {
  // The record as written, its key masked.
  PR_DEBUG("write buf:{\"md5_value\":\"%s\",\"md5_len\":32,\"encrypt_key_value\":\"***\",\"encrypt_key_len\":16}",
           r->md5_value);
  WsDbField fields[4];
  Fields(r, fields);
  int ret = __ov_db_serialize_save(CS_KEY_RECORD, fields, 4);
  if (ret != 0) {
    PR_ERR("kvs_write fails %s %d", CS_KEY_RECORD, ret);
  } else {
    PR_DEBUG("md5_key_value write success");
  }
  return ret;
}

}  // namespace

void cs_md5_text(const uint8_t* data, uint32_t len, char out[CS_MD5_TEXT_LEN + 1]) {
  uint8_t digest[16];
  mbedtls_md5_ret(data, len, digest);
  // Each snprintf of size 3 writes two hex digits and a zero; at i = 15 it writes out[30], out[31]
  // and the final zero at out[32], so out ends terminated.
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

int __check_md5_encrypt_key(CsKeyState* state) {
  if (state == nullptr) return -2;
  KeyRecord r;
  memset(&r, 0, sizeof(r));
  int ret = __base_md5_key_read(&r);
  if (ret != 0) {
    PR_ERR("read key_key file failed.");
    NoKey(state);
    return ret;
  }
  // Starts at -1 so that any failed check below, of the lengths or of the MD5, ends in NoKey.
  ret = -1;
  if (r.md5_len != CS_MD5_TEXT_LEN || r.encrypt_key_len != CS_KEY_LEN) {
    PR_ERR("len error md5_len %d, encrypt_key_len %d", r.md5_len, r.encrypt_key_len);
  } else {
    char md5[CS_MD5_TEXT_LEN + 1];
    // The MD5 is recomputed over the stored key and compared with the stored text; a mismatch, or
    // stored lengths other than 32 and 16, means the key is not used.
    cs_md5_text(r.encrypt_key_value, CS_KEY_LEN, md5);
    if (strcmp(md5, r.md5_value) == 0) {
      PR_DEBUG("encrypt key and md5 check pass");
      PR_DEBUG("use current encrypt key");
      memcpy(state->key, r.encrypt_key_value, CS_KEY_LEN);
      memcpy(state->md5, md5, sizeof(md5));
      state->valid = true;
      ret = 0;
    } else {
      PR_ERR("MD5 check failed!");
    }
  }
  // Wipes the stack copy of the key whatever the outcome.
  memset(&r, 0, sizeof(r));
  if (ret != 0) NoKey(state);
  return ret;
}

int __update_md5_encrypt_key(CsKeyState* state, const char* text) {
  // Text shorter than 16 characters is refused; anything past the 16th character is ignored.
  if (state == nullptr || text == nullptr || strlen(text) < CS_KEY_LEN) return -2;
  KeyRecord r;
  memset(&r, 0, sizeof(r));
  memcpy(r.encrypt_key_value, text, CS_KEY_LEN);
  r.encrypt_key_len = CS_KEY_LEN;
  cs_md5_text(r.encrypt_key_value, CS_KEY_LEN, r.md5_value);
  r.md5_len = CS_MD5_TEXT_LEN;
  int ret = __base_md5_key_write(&r);
  if (ret != 0) {
    PR_ERR("write key_key file failed.");
  } else {
    // The state changes only after the store write succeeds, so a failed write leaves the previous
    // key in place.
    memcpy(state->key, r.encrypt_key_value, CS_KEY_LEN);
    memcpy(state->md5, r.md5_value, sizeof(state->md5));
    state->valid = true;
    PR_DEBUG("new encrypt key and md5 saved");
  }
  memset(&r, 0, sizeof(r));
  return ret;
}

int cs_take_new_key(const cJSON* answer, CsKeyState* state) {
  const cJSON* need = cJSON_GetObjectItemCaseSensitive(answer, "needUpdate");
  if (need == nullptr) {
    PR_ERR("fail to get value for key needUpdate");
    return -1;
  }
  // true or any nonzero number asks for a key; false, 0 or a string such as "1" counts as no
  // update and gives 0.
  bool wanted = cJSON_IsTrue(need) || (cJSON_IsNumber(need) && need->valuedouble != 0);
  if (!wanted) return 0;
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(answer, "encryptKey");
  if (key == nullptr) {
    PR_ERR("fail to get value for key encryptKey");
    return -1;
  }
  // Shorter than a whole key is refused as well as 65 characters or more.
  if (!cJSON_IsString(key) || strlen(key->valuestring) >= 65 || strlen(key->valuestring) < CS_KEY_LEN) {
    PR_ERR("invalid key value for key encryptKey");
    return -1;
  }
  // Accepted lengths run from 16 to 64; for example, 20 characters pass and only the first 16
  // become the key. A store failure maps to -1.
  return __update_md5_encrypt_key(state, key->valuestring) == 0 ? 1 : -1;
}
