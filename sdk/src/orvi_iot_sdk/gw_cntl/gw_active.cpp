// Activation, binding and reset: token binding, router connection, endpoint
// request, register and activate steps with their retries, the activation
// answer, local binding with the data-point schema, the start of the cloud
// services, and the un-register, un-activate and network-reset paths. All
// steps run on the message-module thread.
#include "orvi_iot_sdk/gw_cntl/gw_active.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/SecretJson.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/ov_work_queue.h"
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/iot_init/iot_version.h"
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/timer_task/timer_task.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/wifi/wf_nw_cfg.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/transfer/p2p_auth.h"
#include "platform/Paths.h"

namespace {

// gw_user_token_bind refuses longer tokens, and its split takes at most the first 14 characters (2
// region, 8 token, 4 register key).
#define TOKEN_TEXT_MAX 16
// The URL step retries after 80 calls in a row without network and gives up on the 81st, because
// the counter is compared after it is incremented.
#define NET_WAIT_TRIES 81
// A failed URL request is retried 9 times; the 10th failure in a row gives up and resets the
// counter.
#define URL_RETRIES 9
// The 20th activation failure in a row, other than the illegal-id and unknown cases, gives up.
#define ACTIVE_FAILURES 20

// The SDK's log file, uploaded on the cloud's request (a device path).
const char kSdkLogFile[] = "/tmp/orvi.log";

// Each counter counts failures in a row. It returns to zero on success or when the step gives up,
// so a later attempt starts fresh.
int s_net_wait_cnt = 0;
int s_url_fail_cnt = 0;
int s_active_fail_cnt = 0;
// The version sync and the reset-log upload are tried until the cloud takes
// them: after a failure the next try waits, twice as long after each
// further failure in a row, up to a minute, so that a cloud that refuses
// them for hours is not asked every second or every five seconds all along.
const uint32_t kIfSyncFirstRetryMs = 1000;
const uint32_t kRstLogFirstRetryMs = 5000;
const uint32_t kCloudRetryMaxMs = 60000;
// Failures in a row of each report, fed to uni_retry_wait_ms and cleared once the cloud takes the
// report.
uint32_t s_if_sync_failures = 0;
uint32_t s_rst_log_failures = 0;

// A report the cloud refused (`what` and its result logged): its timer runs
// again after the pause for that many failures in a row.
void RetryLater(GwTimer timer, uint32_t* failures, uint32_t first_ms, const char* what, int ret) {
  // The counter is raised before the wait is computed, so the first refusal asks for the pause
  // that belongs to one failure.
  uint32_t wait = uni_retry_wait_ms(++*failures, first_ms, kCloudRetryMaxMs);
  PR_ERR("%s%d, again in %u ms", what, ret, wait);
  gw_start_timer(timer, wait);
}

GwCntl* Gw() { return get_gw_cntl(); }

// The status callback is optional; when no callback is registered the status is dropped.
void Status(int status) {
  GatewayCallbacks& cbs = Gw()->cbs;
  if (cbs.gw_status_cb != nullptr) cbs.gw_status_cb(status);
}

// Zero-fills dst and then copies at most size-1 bytes, so the text is always terminated. With size
// 8 and n 20, 7 bytes are copied; a null src leaves the text empty. size must be at least 1.
void CopyText(char* dst, size_t size, const char* src, size_t n) {
  memset(dst, 0, size);
  if (src != nullptr) memcpy(dst, src, n < size - 1 ? n : size - 1);
}

// A member text copied only when it fits its field.
bool TakeText(const cJSON* obj, const char* name, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // A value that would not fit with its terminator is refused rather than cut, so a 33-character
  // text fails for a 33-byte field.
  if (!cJSON_IsString(item) || strlen(item->valuestring) >= size) return false;
  CopyText(field, size, item->valuestring, strlen(item->valuestring));
  return true;
}

int NcFinish(uint8_t type, const char* ssid, const char* passwd, const char* token) {
  // Only the result types from GW_NC_SMART_RESULT to GW_NC_FIRST_APP are accepted. The method and
  // credentials are recorded before token binding, which posts the connect message.
  if (type < GW_NC_SMART_RESULT || type > GW_NC_FIRST_APP) return OPRT_INVALID_PARM;
  GwWorkState& w = Gw()->gw_wsm;
  w.nc_tp = type;
  CopyText(w.ssid, sizeof(w.ssid), ssid, ssid != nullptr ? strlen(ssid) : 0);
  CopyText(w.passwd, sizeof(w.passwd), passwd, passwd != nullptr ? strlen(passwd) : 0);
  return gw_user_token_bind(token);
}

// Builds the activation request; the caller owns the returned object and deletes it.
cJSON* ActivationBody() {
  GwCntl* gw = Gw();
  const GwDescInfo& di = gw->gw_if;
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "token", gw->gw_wsm.token);
  cJSON_AddStringToObject(body, "softVer", di.swv);
  cJSON_AddStringToObject(body, "productKey", di.pk);
  cJSON_AddStringToObject(body, "protocolVer", IOT_PT_VERSION);
  cJSON_AddStringToObject(body, "baselineVer", IOT_BS_VERSION);
  if (di.id[0] != '\0') cJSON_AddStringToObject(body, "devId", di.id);
  if (gw->serial_no != nullptr && gw->serial_no[0] != '\0') cJSON_AddStringToObject(body, "hid", gw->serial_no);
  // The modules list is sent only for abi 0 or 1. The device's own entry, with type 9, comes first
  // and is followed by one entry per attribute up to GW_ATTR_MAX.
  if (di.abi <= 1) {
    cJSON* modules = cJSON_CreateArray();
    cJSON* self = cJSON_CreateObject();
    cJSON_AddNumberToObject(self, "type", 9);
    cJSON_AddStringToObject(self, "softVer", di.dev_swv);
    cJSON_AddBoolToObject(self, "online", 1);
    cJSON_AddItemToArray(modules, self);
    for (uint8_t i = 0; i < di.attr_num && i < GW_ATTR_MAX; ++i) {
      // The cloud's code of the firmware type; a type the table does not
      // know goes as it is.
      int cloud_type = tp_chg_get(di.attr[i].tp);
      cJSON* attr = cJSON_CreateObject();
      cJSON_AddNumberToObject(attr, "type", cloud_type >= 0 ? cloud_type : di.attr[i].tp);
      cJSON_AddStringToObject(attr, "softVer", di.attr[i].ver);
      cJSON_AddBoolToObject(attr, "online", 1);
      cJSON_AddItemToArray(modules, attr);
    }
    // Like "options" below, modules goes as a JSON text inside the body, not as a nested array.
    char* text = cJSON_PrintUnformatted(modules);
    cJSON_Delete(modules);
    if (text != nullptr) cJSON_AddStringToObject(body, "modules", text);
    cJSON_free(text);
  }
  std::string feature = gw_get_feature_setting();
  if (!feature.empty()) cJSON_AddStringToObject(body, "feature", feature.c_str());
  // What the camera layer can do, as a text the cloud parses once more.
  char* skill = httpc_ipc_skill_param(orvi_ipc_ring_buffer_get_inited_num());
  if (skill != nullptr) cJSON_AddStringToObject(body, "skillParam", skill);
  cJSON_free(skill);
  cJSON_AddStringToObject(body, "cadVer", IOT_CAD_VERSION);
  cJSON_AddStringToObject(body, "cdVer", IOT_CD_VERSION);
  cJSON_AddStringToObject(body, "options", gw->fk_flag ? "{\"isFK\":true}" : "{\"isFK\":false}");
  return body;
}

