// The cloud's HTTP API: signing, encryption, answer decoding, error mapping,
// endpoint configuration and the calls of the activation chain.
#include "orvi_iot_sdk/http_api/iot_httpc.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_middleware/http/http_inf.h"
#include "orvi_middleware/tls/orvi_tls.h"

namespace {

// Filled by __httpc_gw_common_cb through resp->arg during http_inf_client_post. error is set when
// reading stops early, and __iot_common_post returns it in place of the client's own result.
struct Answer {
  std::string text;
  int error = 0;
};

// Produces lowercase hex of the MD5 digest. Each snprintf of size 3 writes two digits and a
// terminator, which the next pair overwrites; the last terminator lands at out[32].
void Md5Hex(const std::string& text, char out[33]) {
  uint8_t digest[16];
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

// The AES-128 key is the secret's first 16 bytes, zero-padded. "abc" gives 'a','b','c' followed by
// 13 zero bytes; a 20-byte secret loses its last 4 bytes.
void AesKey(const char* key, uint8_t out[16]) {
  memset(out, 0, 16);
  memcpy(out, key, std::min<size_t>(strlen(key), 16));
}

// The HTTP client's response callback: reads the answer body, at most
// HTTPC_ANSWER_MAX bytes, for httpc_decode_answer.
int __httpc_gw_common_cb(HttpInfResp* resp, void*, HttpSession*, HttpReadFn) {
  Answer* answer = static_cast<Answer*>(resp->arg);
  // A declared length over the cap is refused before any read. A chunked body has no length, so
  // the check inside the loop caps it instead.
  if (!resp->chunked && resp->content_len > HTTPC_ANSWER_MAX) {
    answer->error = HTTPC_ERR_TOO_LONG;
    return answer->error;
  }
  if (!resp->chunked) PR_DEBUG("Malloc Buffer Size:%u", resp->content_len);
  // A chunked body is taken in steps of 30720 bytes.
  const size_t kChunkStep = 30720;
  // chunk_num only drives the debug log. It goes up each time the total passes another 30720
  // bytes.
  uint32_t chunk_num = 1;
  uint8_t buf[2048];
  for (;;) {
    int n = http_inf_read_content(resp, buf, sizeof(buf));
    if (n < 0) {
      answer->error = HTTPC_ERR_READ;
      return answer->error;
    }
    // A zero-byte read ends the body, whether chunked or closed early.
    if (n == 0) break;
    // The total is checked before appending, so text never grows past HTTPC_ANSWER_MAX.
    if (answer->text.size() + static_cast<size_t>(n) > HTTPC_ANSWER_MAX) {
      answer->error = HTTPC_ERR_TOO_LONG;
      return answer->error;
    }
    answer->text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (resp->chunked && answer->text.size() > chunk_num * kChunkStep) {
      ++chunk_num;
      PR_DEBUG("chunk_num.%u", chunk_num);
    }
    // With a known length, reading stops once that many bytes have arrived, without one more read.
    if (!resp->chunked && answer->text.size() >= resp->content_len) break;
  }
  if (resp->chunked) PR_DEBUG("total_len:%zu", answer->text.size());
  return 0;
}

// sign must equal the MD5 hex of "result=<base64>||t=<t>||<key>". The base64 is then decoded,
// decrypted with AES-128-ECB under AesKey(key), unpadded and parsed. *plain_root is set only on
// success and belongs to the caller.
int DecryptResult(cJSON* root, const char* key, cJSON** plain_root) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
  const cJSON* sign = cJSON_GetObjectItemCaseSensitive(root, "sign");
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
  if (!cJSON_IsNumber(t)) {
    PR_ERR("json get t fail.");
    return HTTPC_ERR_FIELD;
  }
  if (!cJSON_IsString(sign)) {
    PR_ERR("json get sign fail.");
    return HTTPC_ERR_FIELD;
  }
  if (!cJSON_IsString(result)) {
    PR_ERR("json get result fail.");
    return HTTPC_ERR_FIELD;
  }
  char expect[33];
  char time_text[24];
  // t is printed with no decimals, so the signed text holds 12345 rather than 12345.000000.
  snprintf(time_text, sizeof(time_text), "%.0f", t->valuedouble);
  Md5Hex(std::string("result=") + result->valuestring + "||t=" + time_text + "||" + key, expect);
  if (strcmp(expect, sign->valuestring) != 0) {
    PR_ERR("sign is not right sign1:%s,sign2:%s", expect, sign->valuestring);
    return OPRT_COM_ERROR;
  }
  size_t b64_len = strlen(result->valuestring);
  // Base64 yields 3 bytes per 4 characters: 24 characters give 18 bytes. The 3 extra bytes give
  // room for a trailing partial group.
  uint8_t* cipher = static_cast<uint8_t*>(Malloc(b64_len / 4 * 3 + 3));
  if (cipher == nullptr) return OPRT_MALLOC_FAILED;
  int n = uni_base64_decode(result->valuestring, cipher);
  uint8_t aes[16];
  AesKey(key, aes);
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  // ECB works on whole 16-byte blocks, so an empty or ragged decode is refused without calling the
  // cipher.
  int ret = n > 0 && n % 16 == 0 ? aes128_ecb_decode(cipher, static_cast<uint32_t>(n), &plain, &plain_len, aes) : -1;
  Free(cipher);
  if (ret != 0) return OPRT_COM_ERROR;
  // A negative value means the padding is invalid, which counts as a failed decrypt.
  int unpadded = aes_get_unpadded_len(plain, plain_len);
  if (unpadded < 0) {
    aes_free_buf(plain);
    return OPRT_COM_ERROR;
  }
  PR_DEBUG("Decode Rev:<%d bytes>", unpadded);
  *plain_root = cJSON_ParseWithLength(reinterpret_cast<const char*>(plain), static_cast<size_t>(unpadded));
  aes_free_buf(plain);
  return *plain_root != nullptr ? 0 : OPRT_COM_ERROR;
}

// Prefers HTTPS, then HTTP. An empty result is refused later by __iot_common_post as an invalid
// parameter.
std::string BaseUrl() {
  const GwActvInfo& ai = get_gw_cntl()->gw_ai;
  if (ai.hs_url[0] != '\0') return ai.hs_url;
  if (ai.h_url[0] != '\0') return ai.h_url;
  PR_ERR("http url and https url are all NULL");
  return "";
}

// Copies only a string member that fits with its terminator. Otherwise the field keeps its
// previous value.
void CopyField(const cJSON* result, const char* name, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, name);
  if (!cJSON_IsString(item) || strlen(item->valuestring) >= size) return;
  memset(field, 0, size);
  memcpy(field, item->valuestring, strlen(item->valuestring));
  PR_DEBUG("%s:%s", name, field);
}

