// Storage configurations from the cloud and the encrypted picture format.
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"

namespace {

// Stores v least significant byte first: 307200 (0x0004B000) becomes 00 B0 04 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The inverse of PutLe32. It reads the 4 bytes at p as little-endian, whatever the host's byte
// order.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A required text that fits its field.
int CopyRequired(const cJSON* result, const char* name, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, name);
  if (item == nullptr) {
    PR_ERR("fail to get value for key %s", name);
    return CLOUD_ERR_VALUE;
  }
  // The test is ">= size" so the terminating NUL fits too: with size 128 a 127-character value is
  // accepted and a 128-character value is refused. A present key of the wrong type is an error,
  // just like a missing one.
  if (!cJSON_IsString(item) || strlen(item->valuestring) >= size) {
    PR_ERR("invalid key value %s for key %s", cJSON_IsString(item) ? "<too long>" : "<not text>", name);
    return CLOUD_ERR_VALUE;
  }
  memcpy(field, item->valuestring, strlen(item->valuestring) + 1);
  return 0;
}

// Leaves field unchanged when the value is absent, not text or too long. cJSON returns null for a
// lookup in a null object, so a missing "pathConfig" leaves every prefix as it was.
void CopyOptional(const cJSON* obj, const char* name, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsString(item) && strlen(item->valuestring) < size) {
    memcpy(field, item->valuestring, strlen(item->valuestring) + 1);
  }
}

// The configuration's trace with the credentials masked.
void TraceConfig(const CloudStorageCfg* cfg) {
  // ak and sk are never printed, and the token only by its length.
  PR_TRACE("storage cfg: ak:*** sk:*** token:<%u chars> expiration:%s bucket:%s endpoint:%s region:%s provider:%s "
           "mode:%s media:%s log:%s detect:%s preset:%s face:%s video:%d msgType:%d",
           static_cast<unsigned>(strlen(cfg->token)), cfg->expiration, cfg->bucket, cfg->endpoint, cfg->region,
           cfg->provider, cfg->mode, cfg->media_path, cfg->log_path, cfg->detect_path, cfg->preset_path,
           cfg->face_path, cfg->video_longest_time, cfg->msg_type);
}

// Human-detect and preset share one request that differs only in its flag. Any other kind returns
// OPRT_INVALID_PARM without a request, and *result stays null.
int RequestConfig(int kind, cJSON** result) {
  const char* gw_id = get_gw_cntl()->gw_if.id;
  switch (kind) {
    case CLOUD_STORAGE_HUMAN_DETECT:
      return httpc_ipc_storage_config_get_v2(gw_id, false, result);
    case CLOUD_STORAGE_PRESET:
      return httpc_ipc_storage_config_get_v2(gw_id, true, result);
    case CLOUD_STORAGE_AI:
      return httpc_ipc_ai_storage_config_get_v2(gw_id, result);
    case CLOUD_STORAGE_FACE:
      return httpc_ipc_ai_face_storage_config_get_v3(gw_id, result);
    default:
      return OPRT_INVALID_PARM;
  }
}

// The answer tree is deleted here after parsing, whether parsing succeeds or fails; detect chooses
// between "msgType" and "videoLongestTime".
int GetConfig(CloudStorageCfg* cfg, int kind, int detect) {
  if (cfg == nullptr) return OPRT_INVALID_PARM;
  cJSON* result = nullptr;
  int ret = RequestConfig(kind, &result);
  if (ret != 0) {
    PR_ERR("get storage config fails %d", ret);
    return ret;
  }
  ret = cloud_parse_storage_config(result, cfg, detect);
  cJSON_Delete(result);
  return ret;
}

}  // namespace

void cloud_storage_init(void) { cloud_ca_set_request_fn(httpc_domain_certificate_get); }

