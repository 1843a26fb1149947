// The IoT core's flat interface: data-point composition and reports, the
// gateway identity and state, log settings.
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_middleware/tls/orvi_tls.h"

#include <mbedtls/x509_crt.h>

namespace {

const DpDesc* FindDesc(const GwDevice* dev, uint8_t id) {
  for (uint8_t i = 0; i < dev->dp_num; ++i) {
    if (dev->dps[i].id == id) return &dev->dps[i];
  }
  return nullptr;
}

const char kNoSubdevices[] = "ENABLE_SUBDEVICE is not enabled when build";

int NoSubdevices() {
  PR_ERR("%s", kNoSubdevices);
  return -1;
}

// The caller's body text as a JSON object, or null (logged) when it is not one.
cJSON* ParseBody(const char* body) {
  cJSON* obj = body != nullptr ? cJSON_Parse(body) : nullptr;
  if (!cJSON_IsObject(obj)) {
    PR_ERR("body is not a JSON object");
    cJSON_Delete(obj);
    return nullptr;
  }
  return obj;
}

char* Take(cJSON* obj) {
  char* printed = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  char* out = printed != nullptr ? uni_strdup(printed) : nullptr;
  cJSON_free(printed);
  return out;
}

}  // namespace

// Values are checked and added one at a time under the device lock, each keyed by its decimal dpid
// text. For example dpid 101, type bool, number 1, time stamp 1700 gives out {"101":true} and time
// text {"101":1700}. The first failing value ends the loop, and its code is returned.
int __dp_data_composition(const char* dev_id, const DpReportObj* dps, uint32_t cnt, char** out, char** time_out) {
  if (dps == nullptr || cnt == 0 || out == nullptr) {
    PR_ERR("input is invalid");
    return -2;
  }
  *out = nullptr;
  if (time_out != nullptr) *time_out = nullptr;
  // A null dev_id stands for the gateway's own id. It is copied into a std::string so the lookup
  // below uses a fixed copy.
  std::string id = dev_id != nullptr ? dev_id : gw_cntl_get_dev_id();
  cJSON* obj = cJSON_CreateObject();
  cJSON* times = cJSON_CreateObject();
  // If either object could not be made, both are deleted, so a failure here leaves nothing
  // allocated.
  if (obj == nullptr || times == nullptr) {
    cJSON_Delete(obj);
    cJSON_Delete(times);
    PR_ERR("malloc fail %d", -3);
    return -3;
  }
  int ret = 0;
  {
    // When no lock exists, the device table is read without one.
    MutexHandle lock = get_gw_cntl()->dev_lock;
    if (lock != nullptr) LockMutex(lock);
    GwDevice* dev = gw_find_device(id.c_str());
    for (uint32_t i = 0; i < cnt && ret == 0; ++i) {
      const DpReportObj& v = dps[i];
      const DpDesc* dp = dev != nullptr ? FindDesc(dev, v.dpid) : nullptr;
      std::string key = std::to_string(v.dpid);
      if (dp == nullptr) {
        PR_ERR("devid:%s dparr[%u]:%d not find", id.c_str(), i, v.dpid);
        ret = -944;
      } else if (v.type > DP_PROP_BITMAP) {
        PR_ERR("dparr[%u] type invalid %d", i, v.type);
        ret = -1;
      } else if (dp->kind != 0 || dp->type != v.type) {
        PR_ERR("dparr[%u] type not match.%d %d", i, v.type, dp->type);
        ret = -945;
      } else if (v.type == DP_PROP_ENUM &&
                 (v.value.number < 0 || static_cast<uint32_t>(v.value.number) >= dp->range_cnt)) {
        PR_ERR("dparr[%u] enum value not match.%d %u", i, v.value.number, dp->range_cnt);
        ret = -903;
      } else if (v.type == DP_PROP_BOOL && v.value.number != 0 && v.value.number != 1) {
        PR_ERR("dparr[%u] bool value %d is neither 0 nor 1", i, v.value.number);
        ret = -1;
      } else if (v.type == DP_PROP_STR && v.value.text == nullptr) {
        PR_ERR("dparr[%u] string value is null", i);
        ret = -2;
      } else {
        cJSON* value = nullptr;
        switch (v.type) {
          case DP_PROP_BOOL:
            value = cJSON_CreateBool(v.value.number == 1);
            break;
          case DP_PROP_VALUE:
            value = cJSON_CreateNumber(v.value.number);
            break;
          case DP_PROP_BITMAP:
            // The bitmap is reinterpreted as unsigned, so a number of -1 is sent as 4294967295.
            value = cJSON_CreateNumber(static_cast<uint32_t>(v.value.number));
            break;
          case DP_PROP_STR:
            value = cJSON_CreateString(v.value.text);
            break;
          default:
            // Bool, value, bitmap and string are handled above and types over bitmap were refused,
            // so only enum reaches here; it sends the range label text.
            value = cJSON_CreateString(dp->range[v.value.number]);
            break;
        }
        cJSON_AddItemToObject(obj, key.c_str(), value);
        // A time stamp of 0 means none, so that value gets no member in the time object.
        if (v.time_stamp != 0) cJSON_AddNumberToObject(times, key.c_str(), v.time_stamp);
      }
    }
    if (lock != nullptr) UnlockMutex(lock);
  }
  if (ret != 0) {
    cJSON_Delete(obj);
    cJSON_Delete(times);
    return ret;
  }
  *out = Take(obj);
  PR_DEBUG("dp compo:%s", *out != nullptr ? *out : "");
  // The time text is produced only when at least one value had a stamp; otherwise *time_out stays
  // null.
  if (time_out != nullptr && times->child != nullptr) {
    *time_out = Take(times);
    PR_DEBUG("dp time:%s", *time_out != nullptr ? *time_out : "");
  } else {
    cJSON_Delete(times);
  }
  // If the main text could not be produced, any time text is released too, so the caller receives
  // nothing on -3.
  if (*out == nullptr) {
    PR_ERR("malloc fail %d", -3);
    if (time_out != nullptr) {
      Free(*time_out);
      *time_out = nullptr;
    }
    return -3;
  }
  return 0;
}