// The P2P id the cloud assigned with activation ("skillResult"), kept for
// the camera layer; an answer without one keeps what was there.
void HandOnSkillResult(const cJSON* result) {
  char p2p_id[GW_SKILL_P2P_ID_MAX + 1];
  // The stored id is replaced only when the answer yields one.
  if (httpc_ipc_skill_result(result, p2p_id, sizeof(p2p_id)) != 0) return;
  int ret = kvs_write(GW_SKILL_P2P_ID_KEY, reinterpret_cast<const uint8_t*>(p2p_id), strlen(p2p_id));
  if (ret != 0) PR_ERR("skill result not stored: %d", ret);
}

// Order matters: answer checked, description written, schema stored and device bound, keys
// written, state marked activated, then GW_MSG_ACTIVED posted. A failure at any step returns
// before the state is marked activated.
int StoreActivation(const cJSON* result) {
  GwCntl* gw = Gw();
  GwActvInfo& ai = gw->gw_ai;
  GwDescInfo& di = gw->gw_if;
  bool first_app = gw->gw_wsm.nc_tp == GW_NC_FIRST_APP;
  GwActivationAnswer answer;
  int ret = gw_read_activation_answer(result, di.abi, first_app, &answer);
  if (ret != 0) return ret;
  const char* s_id = answer.s_id;
  const char* dev_id = answer.dev_id;
  CopyText(di.s_id, sizeof(di.s_id), s_id, strlen(s_id));
  CopyText(di.id, sizeof(di.id), dev_id, strlen(dev_id));
  ret = wd_gw_desc_if_write(&di);
  if (ret != 0) {
    PR_ERR("wd_gw_desc_if_write error:%d", ret);
    return ret;
  }
  // The local bind with the schema happens only for abi 0 or 1, when a schema text came with the
  // answer and the schema id is not empty.
  if (di.abi <= 1 && answer.schema != nullptr && s_id[0] != '\0') {
    ret = wd_dev_schema_write(s_id, answer.schema);
    if (ret != 0) {
      PR_ERR("wd_dev_schema_write error:%d", ret);
      return ret;
    }
    // On success the device record passes to __gw_lc_bind_device, which either links it or frees
    // it when the id is already bound and attached; on a bind error it is freed here.
    GwDevice* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
    if (dev == nullptr) return OPRT_MALLOC_FAILED;
    memset(dev, 0, sizeof(*dev));
    CopyText(dev->id, sizeof(dev->id), dev_id, strlen(dev_id));
    CopyText(dev->sw_ver, sizeof(dev->sw_ver), di.dev_swv, strlen(di.dev_swv));
    CopyText(dev->s_id, sizeof(dev->s_id), s_id, strlen(s_id));
    CopyText(dev->pk, sizeof(dev->pk), di.pk, strlen(di.pk));
    dev->tp = di.tp;
    dev->bind = 1;
    ret = __gw_lc_bind_device(dev, answer.schema);
    if (ret != 0) {
      Free(dev);
      PR_ERR("__gw_lc_bind_device error:%d", ret);
      return ret;
    }
  }
  CopyText(ai.key, sizeof(ai.key), answer.key, strlen(answer.key));
  CopyText(ai.lckey, sizeof(ai.lckey), answer.lckey, strlen(answer.lckey));
  // The key fields are copied first so the skill result can be stored whatever happens to it; a
  // failure to store it is only logged.
  HandOnSkillResult(result);
  if (first_app) {
    CopyText(ai.wx_app_id, sizeof(ai.wx_app_id), answer.wx_app_id, strlen(answer.wx_app_id));
    CopyText(ai.wx_uuid, sizeof(ai.wx_uuid), answer.wx_uuid, strlen(answer.wx_uuid));
  }
  ret = wd_gw_actv_if_write(&ai);
  if (ret != 0) {
    PR_ERR("wd_gw_actv_if_write error:%d", ret);
    return ret;
  }
  // The state is persisted and reported before GW_MSG_ACTIVED starts the cloud services.
  ret = set_gw_active(GW_STAT_ACTIVATED);
  if (ret != 0) return ret;
  return gw_post(GW_MSG_ACTIVED, nullptr, 0);
}

// An answer that lacks what the step needs. Its text holds the keys, so the
// line names it only.
int __ov_httpc_err_proc(const char* what) {
  // Every call returns HTTPC_ERR_FIELD, so callers pass that value on as the step's error.
  PR_ERR("data format error:%s", what);
  return HTTPC_ERR_FIELD;
}

uint8_t TakeArg(MessageInfo* msg) {
  uint8_t arg = 0;
  // Returns the payload's first byte, or 0 when there is none. When msg is non-null the payload is
  // always freed, which is why each handler calls this even when it ignores the argument.
  if (msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen >= 1) arg = *static_cast<uint8_t*>(msg->pMsgData);
  if (msg != nullptr) Free(msg->pMsgData);
  return arg;
}

// Resets the device: optional cloud reset, Wi-Fi method choice, cleared credentials, persisted
// state, callbacks, then a system reset.
void __gw_reset(int unregister, uint8_t type) {
  GwCntl* gw = Gw();
  GwWorkState& w = gw->gw_wsm;
  PR_NOTICE("gw reset called. tp:%d stat:%d", type, w.stat);
  Status(0);
  // The cloud is asked to reset only when network status is 2, type is 0 and cfg_method is not 2.
  // A failure there is logged and the local reset goes on.
  if (get_gw_nw_status() == 2 && type == 0 && gw->cfg_method != 2) {
    int ret = http_gw_reset();
    if (ret != 0) PR_ERR("gw_reset_by_gwid error:%d", ret);
  }
  static const uint8_t kMethod[] = {1, 0, 2, 2};
  // start_mode 0 to 3 index the table for __wf_reset's r; any other start mode uses 0. If
  // __wf_reset fails, nothing is cleared and no reset follows.
  uint8_t r = gw->start_mode < 4 ? kMethod[gw->start_mode] : 0;
  int ret = __wf_reset(r, type == 1);
  if (ret != 0) {
    PR_ERR("__wf_reset error:%d", ret);
    return;
  }
  // Credentials, token, region and register key are kept only when cfg_method is 2 and type is not
  // 1; in every other case they are cleared.
  if (!(gw->cfg_method == 2 && type != 1)) {
    memset(w.ssid, 0, sizeof(w.ssid));
    memset(w.passwd, 0, sizeof(w.passwd));
    w.random = 0;
    memset(w.token, 0, sizeof(w.token));
    memset(w.region, 0, sizeof(w.region));
    memset(w.reg_key, 0, sizeof(w.reg_key));
    w.stat = unregister ? GW_STAT_UNREGISTERED : GW_STAT_REGISTERED;
  }
  ret = wd_gw_wsm_write(&w);
  if (ret != 0) PR_ERR("wd_gw_wsm_write error:%d", ret);
  PR_NOTICE("ipc db info reset");
  iot_gw_reset_cb();
  if (unregister) wd_dev_if_delete_all();
  GatewayCallbacks& cbs = gw->cbs;
  // Unregister with type 0 gives 0, with any other type 3. Unactivate with a non-zero type gives
  // 1, with type 0 it gives 2.
  int reason = unregister ? (type != 0 ? 3 : 0) : (type != 0 ? 1 : 2);
  if (cbs.gw_reset_cb != nullptr) cbs.gw_reset_cb(reason);
  uni_system_reset();
}

}  // namespace