// A built-in value into a field; a value that does not fit leaves it empty.
void SetField(char* field, size_t size, const char* value) {
  memset(field, 0, size);
  // A null value also leaves the field cleared.
  if (value != nullptr && strlen(value) < size) memcpy(field, value, strlen(value));
}

// Writes the whole activation info, URLs included, to the store.
int StoreUrls() {
  int ret = wd_gw_actv_if_write(&get_gw_cntl()->gw_ai);
  if (ret != 0) PR_ERR("wd_gw_actv_if_write error:%d", ret);
  return ret;
}

}  // namespace

// Signs the parameters in the order given: "name=value||" for each, then the key, hashed to MD5
// hex. For example, a and v alone hash "a=<api>||v=<ver>||<key>". out must hold 33 bytes.
void httpc_sign_params(const char* const* names, const char* const* values, int count, const char* key, char* out) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(names[i]) + "=" + values[i] + "||";
  Md5Hex(text + key, out);
}

int httpc_is_storage_api(const char* api) {
  // The calls about the device's storage order: its configurations, its
  // media key and the notices of cloud-storage uploads.
  static const char* kStorageApis[] = {"orvi.device.storage.config.get",
                                       "orvi.device.ipc.storage.config.get",
                                       "orvi.device.ipc.storage.secret.get",
                                       "orvi.device.ipc.media.storage.notify.upload.start",
                                       "orvi.device.ipc.media.storage.notify.upload.stop",
                                       "orvi.device.ipc.media.storage.report.event"};
  // A null name counts as not a storage call.
  if (api == nullptr) return 0;
  for (const char* name : kStorageApis) {
    if (strcmp(api, name) == 0) return 1;
  }
  return 0;
}