// The composed text is freed after the async call returns, whatever the call's result.
int dev_report_dp_json_async(const char* dev_id, const DpReportObj* dps, uint32_t cnt, uint32_t force) {
  char* text = nullptr;
  int ret = __dp_data_composition(dev_id, dps, cnt, &text, nullptr);
  if (ret != 0) {
    PR_ERR("dp composition fail.ret:%d", ret);
    return ret;
  }
  ret = sf_obj_dp_report_async(dev_id, text, static_cast<int>(force));
  if (ret != 0) PR_ERR("dp report async fail.ret:%d", ret);
  Free(text);
  return ret;
}

int dev_report_dp_stat_sync(const char* dev_id, const DpReportObj* dps, uint32_t cnt, uint32_t timeout, int flag) {
  char* text = nullptr;
  char* time_text = nullptr;
  int ret = __dp_data_composition(dev_id, dps, cnt, &text, &time_text);
  if (ret != 0) {
    PR_ERR("dp composition fail.ret:%d", ret);
    return ret;
  }
  // The time text is null when no value carried a stamp.
  ret = sf_stat_dp_report_sync(dev_id, text, time_text, timeout, flag);
  Free(text);
  Free(time_text);
  return ret;
}

// The last argument is passed as 0, the same as in the variant with a time text below.
int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout) {
  return sf_raw_dp_report_sync(dev_id, dpid, data, len, timeout, 0);
}

int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                     uint32_t timeout, const char* time_text) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout, 0, time_text);
}

// The lock covers only the device lookup and the descriptor search; the pointer found is returned
// after unlocking.
const DpDesc* orvi_iot_get_dp_prop(const char* dev_id, uint8_t dpid) {
  std::string id = dev_id != nullptr ? dev_id : gw_cntl_get_dev_id();
  MutexHandle lock = get_gw_cntl()->dev_lock;
  if (lock != nullptr) LockMutex(lock);
  GwDevice* dev = gw_find_device(id.c_str());
  const DpDesc* dp = dev != nullptr ? FindDesc(dev, dpid) : nullptr;
  if (lock != nullptr) UnlockMutex(lock);
  return dp;
}

int orvi_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, int type) {
  // tp_chg_get turns the caller's type into the code sent. A negative code or a percent over 100
  // is refused with -2 before anything is reported.
  int code = tp_chg_get(type);
  if (percent > 100 || code < 0) return -2;
  return mqc_upgd_progress_rept_v41(percent, static_cast<uint8_t>(code), dev_id);
}

int send_gw_dev_cmd(int source, const char* cmd) {
  // A null command is parsed as an empty text, which fails and gives SF_ERR_JSON.
  cJSON* data = cJSON_Parse(cmd != nullptr ? cmd : "");
  if (data == nullptr) return SF_ERR_JSON;
  SfDevCmd msg{static_cast<uint32_t>(source), data};
  int ret = send_gw_dev_cmd(&msg);
  // The parsed data goes with the message only when sending succeeds; on failure it is deleted
  // here.
  if (ret != 0) cJSON_Delete(data);
  return ret;
}

const char* orvi_iot_get_gw_id(void) { return gw_cntl_get_dev_id(); }
uint8_t orvi_iot_get_gw_wsm_stat(void) { return gw_cntl_get_active_stat(); }
int orvi_iot_set_log_level(int level) { return uni_log_set_level(level); }