// out is zeroed first. secKey, localKey and devId are required. abi 2 also requires schemaId and a
// string schema, while abi 0 or 1 takes schemaId if it fits, and the first-app method also needs
// wxAppId and wxDevId. out->schema points into result and is valid only while result lives.
int gw_read_activation_answer(const cJSON* result, uint8_t abi, int first_app, GwActivationAnswer* out) {
  memset(out, 0, sizeof(*out));
  const cJSON* schema = cJSON_GetObjectItemCaseSensitive(result, "schema");
  bool ok = TakeText(result, "secKey", out->key, sizeof(out->key)) &&
            TakeText(result, "localKey", out->lckey, sizeof(out->lckey)) &&
            TakeText(result, "devId", out->dev_id, sizeof(out->dev_id));
  if (ok && abi == 2) ok = TakeText(result, "schemaId", out->s_id, sizeof(out->s_id)) && cJSON_IsString(schema);
  if (ok && abi <= 1) {
    TakeText(result, "schemaId", out->s_id, sizeof(out->s_id));
  }
  if (ok && first_app) {
    ok = TakeText(result, "wxAppId", out->wx_app_id, sizeof(out->wx_app_id)) &&
         TakeText(result, "wxDevId", out->wx_uuid, sizeof(out->wx_uuid));
  }
  if (!ok) {
    int ret = __ov_httpc_err_proc("<activation result>");
    PR_ERR("__ov_httpc_err_proc error:%d", ret);
    return ret;
  }
  out->schema = cJSON_IsString(schema) ? schema->valuestring : nullptr;
  return 0;
}

int set_gw_active(uint8_t stat) {
  GwCntl* gw = Gw();
  GwWorkState& w = gw->gw_wsm;
  // The state and md change in memory even if writing them fails; the status callback runs only
  // after a successful write.
  w.stat = stat;
  if (gw->cfg_method == 2) w.md = 0;
  int ret = wd_gw_wsm_write(&w);
  if (ret != 0) {
    PR_ERR("wd_gw_wsm_write error:%d", ret);
    return ret;
  }
  Status(1);
  return 0;
}

// A 14-character token "AY12345678abcd" splits into region "AY", token "12345678" and register key
// "abcd". A 5-character "AY123" gives "AY", "123" and an empty key; an empty token leaves all
// three empty.
int gw_user_token_bind(const char* token) {
  if (token == nullptr) return OPRT_INVALID_PARM;
  size_t n = strlen(token);
  if (n > TOKEN_TEXT_MAX) return OPRT_COM_ERROR;
  GwWorkState& w = Gw()->gw_wsm;
  // The first-app method keeps the fixed token "wx" and a random byte instead of any part of the
  // given text.
  if (w.nc_tp == GW_NC_FIRST_APP) {
    CopyText(w.token, sizeof(w.token), "wx", 2);
    memset(w.region, 0, sizeof(w.region));
    memset(w.reg_key, 0, sizeof(w.reg_key));
    uint8_t random = 0;
    uni_random_bytes(&random, 1, 256);
    w.random = random;
  } else {
    // Each part only as far as the text goes.
    CopyText(w.region, sizeof(w.region), token, n < 2 ? n : 2);
    CopyText(w.token, sizeof(w.token), n > 2 ? token + 2 : "", n > 2 ? (n - 2 < 8 ? n - 2 : 8) : 0);
    CopyText(w.reg_key, sizeof(w.reg_key), n > 10 ? token + 10 : "", n > 10 ? (n - 10 < 4 ? n - 10 : 4) : 0);
  }
  lan_set_token_bound(1);
  PR_NOTICE("region:%s token:%s regkey:%s", w.region, "***", "***");
  return gw_post(GW_MSG_NET_CONN, nullptr, 0);
}

int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  PR_NOTICE("token:%s", token != nullptr ? "***" : "");
  PR_NOTICE("ssid:%s", ssid != nullptr ? ssid : "");
  PR_NOTICE("passwd:%s", passwd != nullptr && passwd[0] != '\0' ? "***" : "");
  if (ssid == nullptr) return OPRT_INVALID_PARM;
  int mode = 0;
  wf_wk_mode_get(&mode);
  GwWorkState& w = Gw()->gw_wsm;
  if (!(w.nc_tp == GW_NC_SMART_CFG && mode == WF_MODE_SNIFFER)) {
    PR_DEBUG("smart cfg stop");
    gw_post(GW_MSG_SMT_CFG_STOP, nullptr, 0);
  }
  if (w.nc_tp == GW_NC_AP_CFG) {
    PR_DEBUG("ap cfg stop");
    gw_post(GW_MSG_AP_CFG_STOP, nullptr, 0);
  }
  CopyText(w.ssid, sizeof(w.ssid), ssid, strlen(ssid));
  // An empty or null password keeps the one already stored.
  if (passwd != nullptr && passwd[0] != '\0') CopyText(w.passwd, sizeof(w.passwd), passwd, strlen(passwd));
  w.nc_tp = GW_NC_CONNECTING;
  // Without a token the one the device is bound with stays as it is.
  return token != nullptr ? gw_user_token_bind(token) : gw_post(GW_MSG_NET_CONN, nullptr, 0);
}

int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token) {
  if (ssid == nullptr || token == nullptr) return OPRT_INVALID_PARM;
  // A failure to stop the AP is logged, and the credentials are still taken.
  int ret = wf_ap_stop();
  if (ret != 0) PR_ERR("wf_ap_stop err:%d", ret);
  GwCntl* gw = Gw();
  if (gw->cfg_method == 1 || gw->cfg_method == 2) {
    gw_stop_timer(GW_TM_SHORT);
    gw_stop_timer(GW_TM_LONG);
  }
  ret = NcFinish(GW_NC_AP_RESULT, ssid, passwd, token);
  if (ret != 0) {
    PR_ERR("__gw_nw_cfg_fin_proc err:%d", ret);
    return ret;
  }
  // The listener ends its own thread when this returns 0.
  return 0;
}

// For cfg_method 0, 1 and 3 only nc_tp changes. r 0 selects smart config, r 1 selects AP, and any
// other r moves from smart config to AP or to smart config otherwise, except that a result type
// with start mode 2 gives AP.
int __wf_reset(uint8_t r, int u) {
  GwCntl* gw = Gw();
  GwWorkState& w = gw->gw_wsm;
  auto choose = [&](uint8_t t) -> uint8_t {
    if (r == 0) return GW_NC_SMART_CFG;
    if (r == 1) return GW_NC_AP_CFG;
    if (t == GW_NC_SMART_CFG) return GW_NC_AP_CFG;
    if (t >= GW_NC_SMART_RESULT && gw->start_mode == 2) return GW_NC_AP_CFG;
    return GW_NC_SMART_CFG;
  };
  if (gw->cfg_method == 0 || gw->cfg_method == 1 || gw->cfg_method == 3) {
    w.nc_tp = choose(w.nc_tp);
    return 0;
  }
  if (gw->cfg_method != 2) return OPRT_COM_ERROR;
  // For cfg_method 2, nc_tp and stat are reloaded from storage first. With u set or a stored nc_tp
  // of 2 or less the method is chosen again and md becomes 0; otherwise r 1, or r non-zero with md
  // 1, or r non-zero with md 0 and start mode 2, sets md 2, and everything else sets md 1.
  GwWorkState stored;
  int ret = wd_gw_wsm_read(&stored);
  if (ret != 0) return ret;
  w.nc_tp = stored.nc_tp;
  w.stat = stored.stat;
  uint8_t s = stored.nc_tp;
  if (u || s <= 2) {
    w.nc_tp = choose(s);
    w.md = 0;
  } else if (r == 1 || (r != 0 && w.md == 1) || (r != 0 && w.md == 0 && gw->start_mode == 2)) {
    w.md = 2;
  } else {
    w.md = 1;
  }
  return 0;
}