// Matching is case-insensitive. The order codes are recognised only for storage calls; elsewhere
// "ORDER_EXPIRED" falls through to HTTPC_ERR_UNKNOWN.
int httpc_map_error(const char* code, int has_msg, int storage) {
  if (code == nullptr) return HTTPC_ERR_FIELD;
  if (storage) {
    // An order that ran out or never was: the camera layer waits it out.
    static const char* kOrderCodes[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                        "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
    for (const char* order : kOrderCodes) {
      if (strcasecmp(code, order) == 0) return HTTPC_ERR_ORDER_EXPIRED;
    }
  }
  if (strcasecmp(code, "DEV_ID_ILLEGAL") == 0) return HTTPC_ERR_DEV_ID_ILLEGAL;
  if (strcasecmp(code, "DEVICE_HAS_RESET_FACTORY") == 0) return HTTPC_ERR_RESET_FACTORY;
  // "EXPIRE" means a factory reset only when an errorMsg came with it; without one it maps to
  // HTTPC_ERR_FIELD.
  if (strcasecmp(code, "EXPIRE") == 0) return has_msg ? HTTPC_ERR_RESET_FACTORY : HTTPC_ERR_FIELD;
  if (strcasecmp(code, "GATEWAY_NOT_EXISTS") == 0) return HTTPC_ERR_GATEWAY_NOT_EXISTS;
  if (strcasecmp(code, "DEVICE_ALREADY_BIND") == 0) return HTTPC_ERR_ALREADY_BIND;
  static const struct {
    const char* code;
    int result;
  } kTable[] = {{"REMOTE_API_RUN_UNKNOW_FAILED", -2006}, {"DEVICE_REMOVED", -2007},
                {"API_OR_API_VERSION_WRONG", HTTPC_ERR_API_VERSION}, {"signature error", -2008},
                {"DEVICE_IS_NOT_WRONG", -2009}, {"WORK_NO_ALREADY_EXIST", -2010}};
  for (const auto& entry : kTable) {
    if (strcasecmp(code, entry.code) == 0) return entry.result;
  }
  // Any code not listed above.
  return HTTPC_ERR_UNKNOWN;
}

// Parses one answer, then verifies and decrypts it unless it is unsigned, adopts its time, and
// either detaches the result or maps errorCode. text need not be terminated, because len bounds
// the parse.
int httpc_decode_answer(const char* text, size_t len, const char* key, int plain_http, int storage, cJSON** result) {
  if (text == nullptr || result == nullptr) return OPRT_INVALID_PARM;
  if (len > HTTPC_ANSWER_MAX) return HTTPC_ERR_TOO_LONG;
  cJSON* root = cJSON_ParseWithLength(text, len);
  if (root == nullptr) {
    PR_ERR("json parse fail. Rev:<%u bytes>", static_cast<unsigned>(len));
    return HTTPC_ERR_JSON;
  }
  const cJSON* e = cJSON_GetObjectItemCaseSensitive(root, "e");
  // An answer with "e": false, or any answer when no key was given, is used as it stands with no
  // signature check.
  bool unsigned_answer = cJSON_IsFalse(e) || key == nullptr;
  if (unsigned_answer) {
    PR_DEBUG("response has e:false,by pass decode");
  } else {
    cJSON* plain = nullptr;
    int ret = DecryptResult(root, key, &plain);
    if (ret != 0) {
      cJSON_Delete(root);
      return ret;
    }
    cJSON_Delete(root);
    // From here, t, success and the error members are read from the decrypted, signed object.
    root = plain;
  }
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
  // Only a verified answer (or one over verified TLS) may set the time.
  if (cJSON_IsNumber(t) && !(unsigned_answer && plain_http)) {
    // The clock takes only a posix time it can hold.
    if (t->valuedouble >= 0 && t->valuedouble <= 4294967295.0) {
      // In range means 0 to 4294967295, the uint32 limit; 12345 passes. A negative or larger value
      // is logged and the clock is left alone.
      PR_DEBUG("call time-set %u", static_cast<uint32_t>(t->valuedouble));
      uni_set_posix_time(static_cast<uint32_t>(t->valuedouble), 1);
    } else {
      PR_ERR("answer time %.0f out of range, clock left", t->valuedouble);
    }
  }
  int ret;
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "success"))) {
    // For an unsigned answer over plain HTTP, only failures are acted on.
    if (unsigned_answer && plain_http) {
      // Anyone on a plain path could have written it.
      PR_ERR("unsigned success over plain http refused");
      ret = OPRT_COM_ERROR;
    } else {
      *result = cJSON_DetachItemFromObjectCaseSensitive(root, "result");
      ret = 0;
    }
  } else {
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "errorCode");
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "errorMsg");
    // A failure answer without a string errorCode.
    if (!cJSON_IsString(code)) {
      ret = HTTPC_ERR_FIELD;
    } else {
      PR_ERR("errorCode:%s", code->valuestring);
      if (cJSON_IsString(msg)) PR_ERR("errorMsg:%s", msg->valuestring);
      ret = httpc_map_error(code->valuestring, cJSON_IsString(msg), storage);
    }
  }
  cJSON_Delete(root);
  return ret;
}

