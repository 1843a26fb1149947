// The camera layer's cloud API calls. Bodies are cJSON objects, so a quote or
// backslash in a password, device id or message cannot break them.
#include "orvi_iot_sdk/http_api/httpc_ipc.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Common/SecretJson.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"

// Shared through the header. httpc_ipc_log_up holds it only while it formats into g_log_line and
// copies the line into the JSON body. It releases it before the network post, so one upload does
// not hold up other callers' formatting.
std::mutex httpc_ipc_log_up_lock;

namespace {

// Allocated once by httpc_ipc_log_up_init and not freed here. Until that succeeds,
// httpc_ipc_log_up refuses every line with OPRT_COM_ERROR.
char* g_log_line = nullptr;   // HTTPC_IPC_LOG_LINE_MAX bytes, under httpc_ipc_log_up_lock

// The signed post with the given device id and the gateway's secret key. body
// and result may be null; body stays the caller's.
int Post(const char* gw_id, const char* api, const char* ver, cJSON* body, cJSON** result) {
  // The URL and key are read from the gateway's activation info on each call, so endpoints
  // rewritten by http_gw_get_cloud_url apply to the next post.
  GwCntl* gw = get_gw_cntl();
  const GwActvInfo& ai = gw->gw_ai;
  // HTTPS is preferred, then HTTP. With neither set, the empty URL makes __iot_common_post return
  // OPRT_INVALID_PARM before any network work.
  const char* url = ai.hs_url[0] != '\0' ? ai.hs_url : ai.h_url;
  // __iot_common_post refuses a null result pointer. A caller that wants no answer gets this local
  // slot instead, and its answer is deleted straight after.
  cJSON* unused = nullptr;
  int ret =
      __iot_common_post(url, api, ver, nullptr, ai.key, gw_id, body, nullptr, result != nullptr ? result : &unused);
  cJSON_Delete(unused);
  return ret;
}

// Only null is refused and logged; an empty id passes on to the post.
bool CheckId(const char* gw_id) {
  if (gw_id != nullptr) return true;
  PR_ERR("%s is null", "gw_id");
  return false;
}

bool CheckResult(cJSON** result) {
  if (result != nullptr) return true;
  PR_ERR("%s is null", "result");
  return false;
}

// A body of one member (made by the caller, null when out of memory): posted
// and deleted.
int PostMember(const char* gw_id, const char* api, const char* ver, cJSON* body, cJSON* member, const char* name,
               cJSON** result) {
  // Both pieces are owned here from the call on. If either creator failed, the other is deleted
  // too (cJSON_Delete ignores null), so callers can pass the creators' results directly.
  if (body == nullptr || member == nullptr) {
    cJSON_Delete(body);
    cJSON_Delete(member);
    return OPRT_MALLOC_FAILED;
  }
  // The body now owns member, so the single delete below frees both.
  cJSON_AddItemToObject(body, name, member);
  int ret = Post(gw_id, api, ver, body, result);
  cJSON_Delete(body);
  return ret;
}

int PostText(const char* gw_id, const char* api, const char* ver, const char* name, const char* text, cJSON** result) {
  // The text is copied into a cJSON string, so quotes and backslashes in it are escaped when the
  // body is printed.
  if (!CheckId(gw_id) || text == nullptr) return OPRT_INVALID_PARM;
  return PostMember(gw_id, api, ver, cJSON_CreateObject(), cJSON_CreateString(text), name, result);
}

int PostNumber(const char* gw_id, const char* api, const char* ver, const char* name, int value, cJSON** result) {
  // Both callers check gw_id and result before reaching this.
  return PostMember(gw_id, api, ver, cJSON_CreateObject(), cJSON_CreateNumber(value), name, result);
}

// Returns the part after the last '/' or '\'. For example, "src/cam/main.cpp" gives "main.cpp". A
// path ending in a separator, an empty path or a null path gives "Null".
const char* BaseName(const char* path) {
  const char* name = path != nullptr ? path : "";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name[0] != '\0' ? name : "Null";
}

// The id used by the forwarders and by the calls that take no device id of their own.
const char* GatewayId() { return get_gw_cntl()->gw_if.id; }

}  // namespace

// Idempotent under the lock: a second call, or one racing the first, keeps the existing buffer and
// returns 0.
int httpc_ipc_log_up_init(void) {
  std::lock_guard<std::mutex> lock(httpc_ipc_log_up_lock);
  if (g_log_line != nullptr) return 0;
  g_log_line = static_cast<char*>(Malloc(HTTPC_IPC_LOG_LINE_MAX));
  return g_log_line != nullptr ? 0 : OPRT_MALLOC_FAILED;
}