void __gw_nw_lowpower_cb(MessageInfo* msg) {
  TakeArg(msg);
  int ret = wf_wk_mode_set(WF_MODE_LOWPOWER);
  if (ret != 0) PR_ERR("wf_wk_mode_set err:%d", ret);
}

void __gw_nw_smt_cfg_cb(MessageInfo* msg) {
  TakeArg(msg);
  int ret = wf_nw_cfg_start(__nw_cfg_fin_cb);
  if (ret != 0) PR_ERR("wf_nw_cfg_start error:%d", ret);
}

void __gw_nw_smt_cfg_stop_cb(MessageInfo* msg) {
  TakeArg(msg);
  GwCntl* gw = Gw();
  PR_DEBUG("stop smt cfg mthd:%d", gw->cfg_method);
  wf_nw_cfg_stop();
  if (gw->cfg_method == 1 || gw->cfg_method == 2) {
    PR_DEBUG("lowpower or special mode stop tmm_short and tmm_long timer");
    gw_stop_timer(GW_TM_SHORT);
    gw_stop_timer(GW_TM_LONG);
  }
}

void __gw_nw_ap_cfg_cb(MessageInfo* msg) {
  TakeArg(msg);
  int ret = wf_wk_mode_set(WF_MODE_AP);
  if (ret != 0) PR_ERR("wf_wk_mode_set error:%d", ret);
  ret = __wf_ap_config();
  if (ret != 0) PR_ERR("__wf_ap_config error:%d", ret);
  ret = lan_ap_nw_cfg_start(__gw_ap_nw_cfg_proc);
  if (ret != 0) PR_ERR("lan_ap_nw_cfg_start error:%d", ret);
}

void __gw_nw_ap_cfg_stop_cb(MessageInfo* msg) {
  TakeArg(msg);
  int ret = wf_ap_stop();
  if (ret != 0) PR_ERR("wf_ap_stop error:%d", ret);
  GwCntl* gw = Gw();
  if (gw->cfg_method == 1 || gw->cfg_method == 2) {
    gw_stop_timer(GW_TM_SHORT);
    gw_stop_timer(GW_TM_LONG);
  }
}

// The payload byte is r. The state from __wf_reset is persisted before the system reset; a write
// error is only logged.
void __wf_reset_cb(MessageInfo* msg) {
  uint8_t r = TakeArg(msg);
  __wf_reset(r, 0);
  int ret = wd_gw_wsm_write(&Gw()->gw_wsm);
  if (ret != 0) PR_ERR("wd_gw_wsm_write error:%d", ret);
  uni_system_reset();
}

void __gw_net_conn_cb(MessageInfo* msg) {
  TakeArg(msg);
  GwCntl* gw = Gw();
  GwWorkState& w = gw->gw_wsm;
  int ret;
  if (gw->keep_ap) {
    ret = wf_wk_mode_set(WF_MODE_STATION_AP);
    if (ret != 0) PR_ERR("wf_wk_mode_set error:%d", ret);
    ret = __wf_ap_config();
    if (ret != 0) PR_ERR("__wf_ap_config error:%d", ret);
  } else {
    ret = wf_wk_mode_set(WF_MODE_STATION);
    if (ret != 0) PR_ERR("wf_wk_mode_set error:%d", ret);
  }
  gw_post(GW_MSG_SMT_CFG_STOP, nullptr, 0);
  // The first-app flag is read before nc_tp is overwritten with GW_NC_CONNECTING; after that the
  // method can no longer be seen.
  bool first_app = w.nc_tp == GW_NC_FIRST_APP;
  w.nc_tp = GW_NC_CONNECTING;
  ret = wf_station_connect(w.ssid, w.passwd);
  if (ret != 0) PR_ERR("wf_station_connect error:%d", ret);
  // The connect monitor watches the router connection from here on.
  gw_start_timer(GW_TM_CONN_MONITOR, 1000);
  // The first-app method announces itself in AirKiss mode; whichever start
  // of the LAN service comes first holds.
  ret = lan_pro_cntl_init(first_app ? 1 : 0);
  if (ret != 0) PR_ERR("lan_pro_cntl_init error:%d", ret);
  PR_NOTICE("gw_wsm stat:%d", w.stat);
  // A device not yet activated fetches the URLs. An activated one with a stored PSK goes straight
  // to GW_MSG_ACTIVED, and without a PSK it fetches the URLs again.
  if (w.stat < GW_STAT_ACTIVATED) {
    gw_start_timer(GW_TM_URL_CFG, 1000);
  } else if (gw->gw_ai.hs_psk[0] != '\0') {
    gw_post(GW_MSG_ACTIVED, nullptr, 0);
  } else {
    PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
    gw_start_timer(GW_TM_URL_CFG, 1000);
  }
}

void __tmm_get_url_cfg_cb(TmMsg*) {
  GwCntl* gw = Gw();
  // Network status 0 means no network yet. The step retries every second until the 81st such call,
  // then reports that it gave up.
  if (get_gw_nw_status() == 0) {
    PR_NOTICE("net work unavailable cnt %d\n", s_net_wait_cnt);
    if (++s_net_wait_cnt < NET_WAIT_TRIES) {
      gw_start_timer(GW_TM_URL_CFG, 1000);
    } else {
      s_net_wait_cnt = 0;
      set_gw_ext_stat(GW_EXT_GIVEN_UP);
    }
    return;
  }
  s_net_wait_cnt = 0;
  GwWorkState& w = gw->gw_wsm;
  // Without a token the chain stops here and no timer is restarted.
  if (w.token[0] == '\0') return;
  PR_NOTICE("get url cfg cb called");
  if (w.nc_tp != GW_NC_FIRST_APP) {
    int ret = http_gw_get_cloud_url();
    if (ret != 0) {
      if (++s_url_fail_cnt <= URL_RETRIES) {
        gw_start_timer(GW_TM_URL_CFG, 1000);
      } else {
        s_url_fail_cnt = 0;
        set_gw_ext_stat(GW_EXT_GIVEN_UP);
      }
      return;
    }
    s_url_fail_cnt = 0;
  } else {
    // The first-app method sets its URLs locally instead of asking the cloud.
    http_gw_set_first_app_urls();
  }
  // The next step depends on the stored state: register, activate, or straight to GW_MSG_ACTIVED
  // when already activated.
  if (w.stat == GW_STAT_UNREGISTERED) {
    gw_start_timer(GW_TM_REGISTER, 0);
  } else if (w.stat == GW_STAT_REGISTERED) {
    gw_start_timer(GW_TM_ACTIVATE, 0);
  } else {
    gw_post(GW_MSG_ACTIVED, nullptr, 0);
  }
}

void __tmm_gw_register_cb(TmMsg*) {
  if (get_gw_nw_status() == 0) {
    gw_start_timer(GW_TM_REGISTER, 1000);
    return;
  }
  // Registering only marks the state REGISTERED in memory and starts activation at once; no
  // request is made.
  Gw()->gw_wsm.stat = GW_STAT_REGISTERED;
  gw_start_timer(GW_TM_ACTIVATE, 0);
}