// The query carries a, devId, et=1, other, t, uuid and v (null ones left out) plus sign over them.
// The body is a copy of the caller's object with "t" added, AES-128-ECB encrypted under the key
// and sent as "data=<hex>". The answer is decoded with the same key.
int __iot_common_post(const char* url, const char* api, const char* ver, const char* uuid, const char* key,
                      const char* dev_id, cJSON* body, const char* other, cJSON** result) {
  if (url == nullptr || url[0] == '\0' || api == nullptr || key == nullptr || key[0] == '\0' || result == nullptr) {
    return OPRT_INVALID_PARM;
  }
  char now[16];
  // The current posix time as decimal text, both signed and sent as t.
  snprintf(now, sizeof(now), "%u", uni_get_posix_time());
  // Parameters in name order: a, devId, et, other, t, uuid, v.
  const char* names[7];
  const char* values[7];
  int count = 0;
  // Null values are skipped, so they are neither signed nor sent. a, et and t are always present,
  // so count is 3 to 7. With dev_id and ver set but uuid and other null, count is 5: a, devId, et,
  // t, v.
  auto add = [&](const char* name, const char* value) {
    if (value == nullptr) return;
    names[count] = name;
    values[count] = value;
    ++count;
  };
  add("a", api);
  add("devId", dev_id);
  add("et", "1");
  add("other", other);
  add("t", now);
  add("uuid", uuid);
  add("v", ver);
  char sign[33];
  httpc_sign_params(names, values, count, key, sign);
  HttpUrl* full = create_http_url_h(1024, 10);
  if (full == nullptr) {
    PR_ERR("create_http_url_h error");
    return HTTPC_ERR_URL;
  }
  int ret = http_url_set_head(full, url);
  if (ret != 0) PR_ERR("set url fail.ret:%d %s", ret, url);
  // Parameters go on the URL in the order they were signed, with sign added last.
  for (int i = 0; i < count && ret == 0; ++i) ret = http_url_add_param(full, names[i], values[i]);
  if (ret == 0) ret = http_url_add_param(full, "sign", sign);
  if (ret != 0) {
    PR_ERR("Make Full URL Fail.");
    del_http_url_h(full);
    return ret;
  }
  // A duplicate, so the added t never changes the caller's body. A null body becomes an object
  // holding only t.
  cJSON* sent = body != nullptr ? cJSON_Duplicate(body, 1) : cJSON_CreateObject();
  // This t is read from the clock separately from the query's t.
  cJSON_AddNumberToObject(sent, "t", static_cast<double>(uni_get_posix_time()));
  char* plain = cJSON_PrintUnformatted(sent);
  cJSON_Delete(sent);
  if (plain == nullptr) {
    del_http_url_h(full);
    return OPRT_MALLOC_FAILED;
  }
  // The body carries tokens and keys: only its length is logged.
  PR_DEBUG("Post Data: <%u bytes>", static_cast<unsigned>(strlen(plain)));
  uint8_t aes[16];
  AesKey(key, aes);
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain), static_cast<uint32_t>(strlen(plain)), &cipher,
                          &cipher_len, aes);
  cJSON_free(plain);
  if (ret != 0) {
    PR_ERR("AES Post Data Fail.");
    del_http_url_h(full);
    return ret;
  }
  std::string form = "data=";
  // Hex doubles the length: 32 cipher bytes become 64 characters. The extra byte leaves room for a
  // terminator and is trimmed off below.
  std::string hex(cipher_len * 2 + 1, '\0');
  uni_bytes_to_hex(hex.data(), cipher, static_cast<int>(cipher_len));
  hex.resize(cipher_len * 2);
  form += hex;
  aes_free_buf(cipher);
  // The query ends in the signature: only the address and API are logged.
  PR_DEBUG("Post URL: %.*s api %s", static_cast<int>(strcspn(full->url, "?")), full->url, api);
  orvi_tls_set_load_cert(1);
  Answer answer;
  ret = http_inf_client_post(full->url, __httpc_gw_common_cb, reinterpret_cast<const uint8_t*>(form.data()),
                             static_cast<uint32_t>(form.size()), nullptr, nullptr, nullptr, &answer);
  del_http_url_h(full);
  // An error recorded by the callback, such as a read failure or an oversized answer, takes
  // precedence over the client's own result.
  if (ret != 0 || answer.error != 0) {
    ret = answer.error != 0 ? answer.error : ret;
    PR_ERR("Post Data Return Fail.%d", ret);
    return ret;
  }
  // Plain HTTP is judged from the URL scheme, case-insensitively. httpc_decode_answer uses it to
  // decide whether an unsigned answer may succeed or set the clock.
  int plain_http = strncasecmp(url, "http://", 7) == 0;
  return httpc_decode_answer(answer.text.data(), answer.text.size(), key, plain_http, httpc_is_storage_api(api),
                             result);
}

