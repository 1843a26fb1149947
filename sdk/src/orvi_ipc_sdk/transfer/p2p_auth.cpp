// The P2P password and parameters (see p2p_auth.h).
#include "orvi_ipc_sdk/transfer/p2p_auth.h"

#include <cJSON.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"

namespace {

const char kPwdKey[] = "p2p_pwd";
const char kInfoKey[] = "p2p_auth_info";
const char kTypeKey[] = "p2p_type";
const char kOurType[] = "4";
const int kOurTypeNumber = 4;
const int kPasswordTries = 20;

const P2pAuthCloudOps kApiOps = {httpc_ipc_p2p_passwd_update, httpc_ipc_p2p_cfg_get};
std::atomic<const P2pAuthCloudOps*> s_ops{&kApiOps};
const P2pAuthTiming kDefaultTiming = {500, 1000, 60000, 1000, 60000, uni_get_mono_ms};
std::mutex s_timing_lock;
P2pAuthTiming s_timing = kDefaultTiming;
// The connect hook's state: it runs on the MQTT thread only.
std::atomic<int> s_permitted{0};
std::atomic<int> s_fail_count{0};
std::atomic<uint64_t> s_next_report_ms{0};  // no report before this time after a refused one

const P2pAuthCloudOps& Cloud() { return *s_ops.load(); }

void SleepMs(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

P2pAuthTiming Timing() {
  std::lock_guard<std::mutex> guard(s_timing_lock);
  return s_timing;
}

// A stored non-empty text of at most max characters into out (max + 1 bytes).
int ReadText(const char* key, char* out, size_t max) {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  if (kvs_read(key, &value, &len) != 0 || value == nullptr) return -1;
  size_t n = strnlen(reinterpret_cast<const char*>(value), len);
  int ok = n > 0 && n <= max;
  if (ok) {
    memcpy(out, value, n);
    out[n] = '\0';
  }
  kvs_free_data(value);
  return ok ? 0 : -1;
}

// The stored parameters as a parsed tree (the caller deletes it); -1 nothing
// stored, -802 not JSON.
int ReadParams(cJSON** out) {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(kInfoKey, &value, &len);
  if (ret != 0 || value == nullptr || len == 0 || value[0] == '\0') {
    PR_ERR("read p2p_auth_info fails ..%d", ret != 0 ? ret : -1);
    kvs_free_data(value);
    return -1;
  }
  size_t n = strnlen(reinterpret_cast<const char*>(value), len);
  // The parameters hold keys; only their size is logged.
  PR_DEBUG("load str:(%zu bytes)", n);
  *out = cJSON_ParseWithLength(reinterpret_cast<const char*>(value), n);
  kvs_free_data(value);
  if (*out == nullptr) {
    PR_ERR("parse json fails");
    return -802;
  }
  return 0;
}

void CopyMember(const cJSON* obj, const char* name, char* out, size_t size) {
  const cJSON* item = cJSON_GetObjectItem(obj, name);
  if (cJSON_IsString(item)) snprintf(out, size, "%s", item->valuestring);
}

// A new password: a fixed two-letter prefix and six hex digits. The digits
// come from getrandom, not the clock: the password guards the door's camera.
int MakePassword(char out[9]) {
  uint8_t bytes[3] = {0, 0, 0};
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    PR_ERR("no random bytes for the p2p password");
    return -1;
  }
  snprintf(out, 9, "%c%c%02x%02x%02x", 'o', 'v', bytes[0], bytes[1], bytes[2]);
  PR_NOTICE("p2p passwd change to %s", "***");
  return 0;
}

// Reported first, stored after: a stored password is always the cloud's.
int ReportAndStore(const char password[9]) {
  int ret = Cloud().password_update(password);
  if (ret != 0) return ret;
  ret = kvs_write(kPwdKey, reinterpret_cast<const uint8_t*>(password), 9);
  if (ret != 0) PR_ERR("p2p passwd not stored: %d", ret);
  return ret;
}

int WriteEmpty(const char* key) {
  const uint8_t empty[1] = {0};
  return kvs_write(key, empty, 1);
}

}  // namespace

void p2p_auth_set_cloud_ops(const P2pAuthCloudOps* ops) { s_ops = ops != nullptr ? ops : &kApiOps; }