// Everything is parsed into a zeroed local copy, and cfg is overwritten only at the end. A failure
// at any step therefore leaves the caller's cfg untouched.
int cloud_parse_storage_config(const cJSON* result, CloudStorageCfg* cfg, int detect) {
  if (result == nullptr || cfg == nullptr) return OPRT_INVALID_PARM;
  // The mere presence of errorCode counts as a refusal, whatever its value or type.
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(result, "errorCode");
  if (code != nullptr) {
    PR_ERR("errorCode:%s", cJSON_IsString(code) ? code->valuestring : "?");
    return CLOUD_ERR_VALUE;
  }
  CloudStorageCfg parsed;
  memset(&parsed, 0, sizeof(parsed));
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(result, "token");
  if (token == nullptr) {
    PR_ERR("fail to get value for key token");
    return CLOUD_ERR_VALUE;
  }
  // The token must be non-empty text of at most 2047 characters, so the NUL fits its 2048-byte
  // field.
  if (!cJSON_IsString(token) || token->valuestring[0] == '\0' || strlen(token->valuestring) >= sizeof(parsed.token)) {
    PR_ERR("invalid key value for key token");
    return CLOUD_ERR_VALUE;
  }
  memcpy(parsed.token, token->valuestring, strlen(token->valuestring) + 1);
  if (detect == 0) {
    const cJSON* longest = cJSON_GetObjectItemCaseSensitive(result, "videoLongestTime");
    // Only values from 1 to 86400 are taken, truncated to int (12.7 gives 12). A missing value, 0
    // or 90000 falls back to CLOUD_VIDEO_LONGEST_DEFAULT (300).
    if (cJSON_IsNumber(longest) && longest->valuedouble >= 1 && longest->valuedouble <= 86400) {
      parsed.video_longest_time = longest->valueint;
      PR_DEBUG("GET VIDEOLAST TIME :%d", parsed.video_longest_time);
    } else {
      PR_NOTICE("fail to get value for key videoLongestTime");
      parsed.video_longest_time = CLOUD_VIDEO_LONGEST_DEFAULT;
    }
  } else {
    const cJSON* msg_type = cJSON_GetObjectItemCaseSensitive(result, "msgType");
    // A missing or non-numeric msgType keeps the 0 from the memset.
    if (cJSON_IsNumber(msg_type)) parsed.msg_type = msg_type->valueint;
  }
  const struct {
    const char* name;
    char* field;
  } kRequired[] = {{"ak", parsed.ak},         {"sk", parsed.sk},           {"expiration", parsed.expiration},
                   {"bucket", parsed.bucket}, {"endpoint", parsed.endpoint}, {"region", parsed.region},
                   {"provider", parsed.provider}, {"mode", parsed.mode}};
  // Stops at the first key that is missing or invalid and returns its error. Each field is 128
  // bytes, so values are limited to 127 characters.
  for (const auto& r : kRequired) {
    int ret = CopyRequired(result, r.name, r.field, CLOUD_CFG_TEXT_MAX);
    if (ret != 0) return ret;
  }
  // "pathConfig" is optional as a whole. Each prefix is kept only when it is text that fits,
  // otherwise it stays empty.
  const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
  CopyOptional(paths, "mediaStor", parsed.media_path, sizeof(parsed.media_path));
  CopyOptional(paths, "log", parsed.log_path, sizeof(parsed.log_path));
  CopyOptional(paths, "detect", parsed.detect_path, sizeof(parsed.detect_path));
  CopyOptional(paths, "face", parsed.face_path, sizeof(parsed.face_path));
  // The preset prefix and the restriction stay as the caller had them.
  memcpy(parsed.preset_path, cfg->preset_path, sizeof(parsed.preset_path));
  // mtu comes from cloud_get_storage_restriction_config, not from this answer, so it is carried
  // over like the preset prefix.
  parsed.mtu = cfg->mtu;
  *cfg = parsed;
  // Logged from cfg after the commit, so the trace shows exactly what the caller now holds.
  TraceConfig(cfg);
  return 0;
}

// kind selects the request, and 0 means "videoLongestTime" is read.
int cloud_get_storage_config(CloudStorageCfg* cfg, int kind) { return GetConfig(cfg, kind, 0); }

// Same request, but the answer's "msgType" is read and video_longest_time stays 0.
int cloud_get_detect_storage_config(CloudStorageCfg* cfg, int kind) { return GetConfig(cfg, kind, 1); }