int httpc_ipc_log_up(int kind, const char* file, int line, const char* fmt, ...) {
  // Argument checks happen before the lock is taken. A P2P line takes no prefix, so its text
  // starts at offset 0.
  if ((kind != HTTPC_IPC_LOG_KIND_IPC && kind != HTTPC_IPC_LOG_KIND_P2P) || fmt == nullptr) return OPRT_INVALID_PARM;
  const char* name = BaseName(file);
  cJSON* body = nullptr;
  {
    std::lock_guard<std::mutex> lock(httpc_ipc_log_up_lock);
    // Reached when init was never called or its allocation failed.
    if (g_log_line == nullptr) {
      PR_ERR("log line buffer not init");
      return OPRT_COM_ERROR;
    }
    int used = 0;
    if (kind == HTTPC_IPC_LOG_KIND_IPC) {
      struct tm tm;
      memset(&tm, 0, sizeof(tm));
      uni_get_local_tm_now(&tm);
      used = snprintf(g_log_line, HTTPC_IPC_LOG_LINE_MAX, "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "ORVI", name, line);
      // A prefix that fills the buffer would leave no room for the text. This check also keeps
      // used a valid offset for the write below.
      if (used < 0 || used >= HTTPC_IPC_LOG_LINE_MAX) return HTTPC_IPC_ERR_FORMAT;
    }
    va_list args;
    va_start(args, fmt);
    // The message is written after the prefix. Text beyond the remaining room is cut off, since
    // only a negative n is refused.
    int n = vsnprintf(g_log_line + used, HTTPC_IPC_LOG_LINE_MAX - static_cast<size_t>(used), fmt, args);
    va_end(args);
    if (n < 0) return HTTPC_IPC_ERR_FORMAT;
    // The body is built inside the lock because adding the string copies g_log_line. After the
    // copy, the next caller may reuse the buffer.
    body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "type", kind == HTTPC_IPC_LOG_KIND_IPC ? "ipc_log" : "orvi_p2p_log");
    cJSON_AddStringToObject(body, "data", g_log_line);
  }
  // The body is printed only to measure its escaped size. Quotes, backslashes and control
  // characters grow when escaped, so a line near 5120 bytes can print longer than the buffer.
  char* text = cJSON_PrintUnformatted(body);
  if (text == nullptr) {
    cJSON_Delete(body);
    return OPRT_MALLOC_FAILED;
  }
  size_t text_len = strlen(text);
  cJSON_free(text);
  // An oversized body is dropped rather than posted.
  if (text_len > HTTPC_IPC_LOG_LINE_MAX) {
    PR_ERR("log line too long %u, dropped", static_cast<unsigned>(text_len));
    cJSON_Delete(body);
    return OPRT_COM_ERROR;
  }
  // Sent with the gateway's own id. result is null, so Post discards the answer.
  int ret = Post(GatewayId(), "orvi.device.log.report", "1.0", body, nullptr);
  cJSON_Delete(body);
  return ret;
}

// Returns printed text for the caller to free with cJSON_free, or null when printing fails.
char* httpc_ipc_skill_param(int video_num) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "type", 4);
  cJSON* skill = cJSON_AddObjectToObject(root, "skill");
  cJSON_AddNumberToObject(skill, "localStorage", 1);
  cJSON_AddNumberToObject(skill, "cloudStorage", 1);
  cJSON_AddNumberToObject(skill, "webrtc", 3);
  cJSON_AddNumberToObject(skill, "video_num", video_num);
  cJSON_AddStringToObject(skill, "sdk_version", HTTPC_IPC_SDK_VERSION);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

int httpc_ipc_skill_result(const cJSON* result, char* out, size_t size) {
  // A missing "skillResult" makes both lookups yield null, which ends in the refusal below.
  const cJSON* skill = cJSON_GetObjectItemCaseSensitive(result, "skillResult");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(skill, "p2pId");
  // size must exceed the id's length to hold the terminator: a 20-character id needs size 21 or
  // more.
  if (!cJSON_IsString(id) || out == nullptr || strlen(id->valuestring) >= size) {
    PR_NOTICE("no skill_result return");
    return OPRT_COM_ERROR;
  }
  memcpy(out, id->valuestring, strlen(id->valuestring) + 1);
  PR_DEBUG("skillResult p2pId:[%s]", out);
  return 0;
}