namespace {

// A call whose answer carries nothing the caller needs: the body is
// deleted, the result only.
int PostBody(const char* api, const char* ver, cJSON* body) {
  // Takes ownership of body and deletes it along with the answer; only the status is returned.
  cJSON* result = nullptr;
  int ret = httpc_common_post(api, ver, body, &result);
  cJSON_Delete(body);
  cJSON_Delete(result);
  return ret;
}

}  // namespace

int httpc_common_post(const char* api, const char* ver, cJSON* body, cJSON** result) {
  return httpc_common_post_as(api, ver, nullptr, body, nullptr, result);
}

// A null dev_id means the gateway's own id. The URL comes from BaseUrl and the key from the
// activation info.
int httpc_common_post_as(const char* api, const char* ver, const char* dev_id, cJSON* body, const char* other,
                         cJSON** result) {
  GwCntl* gw = get_gw_cntl();
  return __iot_common_post(BaseUrl().c_str(), api, ver, nullptr, gw->gw_ai.key,
                           dev_id != nullptr ? dev_id : gw->gw_if.id, body, other, result);
}

// Fetches the region's endpoints into the activation info. An activated gateway asks for the
// region config, signed with its key and id. Before activation it asks config.get 4.1 with its
// token, signed with uuid and auth_key and no devId.
int http_gw_get_cloud_url(void) {
  GwCntl* gw = get_gw_cntl();
  const char* url = cloud_conf_region_url(gw->gw_wsm.region);
  cJSON* result = nullptr;
  int ret;
  if (gw->gw_wsm.stat >= GW_STAT_ACTIVATED) {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "region", gw->gw_wsm.region);
    ret = __iot_common_post(url, "orvi.device.region.config.get", "1.0", nullptr, gw->gw_ai.key, gw->gw_if.id, body,
                            nullptr, &result);
    cJSON_Delete(body);
    // Returned when the cloud reports the API or version as unknown.
    if (ret == HTTPC_ERR_API_VERSION) {
      // The stored URLs stay; the API and media MQTT host become the region's built-in pair.
      PR_NOTICE("API NOT ONLINE. USE Default.. Region:%s", gw->gw_wsm.region);
      CloudRegionPair pair = cloud_conf_region_fallback(gw->gw_wsm.region);
      GwActvInfo& ai = gw->gw_ai;
      SetField(ai.hs_url, sizeof(ai.hs_url), pair.api);
      SetField(ai.mqm_url, sizeof(ai.mqm_url), pair.media_mqtt);
      return StoreUrls();
    }
  } else {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "token", gw->gw_wsm.token);
    cJSON_AddStringToObject(body, "region", gw->gw_wsm.region);
    ret = __iot_common_post(url, "orvi.device.config.get", "4.1", gw->gw_bi.uuid, gw->gw_bi.auth_key, nullptr, body,
                            nullptr, &result);
    cJSON_Delete(body);
  }
  if (ret != 0) {
    PR_ERR("httpc_gw_get_urlcfg_v41/httpc_gw_region_cfg_get_v10 error:%d", ret);
    return ret;
  }
  // All six URL members must be strings before any is copied, so a partial answer changes nothing.
  // stdTimeZone is optional.
  static const char* kNeeded[] = {"httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl"};
  for (const char* name : kNeeded) {
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(result, name))) {
      PR_ERR("get url config fail. elements not enough");
      cJSON_Delete(result);
      return OPRT_INVALID_PARM;
    }
  }
  GwActvInfo& ai = gw->gw_ai;
  CopyField(result, "httpUrl", ai.h_url, sizeof(ai.h_url));
  CopyField(result, "httpsUrl", ai.hs_url, sizeof(ai.hs_url));
  CopyField(result, "httpsPSKUrl", ai.hs_psk, sizeof(ai.hs_psk));
  CopyField(result, "mqttsUrl", ai.mqs_url, sizeof(ai.mqs_url));
  CopyField(result, "mqttUrl", ai.mq_url, sizeof(ai.mq_url));
  CopyField(result, "mediaMqttUrl", ai.mqm_url, sizeof(ai.mqm_url));
  CopyField(result, "stdTimeZone", ai.time_z, sizeof(ai.time_z));
  // dstIntervals is taken only before activation. It is kept as printed JSON text, and only if it
  // fits.
  if (gw->gw_wsm.stat < GW_STAT_ACTIVATED) {
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(result, "dstIntervals");
    char* text = dst != nullptr ? cJSON_PrintUnformatted(dst) : nullptr;
    if (text != nullptr && strlen(text) < sizeof(ai.s_time_z)) {
      memset(ai.s_time_z, 0, sizeof(ai.s_time_z));
      memcpy(ai.s_time_z, text, strlen(text));
    }
    cJSON_free(text);
  }
  cJSON_Delete(result);
  // An activated device keeps its new endpoints across a restart; before
  // activation they are stored with the keys.
  return gw->gw_wsm.stat >= GW_STAT_ACTIVATED ? StoreUrls() : 0;
}