void p2p_auth_set_timing(const P2pAuthTiming* timing) {
  std::lock_guard<std::mutex> guard(s_timing_lock);
  s_timing = timing != nullptr ? *timing : kDefaultTiming;
  if (s_timing.now_ms == nullptr) s_timing.now_ms = uni_get_mono_ms;
}

void p2p_auth_reset(void) {
  s_permitted = 0;
  s_fail_count = 0;
  s_next_report_ms = 0;
}

int orvi_ipc_p2p_get_auth_param(P2pAuthParam* param) {
  if (param == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  cJSON* root = nullptr;
  int ret = ReadParams(&root);
  if (ret != 0) return ret;
  CopyMember(root, "initStr", param->init_str, sizeof(param->init_str));
  CopyMember(root, "crcKey", param->crc_key, sizeof(param->crc_key));
  CopyMember(root, "p2pKey", param->p2p_key, sizeof(param->p2p_key));
  CopyMember(root, "p2pId", param->p2p_id, sizeof(param->p2p_id));
  CopyMember(root, "wakeupServerKey", param->wakeup_key, sizeof(param->wakeup_key));
  const cJSON* servers = cJSON_GetObjectItem(root, "wakeupServerList");
  if (cJSON_IsArray(servers)) {
    int n = cJSON_GetArraySize(servers);
    for (int i = 0; i < n && i < 3; ++i) {
      const cJSON* s = cJSON_GetArrayItem(servers, i);
      if (cJSON_IsString(s)) snprintf(param->wakeup_servers[i], sizeof(param->wakeup_servers[i]), "%s", s->valuestring);
    }
  }
  const cJSON* type = cJSON_GetObjectItem(root, "type");
  param->type = cJSON_IsNumber(type) && type->valuedouble >= 0 && type->valuedouble <= 0xFFFFFFFF
                    ? static_cast<uint32_t>(type->valuedouble)
                    : 2;
  cJSON_Delete(root);
  return 0;
}

int orvi_ipc_p2p_get_id(char* out, int size) {
  if (out == nullptr || size <= 0) {
    PR_ERR("input error");
    return -2;
  }
  cJSON* root = nullptr;
  int ret = ReadParams(&root);
  out[0] = '\0';
  if (ret == 0) {
    CopyMember(root, "p2pId", out, static_cast<size_t>(size));
    cJSON_Delete(root);
  }
  // Before the parameters arrive, the id the cloud gave with activation.
  if (out[0] == '\0' && gw_get_skill_p2p_id(out, static_cast<size_t>(size)) == 0) return 0;
  return ret;
}

int orvi_ipc_p2p_get_pw(char out[9]) {
  if (out == nullptr) return -2;
  memset(out, 0, 9);
  if (ReadText(kPwdKey, out, 8) == 0) {
    PR_DEBUG("get p2p passwd = %s", "***");
    return 0;
  }
  for (int attempt = 1; attempt <= kPasswordTries; ++attempt) {
    if (MakePassword(out) != 0) return -1;
    if (ReportAndStore(out) == 0) return 0;
    PR_ERR("passwd update failed [%d]", attempt);
    SleepMs(Timing().password_ms);
  }
  memset(out, 0, 9);
  PR_ERR("p2p passwd update failed");
  return -1;
}

int orvi_ipc_get_p2p_auth(P2pLocalAuth* auth) {
  if (auth == nullptr) {
    PR_ERR("Invalid Param");
    return -2;
  }
  memset(auth, 0, sizeof(*auth));
  snprintf(auth->user, sizeof(auth->user), "%s", "admin");
  int ret = orvi_ipc_p2p_get_pw(auth->password);
  GwCntl* gw = get_gw_cntl();
  if (gw != nullptr) snprintf(auth->local_key, sizeof(auth->local_key), "%s", gw->gw_ai.lckey);
  return ret == 0 && gw != nullptr ? 0 : -1;
}

int iot_permit_mqtt_connect_cb(void) {
  if (s_permitted.load() != 0) return 0;
  char password[9] = {};
  if (ReadText(kPwdKey, password, 8) == 0) {
    PR_DEBUG("get p2p passwd = %s", "***");
    s_permitted = 1;
    return 0;
  }
  // The MQTT task asks before every connection step, and once a second
  // while the network is down: after a refused report the next one waits,
  // twice as long after each further refusal, instead of going to the cloud
  // at the task's pace for as long as the refusals last.
  P2pAuthTiming timing = Timing();
  if (timing.now_ms() < s_next_report_ms.load()) return -1;
  if (MakePassword(password) == 0 && ReportAndStore(password) == 0) {
    s_fail_count = 0;
    set_gw_ext_stat(GW_EXT_NORMAL);
    s_permitted = 1;
    return 0;
  }
  int failures = ++s_fail_count;
  uint32_t wait = uni_retry_wait_ms(static_cast<uint32_t>(failures), static_cast<uint32_t>(timing.report_first_ms),
                                    static_cast<uint32_t>(timing.report_max_ms));
  s_next_report_ms = timing.now_ms() + wait;
  PR_ERR("passwd update failed %d, next report in %u ms", failures, wait);
  if (failures > kPasswordTries) set_gw_ext_stat(GW_EXT_OTHER);
  return -1;
}

int orvi_ipc_p2p_update_pw(const char* password) {
  if (password == nullptr) return -2;
  PR_NOTICE("p2p passwd report %s", "***");
  int ret = Cloud().password_update(password);
  if (ret != 0) PR_ERR("passwd update failed");
  return ret;
}

int orvi_ipc_get_p2p_auth_proc(void) {
  cJSON* result = nullptr;
  int ret = Cloud().config_get(kOurTypeNumber, &result);
  char* text = result != nullptr ? cJSON_PrintUnformatted(result) : nullptr;
  cJSON_Delete(result);
  if (text == nullptr) {
    PR_ERR("get p2p auth failed");
    return -1;
  }
  if (ret == 0) {
    // The parameters hold keys; only their size is logged.
    PR_DEBUG("SY P2P AUTH:(%zu bytes)", strlen(text));
    int stored = kvs_write(kInfoKey, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text) + 1));
    if (stored != 0) {
      PR_ERR("p2p_auth_info not stored: %d", stored);
      ret = stored;
    }
  }
  cJSON_free(text);
  return ret;
}