int httpc_ipc_p2p_cfg_get_v20(const char* gw_id, int type, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  return PostNumber(gw_id, "orvi.device.ipc.p2p.config.get", "2.0", "type", type, result);
}

int httpc_ipc_p2p_passwd_update_v10(const char* gw_id, const char* password) {
  return PostText(gw_id, "orvi.device.ipc.password.update", "1.0", "password", password, nullptr);
}

int httpc_ipc_skill_update_v10(const char* gw_id, const char* skill) {
  return PostText(gw_id, "orvi.device.skill.update", "1.0", "skill", skill, nullptr);
}

int httpc_ipc_cloud_storage_event_notify_v10(const char* gw_id, int kind, const char* message, cJSON** result) {
  static const char* kApis[] = {"orvi.device.ipc.media.storage.notify.upload.start",
                                "orvi.device.ipc.media.storage.notify.upload.stop",
                                "orvi.device.ipc.media.storage.report.event"};
  // kind indexes kApis, so it is bounded to 0..2 before use.
  if (!CheckId(gw_id) || !CheckResult(result) || message == nullptr || kind < 0 || kind > 2) return OPRT_INVALID_PARM;
  // The event text is the camera layer's JSON object: parsed and sent as one.
  cJSON* body = cJSON_Parse(message);
  if (!cJSON_IsObject(body)) {
    PR_ERR("event text is not a JSON object");
    cJSON_Delete(body);
    return OPRT_INVALID_PARM;
  }
  // result is known to be non-null here, so the answer reaches the caller, who deletes it.
  int ret = Post(gw_id, kApis[kind], "1.0", body, result);
  cJSON_Delete(body);
  return ret;
}

int httpc_ipc_oss_storage_cfg_get_v10(const char* gw_id, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  return Post(gw_id, "orvi.device.ipc.storage.config.get", "1.0", nullptr, result);
}

int httpc_ipc_get_self_oss_info_v10(const char* gw_id, bool flag, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  cJSON* body = cJSON_CreateObject();
  cJSON_AddBoolToObject(body, "isSelf", flag ? 1 : 0);
  int ret = Post(gw_id, "orvi.device.storage.config.get", "1.1", body, result);
  cJSON_Delete(body);
  return ret;
}

int httpc_ipc_storage_config_get_v2(const char* gw_id, bool preset, cJSON** result) {
  // gw_id and the null check on it are handled inside PostText; only result is checked here.
  if (!CheckResult(result)) return OPRT_INVALID_PARM;
  return PostText(gw_id, "orvi.device.storage.config.get", "2.1", "type", preset ? "Preset" : "HumanDetect", result);
}

int httpc_ipc_ai_storage_config_get_v2(const char* gw_id, cJSON** result) {
  if (!CheckResult(result)) return OPRT_INVALID_PARM;
  return PostText(gw_id, "orvi.device.storage.config.get", "2.1", "type", "Ai", result);
}

int httpc_ipc_ai_face_storage_config_get_v3(const char* gw_id, cJSON** result) {
  if (!CheckResult(result)) return OPRT_INVALID_PARM;
  return PostText(gw_id, "orvi.device.storage.config.get", "3.1", "type", "FaceDetect", result);
}

int httpc_ipc_ai_config_get_v1(const char* gw_id, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  return Post(gw_id, "orvi.device.ai.config.get", "1.0", nullptr, result);
}

int httpc_ipc_ai_config_get_v2(const char* gw_id, int type, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  return PostNumber(gw_id, "orvi.device.ai.config.get", "2.0", "type", type, result);
}

int httpc_ipc_ai_detect_msg_report_v1(const char* gw_id, const char* message) {
  return PostText(gw_id, "orvi.device.ai.detect.result.report", "1.0", "msg", message, nullptr);
}

int httpc_ipc_ai_face_all_get_v2(const char* gw_id, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "v", 2);
  cJSON_AddStringToObject(body, "devId", gw_id);
  // The id goes both into the signed query as devId and into the body.
  int ret = Post(gw_id, "orvi.device.ai.face.aquaintance.sample.get", "2.0", body, result);
  cJSON_Delete(body);
  return ret;
}

int httpc_ipc_ai_face_signed_report_v2(const char* gw_id, const char* message) {
  return PostText(gw_id, "orvi.device.ai.face.report", "2.0", "msg", message, nullptr);
}