// The API value goes into both h_url and hs_url, and the MQTT value into both MQTT fields. A null
// or oversized value empties the field. Nothing is stored here.
int http_gw_set_first_app_urls(void) {
  GwActvInfo& ai = get_gw_cntl()->gw_ai;
  const char* api = cloud_conf_get("Endpoints", "first_app_api");
  const char* mqtt = cloud_conf_get("Endpoints", "first_app_mqtt");
  SetField(ai.h_url, sizeof(ai.h_url), api);
  SetField(ai.hs_url, sizeof(ai.hs_url), api);
  SetField(ai.mq_url, sizeof(ai.mq_url), mqtt);
  SetField(ai.mqs_url, sizeof(ai.mqs_url), mqtt);
  SetField(ai.time_z, sizeof(ai.time_z), "+08:00");
  PR_DEBUG("first app endpoints:%s %s", api, mqtt);
  return 0;
}

// Signed with the uuid and auth_key, with no devId. The caller keeps body and owns *result.
int http_gw_active(cJSON* body, cJSON** result) {
  GwCntl* gw = get_gw_cntl();
  return __iot_common_post(BaseUrl().c_str(), "orvi.device.active", "4.1", gw->gw_bi.uuid, gw->gw_bi.auth_key,
                           nullptr, body, nullptr, result);
}