// Fetches the preset configuration into a scratch copy; only its media prefix is kept. cfg's other
// fields stay as they were, and on failure cfg is unchanged.
int cloud_set_preset_storage_config(CloudStorageCfg* cfg) {
  if (cfg == nullptr) return OPRT_INVALID_PARM;
  CloudStorageCfg preset;
  memset(&preset, 0, sizeof(preset));
  int ret = GetConfig(&preset, CLOUD_STORAGE_PRESET, 0);
  if (ret != 0) return ret;
  // Copying the whole 128-byte array keeps a terminating NUL, because the parser bounded
  // media_path to 127 characters or left it zeroed.
  memcpy(cfg->preset_path, preset.media_path, sizeof(cfg->preset_path));
  return 0;
}

// Only cfg->mtu changes, and only when the answer holds a valid number.
int cloud_get_storage_restriction_config(CloudStorageCfg* cfg) {
  if (cfg == nullptr) return OPRT_INVALID_PARM;
  cJSON* result = nullptr;
  int ret = httpc_get_restriction_config_v10(get_gw_cntl()->gw_if.id, &result);
  if (ret != 0) {
    PR_ERR("fail to get storage restriction config");
    return ret;
  }
  // A missing "storage" object gives a null lookup, which cJSON_IsNumber rejects in the same way
  // as a missing "mtu".
  const cJSON* mtu = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(result, "storage"), "mtu");
  if (!cJSON_IsNumber(mtu)) {
    PR_ERR("fail to get value for key mtu");
    ret = CLOUD_ERR_VALUE;
  } else if (mtu->valuedouble < 1 || mtu->valuedouble > 86400) {
    PR_ERR("invalid key value %d for key mtu", mtu->valueint);
    ret = CLOUD_ERR_VALUE;
  } else {
    cfg->mtu = mtu->valueint;
  }
  cJSON_Delete(result);
  return ret;
}

int cloud_encrypt_pic_with_random_iv(const uint8_t* pic, uint32_t len, uint8_t** out, uint32_t* out_len,
                                     const char* key) {
  if (pic == nullptr || out == nullptr || out_len == nullptr) {
    PR_ERR("input null");
    return OPRT_INVALID_PARM;
  }
  // CLOUD_PIC_MAX is 307200 - 16 - 64 - 1 = 307119, so a 307119-byte picture passes and 307120
  // bytes is refused.
  if (len > CLOUD_PIC_MAX) {
    PR_ERR("invalid size >= %d-16-head size", CLOUD_PIC_LIMIT);
    return OPRT_INVALID_PARM;
  }
  // A caller's key must be exactly ENCRYPTOR_KEY_LEN characters; the copy includes its terminating
  // NUL.
  char use_key[ENCRYPTOR_KEY_LEN + 1];
  if (key != nullptr) {
    if (strlen(key) != ENCRYPTOR_KEY_LEN) {
      PR_ERR("invalid key value for encryptKey");
      return CLOUD_ERR_VALUE;
    }
    memcpy(use_key, key, sizeof(use_key));
  } else {
    // The cloud-storage key is the media encryptor's: fetched once, under its lock.
    GetEncryptorInstance();
    // Tries the encryptor's key first. Only if that fails does it refresh the encryptor and try
    // once more, and it fails only when both tries fail.
    if (EncryptorCopyKey(use_key) != 0 && (UpdateEncryptInfo() != 0 || EncryptorCopyKey(use_key) != 0)) {
      PR_ERR("invalid key value for encryptKey");
      return CLOUD_ERR_VALUE;
    }
  }
  char iv[ENCRYPTOR_IV_LEN + 1];
  // The vector is ENCRYPTOR_IV_LEN random hex characters, used as bytes. It is also written into
  // the header so decryption can read it back.
  uni_random_hex_string(iv, ENCRYPTOR_IV_LEN);
  iv[ENCRYPTOR_IV_LEN] = '\0';
  // 64 bytes of header plus 16 of room for an extra cipher block: a 1000-byte picture gets a
  // 1080-byte buffer, leaving 1016 bytes after the header.
  uint32_t total = len + 80;
  auto* buf = static_cast<uint8_t*>(Malloc(total));
  if (buf == nullptr) {
    PR_ERR("fail to malloc %d", static_cast<int>(total));
    memset(use_key, 0, sizeof(use_key));
    return OPRT_MALLOC_FAILED;
  }
  // Zeroing the header means every byte not set below (24 to 63) goes out as 0.
  memset(buf, 0, CLOUD_PIC_HEAD_LEN);
  uint32_t cipher_len = 0;
  int ret = OpensslAES_CBC128_encrypt(pic, len, buf + CLOUD_PIC_HEAD_LEN, &cipher_len,
                                      reinterpret_cast<const uint8_t*>(use_key), reinterpret_cast<const uint8_t*>(iv));
  // The key copy is wiped straight after use, before either outcome is handled.
  memset(use_key, 0, sizeof(use_key));
  if (ret != 0) {
    Free(buf);
    return ret;
  }
  // Header layout: bytes 0–3 hold the format (1, little-endian), the vector starts at byte 4, and
  // bytes 20–23 hold the plain length.
  PutLe32(buf, CLOUD_PIC_FORMAT);
  memcpy(buf + 4, iv, ENCRYPTOR_IV_LEN);
  PutLe32(buf + 20, len);
  PR_DEBUG("en with key[***] iv[%s], size %d to %d", iv, static_cast<int>(len), static_cast<int>(cipher_len));
  *out = buf;
  *out_len = cipher_len + CLOUD_PIC_HEAD_LEN;
  return 0;
}