int httpc_ipc_ai_new_face_report_v2(const char* gw_id, const char* message, cJSON** result) {
  if (!CheckResult(result)) return OPRT_INVALID_PARM;
  return PostText(gw_id, "orvi.device.ai.face.new.stranger.report", "2.0", "msg", message, result);
}

int httpc_ipc_preset_set(const char* gw_id, int operation, const char* message, cJSON** result) {
  static const struct {
    const char* api;
    const char* ver;
  } kOps[] = {{"orvi.device.ipc.memory.point.add", "2.0"},
              {"orvi.device.ipc.memory.point.delete", "1.0"},
              {"orvi.device.ipc.memory.point.list", "1.0"}};
  // Bounded first because kOps[operation] is read in the log line below.
  if (operation < 0 || operation > 2) return OPRT_INVALID_PARM;
  if (!CheckId(gw_id) || !CheckResult(result) || message == nullptr) return OPRT_INVALID_PARM;
  // MaskSecrets is applied before logging because the message may hold credentials.
  PR_DEBUG("interface %s, message %s", kOps[operation].api, MaskSecrets(message).c_str());
  return PostText(gw_id, kOps[operation].api, kOps[operation].ver, "preset_msg", message, result);
}

int httpc_get_restriction_config_v10(const char* gw_id, cJSON** result) {
  if (!CheckId(gw_id) || !CheckResult(result)) return OPRT_INVALID_PARM;
  return Post(gw_id, "orvi.device.restriction.config.get", "1.0", nullptr, result);
}

int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result) {
  if (!CheckResult(result)) return OPRT_INVALID_PARM;
  return Post(GatewayId(), "orvi.device.ipc.storage.secret.get", "1.0", nullptr, result);
}

int httpc_domain_certificate_get(const char* host, char** cert, size_t* cert_len) {
  if (host == nullptr || cert == nullptr || cert_len == nullptr) return OPRT_INVALID_PARM;
  cJSON* result = nullptr;
  // result is owned here and deleted on every path after a successful post.
  int ret = PostText(GatewayId(), "orvi.device.domain.certificate.get", "1.0", "domain", host, &result);
  if (ret != 0) return ret;
  const cJSON* ca = cJSON_GetObjectItemCaseSensitive(result, "ca");
  // An empty certificate counts the same as a missing one.
  if (!cJSON_IsString(ca) || ca->valuestring[0] == '\0') {
    cJSON_Delete(result);
    return OPRT_CR_CJSON_ERR;
  }
  *cert_len = strlen(ca->valuestring);
  *cert = uni_strdup(ca->valuestring);
  cJSON_Delete(result);
  // The caller owns *cert. *cert_len is set from the answer even when the copy fails.
  return *cert != nullptr ? 0 : OPRT_MALLOC_FAILED;
}

// Each forwarder below fills in the gateway's own id from GatewayId.
int httpc_ipc_p2p_cfg_get(int type, cJSON** result) { return httpc_ipc_p2p_cfg_get_v20(GatewayId(), type, result); }

int httpc_ipc_p2p_passwd_update(const char* password) {
  return httpc_ipc_p2p_passwd_update_v10(GatewayId(), password);
}

int httpc_ipc_cloud_storage_event_notify(int kind, const char* message, cJSON** result) {
  return httpc_ipc_cloud_storage_event_notify_v10(GatewayId(), kind, message, result);
}

int httpc_ipc_preset_add(const char* message, cJSON** result) {
  return httpc_ipc_preset_set(GatewayId(), 0, message, result);
}

int httpc_ipc_preset_delete(const char* message, cJSON** result) {
  return httpc_ipc_preset_set(GatewayId(), 1, message, result);
}

int httpc_ipc_preset_list(const char* message, cJSON** result) {
  return httpc_ipc_preset_set(GatewayId(), 2, message, result);
}

// Kind 0 ignores message, kind 1 ignores result, and kind 2 uses both.
int httpc_ipc_ai_face(int kind, const char* message, cJSON** result) {
  switch (kind) {
    case 0:
      return httpc_ipc_ai_face_all_get_v2(GatewayId(), result);
    case 1:
      return httpc_ipc_ai_face_signed_report_v2(GatewayId(), message);
    case 2:
      return httpc_ipc_ai_new_face_report_v2(GatewayId(), message, result);
    default:
      return OPRT_INVALID_PARM;
  }
}