// On success with a null result, the answer is deleted instead of handed back.
int http_gw_get_timer_count(cJSON** result) {
  cJSON* answer = nullptr;
  int ret = httpc_common_post("orvi.device.timer.count", "4.0", nullptr, &answer);
  if (ret == 0 && result != nullptr) {
    *result = answer;
    return 0;
  }
  cJSON_Delete(answer);
  return ret;
}

int http_gw_get_timer_content(uint32_t offset, uint32_t limit, cJSON** result) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "offset", offset);
  cJSON_AddNumberToObject(body, "limit", limit);
  int ret = httpc_common_post("orvi.device.timer.get", "4.0", body, result);
  cJSON_Delete(body);
  return ret;
}

// dev_id is not used; the post is signed with the gateway's own id.
int http_gw_upgrade_status_update(const char* dev_id, int type, int status) {
  (void)dev_id;
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "type", type);
  cJSON_AddNumberToObject(body, "upgradeStatus", status);
  return PostBody("orvi.device.upgrade.status.update", "4.1", body);
}

int http_put_rst_log(void) {
  const char* reason = uni_get_reset_reason();
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "data", reason != nullptr ? reason : "");
  cJSON* result = nullptr;
  // ver is null, so v is left out of both the signature and the query.
  int ret = httpc_common_post("nexo.online.debug.log", nullptr, body, &result);
  cJSON_Delete(body);
  cJSON_Delete(result);
  return ret;
}

int http_gw_token_create(char** token) {
  if (token == nullptr) return OPRT_INVALID_PARM;
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.token.create", "1.0", nullptr, &result);
  if (ret != 0) return ret;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, "token");
  *token = cJSON_IsString(item) ? uni_strdup(item->valuestring) : nullptr;
  cJSON_Delete(result);
  return 0;
}

int http_gw_reset(void) {
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.reset", "4.0", nullptr, &result);
  cJSON_Delete(result);
  return ret;
}

int http_dynamic_cfg_get(cJSON** result) {
  return httpc_common_post("orvi.device.dynamic.config.get", "1.0", nullptr, result);
}