int orvi_iot_set_log_usr_output(LogOutputFn output) {
  if (output == nullptr) return -2;
  return uni_log_add_output("usr_output", output);
}
// Any nonzero on turns millisecond stamps on (1).
int orvi_iot_set_log_ms_stamp(uint32_t on) { return uni_log_set_ms_stamp(on != 0 ? 1 : 0); }

int orvi_iot_httpc_common_post(const char* api, const char* ver, const char* dev_id, const char* body,
                               const char* other, cJSON** result) {
  // The body text itself is checked by ParseBody, which refuses null and non-object texts with -2.
  if (api == nullptr || result == nullptr) return -2;
  cJSON* obj = ParseBody(body);
  if (obj == nullptr) return -2;
  // Certificate loading is turned on in the TLS layer before each post.
  orvi_tls_set_load_cert(1);
  int ret = httpc_common_post_as(api, ver, dev_id, obj, other, result);
  // The post adds "t" to the body but leaves it with the caller, so the object is deleted here
  // after the call.
  cJSON_Delete(obj);
  return ret;
}

int orvi_iot_httpc_common_post_simple(const char* api, const char* ver, const char* dev_id, const char* body,
                                      uint32_t buf_size, const char* other, cJSON** result) {
  // A buf_size of 0 means no limit. Otherwise the text plus its terminating zero must fit: with
  // buf_size 8, a body of 8 characters is refused.
  if (body != nullptr && buf_size != 0 && strlen(body) >= buf_size) {
    PR_ERR("body of %zu characters does not fit %u", strlen(body), buf_size);
    return -2;
  }
  return orvi_iot_httpc_common_post(api, ver, dev_id, body, other, result);
}

int orvi_iot_kv_write(const char* key, const uint8_t* value, uint32_t len) {
  // Only null pointers are refused here; the length goes unchecked to the store.
  if (key == nullptr || value == nullptr) return -2;
  return kvs_write(key, value, len);
}
int orvi_iot_kv_read(const char* key, uint8_t** value, uint32_t* len) {
  // The value read is released with orvi_iot_kv_free.
  if (key == nullptr || value == nullptr || len == nullptr) return -2;
  return kvs_read(key, value, len);
}
int orvi_iot_kv_free(uint8_t* value) { return kvs_free_data(value); }
int orvi_iot_serialize(const WsDbField* fields, uint32_t count, char** out, uint32_t* out_len) {
  return __ov_serialize(fields, count, out, out_len);
}
int orvi_iot_deserialize(const char* text, const WsDbField* fields, uint32_t count) {
  return __ov_deserialize(text, fields, count);
}

int iot_wf_gw_unactive_custom_mode(int mode) {
  PR_NOTICE("gw unactive with specific mode:%d", mode);
  // Mode 2 maps to start_mode 0 and mode 3 to start_mode 1. The start mode is set before
  // gw_unactive so that the next start uses it.
  if (mode != 2 && mode != 3) {
    PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
    return -1;
  }
  get_gw_cntl()->start_mode = mode == 2 ? 0 : 1;
  return gw_unactive(0);
}

int orvi_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  return gw_wifi_user_cfg(ssid, passwd, token);
}

int orvi_iot_x509_crt_parse(mbedtls_x509_crt* chain, const uint8_t* buf, size_t len) {
  // A null chain or buffer, or a zero length, is refused with -2 before the library is called.
  if (chain == nullptr || buf == nullptr || len == 0) return -2;
  return mbedtls_x509_crt_parse(chain, buf, len);
}

// Each sub-device entry ignores its arguments, logs the build message and returns -1.
int orvi_iot_upgrade_dev_notify(const char*, const char*, int) { return NoSubdevices(); }
int orvi_iot_gw_bind_dev_attr(const char*, const char*, const char*, int) { return NoSubdevices(); }
int orvi_iot_gw_subdevice_update_versions(const char*, const char*) { return NoSubdevices(); }
int orvi_iot_gw_unbind_dev(const char*) { return NoSubdevices(); }
int orvi_iot_dev_online_stat_update(const char*, int) { return NoSubdevices(); }
int orvi_iot_sys_mag_hb_init(void (*)(const char*)) { return NoSubdevices(); }
int orvi_iot_set_dev_hb_timeout_cfg(const char*, uint32_t) { return NoSubdevices(); }
int orvi_iot_fresh_dev_hb(const char*) { return NoSubdevices(); }
// The lookups log the same message and return null.
GwDevice* orvi_iot_get_dev_if(const char*) {
  NoSubdevices();
  return nullptr;
}
GwDevice* orvi_iot_dev_traversal(void**) {
  NoSubdevices();
  return nullptr;
}