void __tmm_gw_actv_cb(TmMsg*) {
  if (get_gw_nw_status() == 0) {
    gw_start_timer(GW_TM_ACTIVATE, 1000);
    return;
  }
  cJSON* body = ActivationBody();
  cJSON* result = nullptr;
  int ret = http_gw_active(body, &result);
  cJSON_Delete(body);
  if (ret != 0) {
    PR_ERR("gw_active error:%d", ret);
    // An illegal device id sends the chain back to the register step, and an unknown error
    // unactivates and restarts the device; neither case counts toward the limit.
    if (ret == HTTPC_ERR_DEV_ID_ILLEGAL) {
      PR_NOTICE("actived failed,wifi module start to register");
      gw_start_timer(GW_TM_REGISTER, 0);
      return;
    }
    if (ret == HTTPC_ERR_UNKNOWN) {
      PR_NOTICE("http_gw_active service verify fail, unactive and restart");
      gw_unactive(0);
      return;
    }
    // The failure count is checked before the already-bound case. The 20th failure in a row gives
    // up even when it was a refused bind.
    if (++s_active_fail_cnt >= ACTIVE_FAILURES) {
      s_active_fail_cnt = 0;
      set_gw_ext_stat(GW_EXT_GIVEN_UP);
      return;
    }
    if (ret == HTTPC_ERR_ALREADY_BIND) {
      set_gw_ext_stat(GW_EXT_REFUSED);
      return;
    }
    gw_start_timer(GW_TM_ACTIVATE, 1000);
    return;
  }
  s_active_fail_cnt = 0;
  // The result of StoreActivation is not checked here; the answer object is deleted after it,
  // since the schema text points into it.
  StoreActivation(result);
  cJSON_Delete(result);
}

void __gw_actived_cb(MessageInfo* msg) {
  TakeArg(msg);
  GwCntl* gw = Gw();
  Status(3);
  // Each later step needs the one before it. A timer-task or MQTT failure returns before the
  // version sync, time zone and report timers start.
  int ret = timer_task_init(10);
  if (ret != 0) {
    PR_ERR("timer_task_init fails %d", ret);
    return;
  }
  // The flag passed to mqc_app_init is true only when pv is "2.2" and lpv is "3.2".
  ret = mqc_app_init(strcmp(gw->gw_if.pv, "2.2") == 0 && strcmp(gw->gw_if.lpv, "3.2") == 0);
  if (ret != 0) {
    PR_ERR("mqc_app_init error:%d %d", ret, 0);
    return;
  }
  if (gw->gw_if.sync) gw_start_timer(GW_TM_IF_SYNC, 1000);
  if (gw->gw_ai.time_z[0] != '\0') {
    ret = uni_set_time_zone(gw->gw_ai.time_z);
    if (ret != 0) PR_ERR("uni_set_time_zone error:%d zone:%s", ret, gw->gw_ai.time_z);
  }
  gw_load_sum_time_zone_tbl();
  gw_start_timer(GW_TM_RST_LOG, 10000);
  gw_start_timer(GW_TM_FW_CHECK, 15000);
  gw_start_timer(GW_TM_UG_CFG, 10000);
}

// The payload byte is the reset type; these two handlers differ only in the unregister flag.
void __gw_unregister_cb(MessageInfo* msg) { __gw_reset(1, TakeArg(msg)); }
void __gw_unactive_cb(MessageInfo* msg) { __gw_reset(0, TakeArg(msg)); }

// Uploads the SDK's log to the log prefix of the storage and tells the cloud
// where it went, with the request id the message carries.
void __gw_upload_log_cb(MessageInfo* msg) {
  std::string uuid;
  if (msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen > 0) {
    const char* data = static_cast<const char*>(msg->pMsgData);
    // The request id is taken up to the first zero or the end of the payload, whichever comes
    // first.
    uuid.assign(data, strnlen(data, msg->msgDataLen));
  }
  if (msg != nullptr) Free(msg->pMsgData);
  if (uuid.empty()) {
    PR_ERR("Param is null.");
    return;
  }
  CloudLogObject object;
  memset(&object, 0, sizeof(object));
  // If the upload fails, the cloud is not told and the request is dropped.
  if (cloud_upload_log_file(Plat_Path(kSdkLogFile).c_str(), &object) != 0) return;
  // The announced address is prefix "/" name: a prefix's own slashes at its end go.
  std::string prefix = object.path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  int ret = mqc_log_notify(uuid.c_str(), object.bucket, prefix.c_str(), object.name, "log");
  if (ret != 0) PR_ERR("mqc_log_notify error:%d", ret);
}
// The reason of the last reset, once per start, as soon as the cloud is
// reachable (looked at every 5 s); a refused upload is tried again after 5 s,
// then after pauses that double up to a minute, until it is taken.
void __gw_rst_log__cb(TmMsg*) {
  // Only network status 2 counts as reachable; any other status looks again after 5 s without
  // counting as a failure.
  if (get_gw_nw_status() != 2) {
    gw_start_timer(GW_TM_RST_LOG, 5000);
    return;
  }
  int ret = http_put_rst_log();
  if (ret != 0) {
    RetryLater(GW_TM_RST_LOG, &s_rst_log_failures, kRstLogFirstRetryMs, "http_put_rst_log err:", ret);
    return;
  }
  s_rst_log_failures = 0;
  PR_NOTICE("http_put_rst_log finish");
}

void __tmm_short_cb(TmMsg*) {
  GwCntl* gw = Gw();
  PR_NOTICE(gw->cfg_method == 1 ? "short timer timeout,set wifi mode as a lowpower mode after the device power on next"
                                : "short timer timeout,set wifi mode as a normal mode after the device power on next");
  // Writes the current work state so it holds at the next power-on; a write error is only logged.
  int ret = wd_gw_wsm_write(&gw->gw_wsm);
  if (ret != 0) PR_ERR("wd_gw_wsm_write error:%d", ret);
}

void __tmm_long_cb(TmMsg*) {
  GwCntl* gw = Gw();
  GwWorkState& w = gw->gw_wsm;
  // Any running smart or AP configuration is stopped first. For cfg_method 1 nothing more happens.
  if (w.nc_tp == GW_NC_SMART_CFG) gw_post(GW_MSG_SMT_CFG_STOP, nullptr, 0);
  if (w.nc_tp == GW_NC_AP_CFG) gw_post(GW_MSG_AP_CFG_STOP, nullptr, 0);
  if (gw->cfg_method == 1) {
    PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
    return;
  }
  PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
  GwWorkState stored;
  // Only a stored state of activated or later is written back, with configuration modes changed to
  // their result modes and md set to 0.
  if (wd_gw_wsm_read(&stored) == 0 && stored.stat >= GW_STAT_ACTIVATED) {
    if (w.nc_tp == GW_NC_SMART_CFG) w.nc_tp = GW_NC_SMART_RESULT;
    if (w.nc_tp == GW_NC_AP_CFG) w.nc_tp = GW_NC_AP_RESULT;
    w.stat = stored.stat;
    w.md = 0;
    wd_gw_wsm_write(&w);
  }
}

namespace {

// The station's reconnect, with the credentials as they were when it was
// decided.
struct Reconnect {
  // The credentials are copied so the message thread can change gw_wsm while the worker runs.
  char ssid[sizeof(GwWorkState::ssid)];
  char passwd[sizeof(GwWorkState::passwd)];
};
// Allows at most one reconnect at a time. It is set through exchange by the monitor and cleared by
// the worker or when Malloc fails.
std::atomic<bool> s_reconnecting{false};

// On a Wi-Fi door the station hooks rewrite the supplicant's settings,
// restart it and DHCP and wait for the address: seconds of work that must
// not hold up the message thread, which also delivers the data-point
// commands (a LAN unlock among them).
void ReconnectStation(void* arg) {
  auto* job = static_cast<Reconnect*>(arg);
  if (job->ssid[0] == '\0') PR_NOTICE("do't config wifi network");
  int ret = wf_station_reconnect(job->ssid, job->passwd);
  if (ret != 0) PR_ERR("wf_station_connect error:%d", ret);
  // The copied credentials are wiped before the job memory is freed.
  memset(job, 0, sizeof(*job));
  Free(job);
  PR_NOTICE("station reconnect finished");
  s_reconnecting = false;
}

}  // namespace