int http_gw_get_delete_status(int* status) {
  if (status == nullptr) return OPRT_INVALID_PARM;
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.delete.status.get", "1.0", nullptr, &result);
  if (ret == 0) {
    // Accepts either a bare number or an object with a numeric "status".
    if (cJSON_IsNumber(result)) {
      *status = result->valueint;
    } else if (cJSON_IsNumber(cJSON_GetObjectItem(result, "status"))) {
      *status = cJSON_GetObjectItem(result, "status")->valueint;
    } else {
      ret = HTTPC_ERR_FIELD;
    }
    if (ret == 0) PR_DEBUG("delete status:%d", *status);
  }
  cJSON_Delete(result);
  return ret;
}

int http_gw_construction_config_upload(const char* config) {
  if (config == nullptr) {
    PR_ERR("%s is null", "param");
    return OPRT_INVALID_PARM;
  }
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "config", config);
  return PostBody("orvi.device.construction.config.upload", "1.0", body);
}

namespace {

// Fills recv->buf, which holds recv->size bytes, and sets recv->len. Any status other than 200 is
// refused. A declared length larger than the buffer is refused before reading.
int __httpc_getpic_cb(HttpInfResp* resp, void*, HttpSession*, HttpReadFn) {
  auto* recv = static_cast<HttpcPicRecv*>(resp->arg);
  if (resp->status != 200) {
    PR_ERR("picture answer status %d", resp->status);
    return HTTPC_ERR_READ;
  }
  if (!resp->chunked && resp->content_len > recv->size) {
    PR_ERR("picture of %u bytes does not fit %u", resp->content_len, recv->size);
    return HTTPC_ERR_TOO_LONG;
  }
  recv->len = 0;
  for (;;) {
    uint32_t room = recv->size - recv->len;
    if (room == 0) {
      // A full buffer: anything more is a picture too large for it.
      uint8_t probe;
      // A one-byte probe tells a body that exactly fills the buffer apart from one that overflows
      // it.
      int more = http_inf_read_content(resp, &probe, 1);
      if (more == 0) break;
      PR_ERR("picture larger than %u bytes", recv->size);
      return HTTPC_ERR_TOO_LONG;
    }
    // Reads at most HTTPC_PIC_CHUNK bytes per call, and never more than the room left.
    int n = http_inf_read_content(resp, recv->buf + recv->len, std::min<uint32_t>(room, HTTPC_PIC_CHUNK));
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      return HTTPC_ERR_READ;
    }
    if (n == 0) {
      PR_DEBUG("socket rev empty this time");
      break;
    }
    recv->len += static_cast<uint32_t>(n);
    PR_DEBUG("This Time Download %u Byte. Offset:%u", static_cast<uint32_t>(n), recv->len);
  }
  // With a known length, the byte count must match exactly.
  if (!resp->chunked && recv->len != resp->content_len) {
    PR_ERR("picture cut short %u of %u", recv->len, resp->content_len);
    return HTTPC_ERR_READ;
  }
  return 0;
}

}  // namespace

// Makes up to HTTPC_PIC_TRIES attempts. It sleeps HTTPC_PIC_RETRY_MS between attempts but not
// after the last, and resets recv->len before each try and after final failure.
int httpc_get_pic(const char* url, HttpcPicRecv* recv) {
  if (url == nullptr || recv == nullptr || recv->buf == nullptr) return OPRT_INVALID_PARM;
  PR_DEBUG("begin to download file. url:%s", url);
  int ret = OPRT_COM_ERROR;
  for (int attempt = 1; attempt <= HTTPC_PIC_TRIES; ++attempt) {
    PR_DEBUG("try:%d", attempt);
    recv->len = 0;
    ret = http_inf_client_get(url, __httpc_getpic_cb, recv);
    if (ret == 0) {
      PR_DEBUG("download file finish");
      return 0;
    }
    if (attempt < HTTPC_PIC_TRIES) uni_sleep_ms(HTTPC_PIC_RETRY_MS);
  }
  recv->len = 0;
  return ret;
}