int cloud_decrypt_pic_with_random_iv(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                                     const char* key) {
  if (data == nullptr || out == nullptr || out_len == nullptr) {
    PR_ERR("input null");
    return OPRT_INVALID_PARM;
  }
  // Requires at least the header plus one 16-byte block, whole blocks after the header, and format
  // 1. Len 80 passes the size tests, while len 90 fails because 26 % 16 != 0.
  if (len < CLOUD_PIC_HEAD_LEN + 16 || (len - CLOUD_PIC_HEAD_LEN) % 16 != 0 || GetLe32(data) != CLOUD_PIC_FORMAT) {
    PR_ERR("not an encrypted picture, size %u", static_cast<unsigned>(len));
    return OPRT_INVALID_PARM;
  }
  uint32_t plain_len = GetLe32(data + 20);
  // The stated length may not exceed the ciphertext after the header, which is also the size of
  // the output buffer.
  if (plain_len > len - CLOUD_PIC_HEAD_LEN) {
    PR_ERR("picture length %u beyond data %u", static_cast<unsigned>(plain_len), static_cast<unsigned>(len));
    return OPRT_INVALID_PARM;
  }
  char use_key[ENCRYPTOR_KEY_LEN + 1];
  if (key != nullptr) {
    if (strlen(key) != ENCRYPTOR_KEY_LEN) return CLOUD_ERR_VALUE;
    memcpy(use_key, key, sizeof(use_key));
  } else {
    GetEncryptorInstance();
    // Unlike encryption, a failed key copy is not retried after refreshing the encryptor.
    if (EncryptorCopyKey(use_key) != 0) return CLOUD_ERR_VALUE;
  }
  // The output buffer is as large as the ciphertext and is handed to the caller, who frees it on
  // success.
  auto* buf = static_cast<uint8_t*>(Malloc(len - CLOUD_PIC_HEAD_LEN));
  if (buf == nullptr) return OPRT_MALLOC_FAILED;
  uint32_t got = 0;
  int ret = OpensslAES_CBC128_decrypt(data + CLOUD_PIC_HEAD_LEN, len - CLOUD_PIC_HEAD_LEN, buf, &got,
                                      reinterpret_cast<const uint8_t*>(use_key), data + 4);
  memset(use_key, 0, sizeof(use_key));
  // Succeeds only when the decrypted size equals the header's length field; any mismatch is
  // refused and the buffer freed.
  if (ret == 0 && got != plain_len) {
    PR_ERR("picture length %u, decrypted %u", static_cast<unsigned>(plain_len), static_cast<unsigned>(got));
    ret = OPRT_INVALID_PARM;
  }
  if (ret != 0) {
    Free(buf);
    return ret;
  }
  *out = buf;
  *out_len = got;
  return 0;
}