void __gw_connect_monitor__cb(TmMsg*) {
  static int disconnected = 0;
  int st = 0;
  get_wf_gw_nw_status(&st);
  // Status 3 or 5 counts as lost, and 4 or 6 counts as lost only while no LAN app is connected;
  // any other status clears the count.
  bool lost = st == 3 || st == 5 || ((st == 4 || st == 6) && !lan_has_app_connection());
  if (!lost) {
    disconnected = 0;
    return;
  }
  // The reconnect starts after 60 calls in a row that report the connection lost; the count then
  // restarts from zero.
  if (++disconnected < 60) return;
  disconnected = 0;
  PR_NOTICE("gw is long time(60s) disconnected to router/failed to connect mqtt,now go to reconnect!!");
  PR_NOTICE("netstat:%d", st);
  // exchange returns the previous value, so only a caller that finds it false goes on to start a
  // job.
  if (s_reconnecting.exchange(true)) {
    PR_NOTICE("station reconnect still running");
    return;
  }
  auto* job = static_cast<Reconnect*>(Malloc(sizeof(Reconnect)));
  if (job == nullptr) {
    s_reconnecting = false;
    return;
  }
  const GwWorkState& w = Gw()->gw_wsm;
  memcpy(job->ssid, w.ssid, sizeof(job->ssid));
  memcpy(job->passwd, w.passwd, sizeof(job->passwd));
  // The copies are terminated even when the stored fields fill the whole array.
  job->ssid[sizeof(job->ssid) - 1] = '\0';
  job->passwd[sizeof(job->passwd) - 1] = '\0';
  if (ov_work_queue_add(ReconnectStation, job) != 0) {
    // No work queue (it starts with the SDK): done here, as before.
    ReconnectStation(job);
  }
}

void __tmm_gw_if_sync_cb(TmMsg*) {
  // The sync runs only at network status 2 and otherwise looks again after 1 s without counting as
  // a failure.
  if (get_gw_nw_status() != 2) {
    gw_start_timer(GW_TM_IF_SYNC, 1000);
    return;
  }
  PR_NOTICE("gateway versions update -->>");
  GwCntl* gw = Gw();
  cJSON* list = cJSON_CreateArray();
  cJSON* self = cJSON_CreateObject();
  cJSON_AddNumberToObject(self, "type", 9);
  cJSON_AddStringToObject(self, "protocolVer", gw->gw_if.pv);
  cJSON_AddStringToObject(self, "baselineVer", gw->gw_if.bv);
  cJSON_AddStringToObject(self, "softVer", gw->gw_if.swv);
  cJSON_AddStringToObject(self, "cadVer", gw->gw_if.cadv);
  cJSON_AddStringToObject(self, "cdVer", gw->gw_if.cdv);
  cJSON_AddItemToArray(list, self);
  for (uint8_t i = 0; i < gw->gw_if.attr_num && i < GW_ATTR_MAX; ++i) {
    cJSON* attr = cJSON_CreateObject();
    cJSON_AddNumberToObject(attr, "type", gw->gw_if.attr[i].tp);
    cJSON_AddStringToObject(attr, "softVer", gw->gw_if.attr[i].ver);
    cJSON_AddItemToArray(list, attr);
  }
  char* text = cJSON_PrintUnformatted(list);
  cJSON_Delete(list);
  cJSON* body = cJSON_CreateObject();
  // versions goes as a JSON text, with "[]" if printing failed. The answer is not read, only the
  // result code.
  cJSON_AddStringToObject(body, "versions", text != nullptr ? text : "[]");
  cJSON_free(text);
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.versions.update", "4.1", body, &result);
  cJSON_Delete(body);
  cJSON_Delete(result);
  if (ret != 0) {
    RetryLater(GW_TM_IF_SYNC, &s_if_sync_failures, kIfSyncFirstRetryMs, "http_gw_update_version_v41 error:", ret);
    return;
  }
  s_if_sync_failures = 0;
  // A new firmware may bring new skills.
  ret = orvi_ipc_upload_skills();
  if (ret != 0) PR_ERR("orvi_ipc_upload_skills error:%d", ret);
  // The sync flag is cleared and persisted only after the cloud accepted the versions.
  gw->gw_if.sync = 0;
  wd_gw_desc_if_write(&gw->gw_if);
  PR_NOTICE("gateway versions update <<--");
}

void __tmm_dev_delete(TmMsg*) {
  GwCntl* gw = Gw();
  PR_DEBUG("dev delete -->>");
  LockMutex(gw->dev_lock);
  // Walks the list by the address of each link, so removing a record, including the head, needs no
  // previous pointer. All records marked deleted are freed under the device lock.
  GwDevice** link = &gw->dev_list;
  while (*link != nullptr) {
    GwDevice* dev = *link;
    if (dev->deleted) {
      *link = dev->next;
      gw_free_dps(dev->dps, dev->dp_num);
      Free(dev);
    } else {
      link = &dev->next;
    }
  }
  UnlockMutex(gw->dev_lock);
  PR_DEBUG("dev delete <<--");
}