int orvi_ipc_check_p2p_auth_update(void) {
  PR_DEBUG("check p2p auth update or not");
  char type[16] = {};
  // Any non-empty stored parameter text counts, whatever its length.
  uint8_t* value = nullptr;
  uint32_t len = 0;
  bool have_info = kvs_read(kInfoKey, &value, &len) == 0 && value != nullptr && len > 0 && value[0] != '\0';
  kvs_free_data(value);
  bool ours = ReadText(kTypeKey, type, sizeof(type) - 1) == 0 && strcmp(type, kOurType) == 0;
  if (have_info && ours) {
    PR_DEBUG("no need update p2p_auth_info from service");
    return 0;
  }
  PR_NOTICE("update p2p_auth_info from service, type %d", kOurTypeNumber);
  // Until the cloud answers: the first retry after a second, each further
  // one after twice the pause before it, up to a minute, so that a cloud
  // that refuses for hours is asked once a minute, not every second.
  for (uint32_t tries = 1; orvi_ipc_get_p2p_auth_proc() != 0; ++tries) {
    P2pAuthTiming timing = Timing();
    uint32_t wait = uni_retry_wait_ms(tries, static_cast<uint32_t>(timing.config_first_ms),
                                      static_cast<uint32_t>(timing.config_max_ms));
    PR_ERR("get p2p auth retry cnt[%u], again in %u ms", tries, wait);
    SleepMs(static_cast<int>(wait));
  }
  PR_NOTICE("get p2p auth info from service");
  int ret = kvs_write(kTypeKey, reinterpret_cast<const uint8_t*>(kOurType), sizeof(kOurType));
  if (ret != 0) PR_ERR("p2p_type not stored: %d", ret);
  return 0;
}

void iot_gw_reset_cb(void) {
  PR_DEBUG("__begin");
  if (WriteEmpty(kInfoKey) != 0) PR_ERR("reset  p2p_auth_info failed");
  if (WriteEmpty(kPwdKey) != 0) PR_ERR("reset  p2p_pwd failed");
  if (WriteEmpty(kTypeKey) != 0) PR_ERR("reset  p2p_type failed");
  s_permitted = 0;
}

void orvi_ipc_p2p_reboot(void) {
  PR_ERR("p2p unlike error ,reboot system");
  iot_gw_reset_cb();
  GwCntl* gw = get_gw_cntl();
  if (gw != nullptr && gw->cbs.gw_reset_cb != nullptr) gw->cbs.gw_reset_cb(2);
}