namespace {

// "rw" gives 0, "ro" gives 2, and any other text gives 1.
int ModeOf(const char* text) {
  if (strcmp(text, "rw") == 0) return 0;
  if (strcmp(text, "ro") == 0) return 2;
  return 1;
}

int ParseDp(const cJSON* obj, DpDesc* dp) {
  // Flow-control fields start at their defaults, and everything else starts at zero.
  memset(dp, 0, sizeof(*dp));
  dp->fc_period = DP_FLOW_PERIOD_DEFAULT;
  dp->fc_limit = DP_FLOW_LIMIT_DEFAULT;
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(obj, "id");
  double id_value;
  if (cJSON_IsNumber(id)) {
    id_value = id->valuedouble;
  } else if (cJSON_IsString(id)) {
    char* end = nullptr;
    id_value = strtod(id->valuestring, &end);
    // The id may be a number or a number in text. "12" gives 12, while "12a" or "" are refused.
    if (end == id->valuestring || *end != '\0') return OPRT_COM_ERROR;
  } else {
    PR_ERR("get id null");
    return HTTPC_ERR_FIELD;
  }
  // Only whole numbers from 0 to 255 pass; 3.5, 256 and -1 are refused.
  if (!std::isfinite(id_value) || id_value < 0 || id_value > 255 || std::floor(id_value) != id_value) {
    PR_ERR("dp id out of range");
    return OPRT_COM_ERROR;
  }
  dp->id = static_cast<uint8_t>(id_value);
  const cJSON* mode = cJSON_GetObjectItemCaseSensitive(obj, "mode");
  if (!cJSON_IsString(mode)) {
    PR_ERR("get mode null");
    return HTTPC_ERR_FIELD;
  }
  dp->mode = static_cast<uint8_t>(ModeOf(mode->valuestring));
  dp->passive = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, "passive")) ? 1 : 0;
  const cJSON* trigger = cJSON_GetObjectItemCaseSensitive(obj, "trigger");
  // The trigger is 1 for any string other than "pulse"; when it is absent or "pulse" it is 0.
  dp->trigger = cJSON_IsString(trigger) && strcmp(trigger->valuestring, "pulse") != 0 ? 1 : 0;
  const cJSON* stat = cJSON_GetObjectItemCaseSensitive(obj, "stat");
  // stat is 0 when absent, 2 for "total" and 1 for any other string.
  dp->stat = cJSON_IsString(stat) ? (strcmp(stat->valuestring, "total") == 0 ? 2 : 1) : 0;
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(obj, "type");
  if (!cJSON_IsString(type)) {
    PR_ERR("get type null");
    return HTTPC_ERR_FIELD;
  }
  // "obj" gives kind 0, "raw" 1 and any other type 2. Only kind 0 goes on to read a property.
  dp->kind = strcmp(type->valuestring, "obj") == 0 ? 0 : strcmp(type->valuestring, "raw") == 0 ? 1 : 2;
  if (dp->kind != 0) return 0;
  const cJSON* prop = cJSON_GetObjectItemCaseSensitive(obj, "property");
  if (!cJSON_IsObject(prop)) {
    PR_ERR("get property null");
    return HTTPC_ERR_FIELD;
  }
  const cJSON* ptype = cJSON_GetObjectItemCaseSensitive(prop, "type");
  if (!cJSON_IsString(ptype)) {
    PR_ERR("get type null");
    return HTTPC_ERR_FIELD;
  }
  const char* t = ptype->valuestring;
  // An optional number that is absent leaves the field unchanged. A present value must fit int32_t
  // and is truncated toward zero by the cast.
  auto number = [&](const char* name, int32_t* out, bool required) -> int {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(prop, name);
    if (item == nullptr && !required) return 0;
    if (!cJSON_IsNumber(item)) {
      PR_ERR("get %s null", name);
      return HTTPC_ERR_FIELD;
    }
    if (item->valuedouble < -2147483648.0 || item->valuedouble > 2147483647.0) return OPRT_COM_ERROR;
    *out = static_cast<int32_t>(item->valuedouble);
    return 0;
  };
  if (strcmp(t, "bool") == 0) {
    dp->type = DP_PROP_BOOL;
  } else if (strcmp(t, "value") == 0) {
    dp->type = DP_PROP_VALUE;
    int ret = number("min", &dp->min, true);
    if (ret == 0) ret = number("max", &dp->max, true);
    if (ret == 0) ret = number("scale", &dp->scale, false);
    if (ret != 0) return ret;
  } else if (strcmp(t, "string") == 0 || strcmp(t, "bitmap") == 0) {
    dp->type = strcmp(t, "string") == 0 ? DP_PROP_STR : DP_PROP_BITMAP;
    int ret = number("maxlen", &dp->max_len, true);
    if (ret != 0) {
      PR_ERR("get maxlen null");
      return ret;
    }
    // The maximum length must lie between 0 and DP_TEXT_MAX inclusive.
    if (dp->max_len < 0 || dp->max_len > DP_TEXT_MAX) return OPRT_COM_ERROR;
  } else if (strcmp(t, "enum") == 0) {
    dp->type = DP_PROP_ENUM;
    const cJSON* range = cJSON_GetObjectItemCaseSensitive(prop, "range");
    if (!cJSON_IsArray(range)) {
      PR_ERR("get range null");
      return HTTPC_ERR_FIELD;
    }
    int size = cJSON_GetArraySize(range);
    if (size <= 0 || size > 255) {
      PR_ERR("get array size error");
      return HTTPC_ERR_FIELD;
    }
    dp->range = static_cast<char**>(Malloc(sizeof(char*) * static_cast<size_t>(size)));
    if (dp->range == nullptr) return OPRT_MALLOC_FAILED;
    memset(dp->range, 0, sizeof(char*) * static_cast<size_t>(size));
    // range_cnt is set and the entries zeroed before filling, so after a failure partway
    // gw_free_dps sees the filled entries and nulls for the rest.
    dp->range_cnt = static_cast<uint32_t>(size);
    int i = 0;
    const cJSON* text;
    cJSON_ArrayForEach(text, range) {
      if (!cJSON_IsString(text)) {
        PR_ERR("get array null");
        return HTTPC_ERR_FIELD;
      }
      if (strlen(text->valuestring) > DP_TEXT_MAX) return OPRT_COM_ERROR;
      dp->range[i] = uni_strdup(text->valuestring);
      if (dp->range[i] == nullptr) return OPRT_MALLOC_FAILED;
      ++i;
    }
  } else {
    // Any other property type is refused with -920.
    return -920;
  }
  return 0;
}

}  // namespace

// Frees each entry's range texts, range array and current text, then the array itself; a null
// array does nothing.
void gw_free_dps(DpDesc* dps, uint8_t count) {
  if (dps == nullptr) return;
  for (uint8_t i = 0; i < count; ++i) {
    for (uint32_t r = 0; r < dps[i].range_cnt; ++r) Free(dps[i].range != nullptr ? dps[i].range[r] : nullptr);
    Free(dps[i].range);
    Free(dps[i].cur_str);
  }
  Free(dps);
}

// The schema must be a JSON array of objects, parsed all or nothing. An empty array succeeds with
// a null array and a count of 0.
int gw_parse_schema(const char* schema, DpDesc** dps, uint8_t* count) {
  if (schema == nullptr || dps == nullptr || count == nullptr) return OPRT_INVALID_PARM;
  cJSON* root = cJSON_Parse(schema);
  if (!cJSON_IsArray(root)) {
    PR_ERR("cjson is NULL %s", "<schema>");
    cJSON_Delete(root);
    return HTTPC_ERR_JSON;
  }
  int n = cJSON_GetArraySize(root);
  if (n > DP_SCHEMA_MAX) {
    PR_ERR("dp num parse invalid %d", n);
    cJSON_Delete(root);
    return -929;
  }
  DpDesc* out = n > 0 ? static_cast<DpDesc*>(Malloc(sizeof(DpDesc) * static_cast<size_t>(n))) : nullptr;
  if (n > 0 && out == nullptr) {
    cJSON_Delete(root);
    return OPRT_MALLOC_FAILED;
  }
  if (out != nullptr) memset(out, 0, sizeof(DpDesc) * static_cast<size_t>(n));
  int i = 0, ret = 0;
  const cJSON* obj;
  cJSON_ArrayForEach(obj, root) {
    // i is raised before the break, so the cleanup below frees the failing entry as well as the
    // ones parsed before it.
    ret = cJSON_IsObject(obj) ? ParseDp(obj, &out[i]) : HTTPC_ERR_JSON;
    ++i;
    if (ret != 0) break;
  }
  cJSON_Delete(root);
  if (ret != 0) {
    gw_free_dps(out, static_cast<uint8_t>(i));
    return ret;
  }
  *dps = out;
  *count = static_cast<uint8_t>(n);
  return 0;
}

int gw_load_sum_time_zone_tbl(void) {
  const char* text = Gw()->gw_ai.s_time_z;
  // s_time_z is expected to hold an array of [start, end] number pairs. A text that is not an
  // array clears the summer-time table.
  cJSON* root = cJSON_Parse(text);
  if (!cJSON_IsArray(root)) {
    PR_ERR("cJSON_Parse err:%s", MaskSecrets(text).c_str());
    cJSON_Delete(root);
    uni_set_summer_time_table(nullptr, 0);
    return HTTPC_ERR_JSON;
  }
  SumTimeRange ranges[6];
  uint32_t count = 0;
  const cJSON* pair;
  cJSON_ArrayForEach(pair, root) {
    const cJSON* start = cJSON_GetArrayItem(pair, 0);
    const cJSON* end = cJSON_GetArrayItem(pair, 1);
    // At most 6 ranges are kept. Later pairs, non-numeric pairs and pairs with a negative start,
    // an end above the uint32 range or a start after the end are skipped rather than refused.
    if (count >= 6 || !cJSON_IsArray(pair) || !cJSON_IsNumber(start) || !cJSON_IsNumber(end) ||
        start->valuedouble < 0 || end->valuedouble > 4294967295.0 || start->valuedouble > end->valuedouble) {
      continue;
    }
    ranges[count].start = static_cast<uint32_t>(start->valuedouble);
    ranges[count].end = static_cast<uint32_t>(end->valuedouble);
    ++count;
  }
  PR_DEBUG("count:%d", cJSON_GetArraySize(root));
  cJSON_Delete(root);
  return uni_set_summer_time_table(ranges, count);
}

int gw_get_skill_p2p_id(char* out, size_t size) {
  if (out == nullptr || size == 0) return OPRT_INVALID_PARM;
  uint8_t* value = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(GW_SKILL_P2P_ID_KEY, &value, &len);
  if (ret != 0) return ret;
  // The stored text must leave room for its terminator. If it is too long, out is left untouched
  // and an error is returned.
  bool fits = len < size;
  if (fits) {
    memcpy(out, value, len);
    out[len] = '\0';
  }
  kvs_free_data(value);
  return fits ? 0 : OPRT_COM_ERROR;
}

GwDevice* gw_find_device(const char* id) {
  GwCntl* gw = Gw();
  for (GwDevice* dev = gw->dev_list; dev != nullptr; dev = dev->next) {
    // Records marked deleted are skipped, so an id that is being removed counts as absent.
    if (!dev->deleted && strcmp(dev->id, id) == 0) return dev;
  }
  return nullptr;
}

namespace {

// A record marked deleted and waiting for the delete timer.
GwDevice* FindDeleted(const char* id) {
  for (GwDevice* dev = Gw()->dev_list; dev != nullptr; dev = dev->next) {
    if (dev->deleted && strcmp(dev->id, id) == 0) return dev;
  }
  return nullptr;
}

// Takes a record out of the list and frees it; the caller holds the device lock.
void DropDevice(GwDevice* gone) {
  for (GwDevice** link = &Gw()->dev_list; *link != nullptr; link = &(*link)->next) {
    if (*link == gone) {
      *link = gone->next;
      gw_free_dps(gone->dps, gone->dp_num);
      Free(gone);
      return;
    }
  }
}

}  // namespace

// If the id is already bound and attached, dev is freed and 0 is returned. If the schema fails to
// parse, dev is not linked and stays with the caller.
int __gw_lc_bind_device(GwDevice* dev, const char* schema) {
  if (dev == nullptr || schema == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  GwCntl* gw = Gw();
  LockMutex(gw->dev_lock);
  GwDevice* known = gw_find_device(dev->id);
  if (known != nullptr && known->bind && known->attach) {
    PR_NOTICE("dev %s already bind and attach.Skip", dev->id);
    UnlockMutex(gw->dev_lock);
    Free(dev);
    return 0;
  }
  PR_DEBUG("dev %s bind schema %s", dev->id, dev->s_id);
  int ret = gw_parse_schema(schema, &dev->dps, &dev->dp_num);
  if (ret != 0) {
    UnlockMutex(gw->dev_lock);
    return ret;
  }
  dev->bind = 1;
  dev->attach = 1;
  // The table holds one record per id: an earlier record without its data
  // points (or not bound) gives way to this one and is not counted again.
  if (known != nullptr) {
    DropDevice(known);
  } else {
    ++gw->dev_num;
  }
  dev->next = gw->dev_list;
  gw->dev_list = dev;
  PR_NOTICE("Bind Dev Attach Success %s %d", dev->id, dev->dp_num);
  UnlockMutex(gw->dev_lock);
  return 0;
}

int gw_lc_bind_device_pk(GwDevice* dev, int attach) {
  if (dev == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  if (attach) {
    char* schema = nullptr;
    // The attach path binds with the schema stored under the device's schema id, and the schema
    // text is freed after the bind.
    if (wd_dev_schema_read(dev->s_id, &schema) != 0) {
      PR_ERR("dev %s read schema fails", dev->id);
      return WS_DB_ERR_READ;
    }
    int ret = __gw_lc_bind_device(dev, schema);
    Free(schema);
    return ret;
  }
  GwCntl* gw = Gw();
  LockMutex(gw->dev_lock);
  // Without attach the record is linked without data points. A duplicate id frees dev and still
  // returns 0.
  if (gw_find_device(dev->id) != nullptr) {
    PR_NOTICE("dev %s Already In List. Return", dev->id);
    UnlockMutex(gw->dev_lock);
    Free(dev);
    return 0;
  }
  dev->next = gw->dev_list;
  gw->dev_list = dev;
  ++gw->dev_num;
  PR_NOTICE("Bind Dev No Attach Success %s %d", dev->id, 0);
  UnlockMutex(gw->dev_lock);
  return 0;
}

int gw_lc_unbind_device(const char* id) {
  if (id == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  GwCntl* gw = Gw();
  PR_NOTICE("unbind dev:%s", id);
  LockMutex(gw->dev_lock);
  GwDevice* dev = gw_find_device(id);
  if (dev == nullptr) {
    if (FindDeleted(id) != nullptr) {
      PR_NOTICE("device is already unbinded");
    } else {
      PR_NOTICE("not find. curr dev num:%u", gw->dev_num);
    }
    UnlockMutex(gw->dev_lock);
    return 0;
  }
  // The record stays in the list marked deleted and is counted out at once. The delete timer frees
  // it 2 s later, and a second unbind of the same id returns 0.
  dev->deleted = 1;
  if (gw->dev_num > 0) --gw->dev_num;
  UnlockMutex(gw->dev_lock);
  gw_start_timer(GW_TM_DEV_DELETE, 2000);
  PR_NOTICE("unbind ok.curr dev num:%u", gw->dev_num);
  return 0;
}

int __gw_single_dev_bind(void) {
  GwCntl* gw = Gw();
  const GwDescInfo& di = gw->gw_if;
  GwDevice* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
  if (dev == nullptr) return OPRT_MALLOC_FAILED;
  memset(dev, 0, sizeof(*dev));
  CopyText(dev->id, sizeof(dev->id), di.id, strlen(di.id));
  CopyText(dev->sw_ver, sizeof(dev->sw_ver), di.dev_swv, strlen(di.dev_swv));
  CopyText(dev->s_id, sizeof(dev->s_id), di.s_id, strlen(di.s_id));
  CopyText(dev->pk, sizeof(dev->pk), di.pk, strlen(di.pk));
  dev->tp = di.tp;
  dev->bind = 1;
  // The device is attached with its schema unless the state is REGISTERED. On failure the record
  // is freed here.
  int ret = gw_lc_bind_device_pk(dev, gw->gw_wsm.stat != GW_STAT_REGISTERED);
  if (ret != 0) Free(dev);
  return ret;
}

int __nw_cfg_fin_cb(int method, const char* ssid, const char* passwd, const char* token) {
  PR_NOTICE("Sniffer Finish %d  ssid:%s passwd:%s", method, ssid != nullptr ? ssid : "",
            passwd != nullptr && passwd[0] != '\0' ? "***" : "");
  gw_post(GW_MSG_SMT_CFG_STOP, nullptr, 0);
  // Method 2 is recorded as the first-app method and every other method as a smart-config result.
  int ret = NcFinish(method == 2 ? GW_NC_FIRST_APP : GW_NC_SMART_RESULT, ssid, passwd, token);
  if (ret != 0) PR_ERR("__gw_nw_cfg_fin_proc error:%d", ret);
  return ret;
}
