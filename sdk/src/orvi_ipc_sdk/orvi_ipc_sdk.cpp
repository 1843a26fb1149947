// The camera layer's public interface: start-up, time, identity, data points,
// notifications and upgrade progress.
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"
#include "orvi_iot_sdk/iot_init/iot_version.h"
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/notification/ipc_notification.h"
#include "platform/Paths.h"

namespace {

// Holds the device's start record; init zeroes it and then copies the caller's record over it, and
// start_sdk and the network-status forwarder read their callbacks and identity texts from it
// later, so init must run first.
IpcInitInfo s_info;
std::mutex s_notify_lock;  // uploads and reports of all notifications

// Throttle of event-0 and motion notifications: refused within 59 s either
// side of the last successful one. No time is kept before the first success.
struct Throttle {
  // has_last stays false until the first notification succeeds, so the first one is never refused.
  bool has_last = false;
  uint32_t last = 0;
  // Counts refusals since the last "too_fast" log entry, not since the last success.
  int refused = 0;
};
// The two throttles are separate: a motion notification does not hold back an event-0 generic
// notification, and the reverse holds too.
Throttle s_motion_throttle;
Throttle s_generic_throttle;

// The last reported upgrade percent and its millisecond time; the progress report uses them to
// drop reports that come too close together.
bool s_progress_has_last = false;
uint32_t s_progress_last = 0;
uint64_t s_progress_time_ms = 0;

// Indexed by the event number; the callers check the range before indexing, and
// orvi_ipc_notify_generic sends the entry as the message's command text.
const char kEventNames[ORVI_NOTIFY_EVENT_COUNT][32] = {
    "ipc_motion",      "ipc_doorbell",  "ipc_dev_link",  "ipc_passby",          "ipc_linger",   "ipc_leave_msg",
    "ipc_connected",   "ipc_unconnected", "ipc_refuse",  "ipc_human",           "ipc_cat",      "ipc_car",
    "ipc_baby_cry",    "ipc_bang",      "ipc_face",      "ipc_antibreak",       "",             "ipc_io_alarm",
    "ipc_low_battery", "ipc_doorbell_to_154", "cover",   "ipc_full_battery",    "ipc_io_alarm_2"};
// Indexed by a notification file type; the callers bound the index by 0 and ORVI_NOTIFY_PFM, and
// each entry is the upload suffix.
const char* const kFileTypes[] = {"media", "jpeg", "png", "pfm"};

// The data points that the doorbell, motion and generic messages are reported as, with a
// five-second report timeout.
#define DP_DOORBELL_NOTIFY 154
#define DP_MOTION_NOTIFY 115
#define DP_GENERIC_NOTIFY 185
#define NOTIFY_TIMEOUT_S 5

// Log-sequence steps of the notifications ("notify", shared with the
// notification uploads): image size, time of a doorbell press, time of a
// generic notification; a failure's tag is a text entry of step 0.
constexpr uint8_t kStepImageSize = 11;
constexpr uint8_t kStepDoorbellTime = 14;
constexpr uint8_t kStepGenericTime = 22;
constexpr uint8_t kStepErrorTag = 0;

// Each call asks for the shared "notify" sequence, which is created on the first call only; null
// when it cannot be had, and then the callers skip logging.
LogSeq* NotifySeq() {
  LogSeq* seq = nullptr;
  return notify_log_seq_init(&seq) == 0 ? seq : nullptr;
}

void NotifyEntry(const LogSeqEntry& entry) {
  if (LogSeq* seq = NotifySeq()) insert_log_seq(seq, &entry);
}

// A failure's tag goes to the online log with the steps before it; the
// sequence then records afresh.
void NotifyErr(const char* tag) {
  PR_ERR("notify error tag:%s", tag);
  LogSeq* seq = NotifySeq();
  if (seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry_text(kStepErrorTag, tag);
  insert_error_log_seq(seq, &entry);
  clear_log_seq(seq);
}

// Unsigned wrap makes this one range test: with last 1000, now 1030 gives 89 and is refused; 1060
// gives 119 and passes; 941 gives 0 and is refused; 940 wraps to the maximum and passes. Every
// fifth refusal logs "too_fast".
bool Throttled(Throttle* t, uint32_t now) {
  if (!t->has_last || now - t->last + 59 >= 119) return false;
  if (++t->refused >= 5) {
    NotifyErr("too_fast");
    t->refused = 0;
  }
  return true;
}

// Converts to the SDK's calendar form: struct tm counts months from 0 and years from 1900, so
// tm_mon 0 becomes month 1 and year becomes tm_year + 1900.
void CopyTm(const struct tm& tm, OrviIpcTm* out) {
  out->sec = tm.tm_sec;
  out->min = tm.tm_min;
  out->hour = tm.tm_hour;
  out->mday = tm.tm_mday;
  out->mon = tm.tm_mon + 1;
  out->year = tm.tm_year + 1900;
  out->wday = tm.tm_wday;
}

// Registered as the network-status callback; it forwards only when the device gave a
// gateway-status callback.
void __gw_status_cb(int status) {
  if (s_info.gw_status_cb != nullptr) s_info.gw_status_cb(status);
}

// Makes up to tries unencrypted uploads (options 0) and stops at the first success, so the message
// gains one file at most; the last failing code is returned, or -1 when tries is 0.
int UploadWithRetries(uint32_t now, const char* suffix, const uint8_t* data, uint32_t len, NotifyMessage* msg,
                      int tries) {
  int ret = -1;
  for (int i = 0; i < tries; ++i) {
    ret = notification_content_upload_from_buffer_generic(now, suffix, data, len, 0, msg);
    if (ret == 0) break;
  }
  return ret;
}

// Fills dp for one report. Types 0, 1 and 4 read an int32 through value, and type 2 stores the
// text pointer itself, so that text must outlive the report. Type 3 parses decimal text, e.g. "42"
// to 42, with strtol giving 0 for text that holds no number.
int BuildDpValue(uint8_t dp_id, int type, const void* value, DpReportObj* dp) {
  if (value == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  memset(dp, 0, sizeof(*dp));
  dp->dpid = dp_id;
  dp->type = static_cast<uint8_t>(type);
  switch (type) {
    case 0:
    case 1:
    case 4:
      dp->value.number = *static_cast<const int32_t*>(value);
      return 0;
    case 2:
      dp->value.text = static_cast<const char*>(value);
      return 0;
    case 3:
      dp->value.number = static_cast<int32_t>(strtol(static_cast<const char*>(value), nullptr, 10));
      return 0;
    default:
      PR_ERR("type[%d] not support", type);
      return -1;
  }
}

// Takes ownership of obj and deletes it after printing. It gives -3 for a null object or a failed
// print; otherwise it gives the report's own code.
int PublishJson(uint32_t protocol, cJSON* obj) {
  if (obj == nullptr) return -3;
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (text == nullptr) return -3;
  int ret = mqc_prot_data_rept(protocol, text);
  cJSON_free(text);
  return ret;
}

// Sends {"type":"ac_doorbell","data":{"event":...,"devId":...}}; a text of 128 characters or more
// is not sent and gives -1.
int DoorBellAnswer(const char* event) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "type", "ac_doorbell");
  cJSON* data = cJSON_AddObjectToObject(obj, "data");
  cJSON_AddStringToObject(data, "event", event);
  char dev_id[GW_DEV_ID_LEN + 1];
  uni_copy_text(dev_id, sizeof(dev_id), orvi_iot_get_gw_id());
  cJSON_AddStringToObject(data, "devId", dev_id);
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (text == nullptr) return -3;
  int ret = strlen(text) < 128 ? mqc_door_bell_answer(text) : -1;
  cJSON_free(text);
  return ret;
}

}  // namespace

int orvi_ipc_init_sdk(const IpcInitInfo* info) {
  if (info == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  memset(&s_info, 0, sizeof(s_info));
  memcpy(&s_info, info, sizeof(s_info));
  // The parameters start zeroed, so any field not set below goes to the init as zero.
  IotInitParams params;
  memset(&params, 0, sizeof(params));
  uni_copy_text(params.platform, sizeof(params.platform), IOT_PLATFORM_TEXT);
  // The log directory is the storage path. Its field holds 63 characters, so
  // a path of 64 names the same directory only when it ends in '/' (the log
  // service puts the '/' back).
  uni_copy_text(params.log_dir, sizeof(params.log_dir), s_info.storage_path);
  int ret = orvi_iot_init_params(s_info.storage_path, &params);
  if (ret != 0) {
    PR_ERR("orvi_iot_init err %d", ret);
    return ret;
  }
  // These three run only after the core init has succeeded; a failed init returns its code before
  // any of them.
  httpc_ipc_log_up_init();
  cloud_storage_init();
  notify_log_seq_init(nullptr);
  return 0;
}

int orvi_ipc_start_sdk(int wifi_mode, const char* token) {
  GatewayCallbacks cbs;
  memset(&cbs, 0, sizeof(cbs));
  cbs.gw_status_cb = s_info.gw_status_cb;
  cbs.gw_upgrade_cb = s_info.upgrade_offer_cb;
  cbs.gw_reset_cb = s_info.reset_cb;
  cbs.dev_obj_dp_cb = s_info.dp_cmd_objs_cb;
  cbs.dev_raw_dp_cb = s_info.dp_cmd_raw_cb;
  cbs.dev_dp_query_cb = s_info.dp_query_cb;
  // The product info is set before the Wi-Fi mode is checked, so a bad mode still leaves uuid and
  // auth key registered and returns -2.
  GwProdInfo prod = {s_info.uuid, s_info.auth_key, nullptr, nullptr};
  int ret = orvi_iot_set_gw_prod_info(&prod);
  if (ret != 0) {
    PR_ERR("orvi_iot_set_gw_prod_info err %d", ret);
    return ret;
  }
  if (wifi_mode < 0 || wifi_mode > 2) {
    PR_ERR("orvi sdk wifi mode is err %d", wifi_mode);
    return -2;
  }
  // Only modes 0, 1 and 2 reach here, and mode 0 alone passes 1 as the second argument.
  ret = orvi_iot_wf_soc_dev_init(0, wifi_mode == 0 ? 1 : 0, &cbs, s_info.product_key, s_info.firmware_version);
  if (ret != 0) {
    PR_ERR("orvi_iot_wf_soc_dev_init err %d", ret);
    return ret;
  }
  // The forwarder is registered rather than the device's callback directly, so a null device
  // callback is never called.
  ret = orvi_iot_reg_get_wf_nw_stat_cb_params(__gw_status_cb, 5);
  if (ret != 0) {
    PR_ERR("orvi_iot_reg_get_wf_nw_stat_cb_params err %d", ret);
    return ret;
  }
  ret = lan_pro_cntl_init(0);
  if (ret != 0) {
    PR_ERR("lan_pro_cntl_init error:%d", ret);
    return ret;
  }
  if (wifi_mode == 2) {
    // A token obtained elsewhere binds the device; the placeholder stands for the router.
    ret = gw_wifi_user_cfg("ABCD", "ABCD", token);
    if (ret != 0) return ret;
  }
  return 0;
}

uint8_t orvi_ipc_get_activation_status(void) { return orvi_iot_get_gw_wsm_stat(); }

int orvi_ipc_get_service_time(uint32_t* time_utc, int32_t* time_zone) {
  if (time_utc == nullptr || time_zone == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  // A nonzero answer from the sync check gives -1 and leaves both outputs untouched.
  if (uni_is_time_synced() != 0) return -1;
  *time_utc = uni_get_posix_time();
  uni_get_zone_offset(time_zone);
  PR_DEBUG("ipc get service time %u %u ", *time_utc, static_cast<uint32_t>(*time_zone));
  return 0;
}

int orvi_ipc_get_service_time_force(uint32_t* time_utc, int32_t* time_zone) {
  if (time_utc == nullptr || time_zone == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  // When the time is not synced, one HTTP time request follows and then a second read; the failure
  // code of either step is returned.
  if (orvi_ipc_get_service_time(time_utc, time_zone) != 0) {
    PR_NOTICE("no service time now, force sync");
    int ret = http_gw_get_timer_count(nullptr);
    if (ret != 0) return ret;
    ret = orvi_ipc_get_service_time(time_utc, time_zone);
    if (ret != 0) return ret;
  }
  PR_DEBUG("got service time %d %d", static_cast<int>(*time_utc), static_cast<int>(*time_zone));
  return 0;
}

int orvi_ipc_get_utc_time(uint32_t* time_utc) {
  if (time_utc == nullptr) return -2;
  *time_utc = uni_get_posix_time();
  return 0;
}

int orvi_ipc_get_local_time(uint32_t time_utc, OrviIpcTm* out) {
  if (out == nullptr) return -2;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  // posix 0 means now to the clock module.
  int ret = uni_get_local_tm(time_utc == 0 ? 1 : time_utc, &tm);
  if (ret != 0) return ret;
  CopyTm(tm, out);
  return 0;
}

int orvi_ipc_get_local_time_now(OrviIpcTm* out) { return orvi_ipc_get_local_time(uni_get_posix_time(), out); }

int orvi_ipc_get_utc_tm(OrviIpcTm* out) {
  if (out == nullptr) return -2;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int ret = uni_get_utc_tm(&tm);
  if (ret != 0) return ret;
  CopyTm(tm, out);
  return 0;
}

int orvi_ipc_check_in_dls(uint32_t time_utc, int* in_dls) {
  if (in_dls == nullptr) return -2;
  *in_dls = uni_is_summer_time(time_utc) ? 1 : 0;
  return 0;
}

// On entry *len is the buffer's capacity; on success it is the id's length. No terminator is
// written, so an id of 20 characters fits a capacity of exactly 20.
int orvi_ipc_get_device_id(char* buf, int* len) {
  if (buf == nullptr || len == nullptr) {
    PR_ERR("buf or len is null");
    return -2;
  }
  const char* id = orvi_iot_get_gw_id();
  int n = static_cast<int>(strlen(id));
  if (n > *len) {
    PR_ERR("buf not enough");
    return -2;
  }
  memcpy(buf, id, static_cast<size_t>(n));
  *len = n;
  return 0;
}

const char* orvi_ipc_get_sdk_info(void) { return orvi_iot_get_sdk_info(); }

int orvi_ipc_set_log_level(int level) { return orvi_iot_set_log_level(level); }

int orvi_ipc_log_setting(int level, OrviIpcLogOutput output, int ms_stamp) {
  PR_NOTICE("---orvi_ipc_log_setting begin---");
  int ret = uni_log_set_level(level);
  if (ret != 0) {
    PR_ERR("---orvi_iot_set_log_attr error---");
    return ret;
  }
  if (output != nullptr) {
    ret = uni_log_add_output("usr_output", output);
    if (ret != 0) {
      PR_ERR("---orvi_iot_set_log_file error---");
      return ret;
    }
  }
  ret = uni_log_set_ms_stamp(ms_stamp != 0 ? 1 : 0);
  if (ret != 0) return ret;
  PR_NOTICE("---orvi_ipc_log_setting end---");
  return 0;
}

int orvi_ipc_get_free_mem(uint32_t* kbytes) {
  if (kbytes == nullptr) return -2;
  FILE* file = fopen(Plat_Path("/proc/meminfo").c_str(), "r");
  if (file == nullptr) return -1;
  char line[128];
  // Values that are missing stay 0, so a file with neither layout reports 0 kB and still returns
  // 0.
  unsigned long free_kb = 0, cached_kb = 0, value = 0;
  while (fgets(line, sizeof(line), file) != nullptr) {
    // sscanf matches the literal prefix from the first character, so lines such as "SwapCached:"
    // do not match "Cached:".
    if (sscanf(line, "MemFree: %lu", &value) == 1) free_kb = value;
    if (sscanf(line, "Cached: %lu", &value) == 1) cached_kb = value;
    unsigned long total = 0, used = 0, mem_free = 0, shared = 0, buffers = 0, cached = 0;
    // The older layout: "Mem: total used free shared buffers cached" in bytes.
    if (sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &total, &used, &mem_free, &shared, &buffers, &cached) == 6) {
      free_kb = mem_free / 1024;
      cached_kb = cached / 1024;
    }
  }
  fclose(file);
  *kbytes = static_cast<uint32_t>(free_kb + cached_kb);
  return 0;
}

int orvi_ipc_is_cloud_connected(void) {
  int status = gw_cntl_get_nw_stat();
  // Only the network statuses 7 and 8 count as connected.
  return status == 7 || status == 8 ? 1 : 0;
}

int orvi_ipc_qrcode_recon_init(void) {
  set_gw_ext_stat(1);
  PR_NOTICE("wifi QRcode_connect flag clear:%d", 0);
  return 0;
}

int orvi_ipc_set_channel_time(uint32_t ms) {
  // Dwell times outside 100–2000 ms give -4 and never reach the provisioning module.
  if (ms < 100 || ms > 2000) return -4;
  return wf_nw_wifi_switch_signal_channel_time_set(ms);
}

int orvi_ipc_thing_config_start(const char* ssid, const char* passwd, int need_token, uint32_t timeout) {
  char* token = nullptr;
  // A token is fetched only on request, and a success code that comes with no token is turned into
  // -802.
  if (need_token) {
    int ret = http_gw_token_create(&token);
    if (ret != 0) {
      PR_ERR("fail to get token, ret %d", ret);
      return ret;
    }
    if (token == nullptr) {
      PR_ERR("no token returned");
      return -802;
    }
  }
  // The password and token are logged as "***", and the SSID is logged as given.
  PR_NOTICE("ready to broadcast with ssid %s passwd %s token %s", ssid != nullptr ? ssid : "",
            passwd != nullptr && passwd[0] != '\0' ? "***" : "", token != nullptr ? "***" : "");
  int ret = thing_config_start(ssid, passwd, token, timeout);
  // The token belongs to this call and is freed once the broadcast call returns, whatever its
  // result.
  Free(token);
  return ret;
}

int orvi_ipc_dp_report(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count) {
  DpReportObj dp;
  if (BuildDpValue(dp_id, type, value, &dp) != 0) return -1;
  return dev_report_dp_json_async(dev_id, &dp, count, 1);
}

int orvi_ipc_dp_report_async(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count) {
  DpReportObj dp;
  if (BuildDpValue(dp_id, type, value, &dp) != 0) return -1;
  // Differs from orvi_ipc_dp_report only in the last flag it passes to the same report call.
  return dev_report_dp_json_async(dev_id, &dp, count, 0);
}

int orvi_ipc_dp_report_sync(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count,
                            uint32_t timeout) {
  DpReportObj dp;
  if (BuildDpValue(dp_id, type, value, &dp) != 0) return -1;
  return dev_report_dp_stat_sync(dev_id, &dp, count, timeout, 0);
}

int orvi_ipc_dp_report_raw_sync(const char* dev_id, uint8_t dp_id, const uint8_t* data, uint32_t len,
                                uint32_t timeout) {
  return dev_report_dp_raw_sync(dev_id, dp_id, data, len, timeout);
}

// Kind 0 is a press with a snapshot: it needs an image, and a JPEG or PNG type. Kind 1
// ("ac_doorbell") sends only the press message, with "jpeg" as its suffix. The press message goes
// out before any upload, and the lock covers only the upload and its report.
int orvi_ipc_notify_door_bell_press_generic(int kind, const uint8_t* image, uint32_t size, int image_type) {
  if (kind < 0 || kind > 1) {
    PR_ERR("invalid input");
    NotifyErr("doorbell_err");
    return -2;
  }
  if (kind == 0 && (image == nullptr || size == 0)) {
    PR_ERR("invalid input");
    NotifyErr("snap_err");
    return -2;
  }
  const char* suffix = image_type == ORVI_NOTIFY_JPEG ? "jpeg" : image_type == ORVI_NOTIFY_PNG ? "png" : nullptr;
  if (kind == 0 && suffix == nullptr) {
    PR_ERR("unsupported notify data type %d", image_type);
    NotifyErr("type_err");
    return -2;
  }
  const char* event = kind == 0 ? "doorbell" : "ac_doorbell";
  uint32_t now = uni_get_posix_time();
  NotifyEntry(log_seq_entry_int(kStepImageSize, static_cast<int32_t>(size)));
  NotifyEntry(log_seq_entry_time(kStepDoorbellTime, now));
  int ret = mqc_door_bell_press_generic(event, now, suffix != nullptr ? suffix : "jpeg");
  if (ret != 0) {
    NotifyErr("mq43_err");
    return ret;
  }
  PR_DEBUG("send mq done");
  // Kind 1 ends here with the press message's success.
  if (kind == 1) return 0;
  std::lock_guard<std::mutex> guard(s_notify_lock);
  NotifyMessage* msg = notification_message_malloc(1);
  if (msg == nullptr) {
    PR_ERR("malloc notification message failed");
    NotifyErr("malloc_msg_err");
    return -1;
  }
  // Three attempts; a failure frees the message, and no data point is reported.
  ret = UploadWithRetries(now, suffix, image, size, msg, 3);
  if (ret != 0) {
    NotifyErr("upload_err");
    notification_message_free(msg);
    return ret;
  }
  PR_DEBUG("send snap done");
  ret = notification_message_upload_with_time(DP_DOORBELL_NOTIFY, msg, NOTIFY_TIMEOUT_S, now);
  if (ret != 0) NotifyErr("up_msg_err");
  PR_DEBUG("send dp done");
  notification_message_free(msg);
  return ret;
}

int orvi_ipc_notify_motion_detect(const uint8_t* image, uint32_t size, int image_type) {
  if (image == nullptr) {
    PR_ERR("invalid input");
    NotifyErr("snap_null");
    return -2;
  }
  // Bigger snapshots are refused before the throttle is consulted, so they never count as
  // refusals.
  if (size > ORVI_MOTION_SNAPSHOT_MAX) {
    PR_ERR("notification content len is too big, 150KB max");
    NotifyErr("snap_large");
    return -2;
  }
  const char* suffix = image_type == ORVI_NOTIFY_JPEG ? "jpeg" : image_type == ORVI_NOTIFY_PNG ? "png" : nullptr;
  if (suffix == nullptr) {
    PR_ERR("unsupported notify data type %d", image_type);
    NotifyErr("type_err");
    return -2;
  }
  uint32_t now = uni_get_posix_time();
  // The throttle test, the upload and the recording of the time below all run under one lock, so
  // two motion notifications cannot both pass the same window.
  std::lock_guard<std::mutex> guard(s_notify_lock);
  if (Throttled(&s_motion_throttle, now)) {
    PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return");
    return -1;
  }
  NotifyMessage* msg = notification_message_malloc(1);
  if (msg == nullptr) {
    PR_ERR("malloc notification message failed");
    NotifyErr("malloc_err");
    return -1;
  }
  // Two upload attempts; the message is reported only when the upload succeeded, and the failing
  // step's code is returned.
  int ret = UploadWithRetries(now, suffix, image, size, msg, 2);
  if (ret == 0) ret = notification_message_upload_with_time(DP_MOTION_NOTIFY, msg, NOTIFY_TIMEOUT_S, now);
  notification_message_free(msg);
  if (ret != 0) {
    NotifyErr("upload_err");
    return ret;
  }
  // The window starts only after a full success, so a failed notification does not hold back the
  // next one.
  s_motion_throttle.has_last = true;
  s_motion_throttle.last = now;
  return 0;
}

const char* orvi_ipc_event_name(int event) {
  if (event < 0 || event >= ORVI_NOTIFY_EVENT_COUNT) return nullptr;
  return kEventNames[event];
}

int orvi_ipc_notify_generic(const NotifyRequest* req) {
  if (req == nullptr) {
    printf("param is null\n");
    NotifyErr("notify_null");
    return -1;
  }
  // The file count has no upper check here, only count 1 and above; the event must lie inside the
  // name table.
  if (req->count < 1 || req->event < 0 || req->event >= ORVI_NOTIFY_EVENT_COUNT) {
    PR_ERR("param error %d %d", req->count, req->event);
    NotifyErr("name_err");
    return -2;
  }
  uint32_t now = uni_get_posix_time();
  std::lock_guard<std::mutex> guard(s_notify_lock);
  // Only event 0 is throttled; every other event passes at any rate.
  if (req->event == 0 && Throttled(&s_generic_throttle, now)) {
    printf("EVENT_ADD_SPACE_TIME hasn't reaching\n");
    return -1;
  }
  NotifyMessage* msg = notification_message_malloc(req->count);
  if (msg == nullptr) {
    PR_ERR("notification_message_malloc failed");
    NotifyErr("malloc_err");
    return -1;
  }
  NotifyEntry(log_seq_entry_time(kStepGenericTime, now));
  int ret = 0;
  // A bad or failed file does not stop the loop: the later files are still uploaded, but ret keeps
  // the last failure's code.
  for (int i = 0; i < req->count; ++i) {
    const NotifyFile& file = req->files[i];
    if (file.type < 0 || file.type > ORVI_NOTIFY_PFM) {
      PR_ERR("type is invalid.%d", file.type);
      NotifyErr("type_err");
      ret = -2;
      continue;
    }
    int up = UploadWithRetries(now, kFileTypes[file.type], file.data, file.len, msg, 3);
    if (up != 0) {
      NotifyErr("upload_err");
      ret = up;
    }
  }
  // A message with a file missing from the storage is not announced.
  if (ret == 0) {
    // One byte larger than the request fields, and zeroed, so a field filled to its full size
    // still becomes terminated text.
    char kind[sizeof(req->kind) + 1] = {0};
    char with[sizeof(req->with) + 1] = {0};
    memcpy(kind, req->kind, sizeof(req->kind));
    memcpy(with, req->with, sizeof(req->with));
    ret = notification_message_upload_generic(DP_GENERIC_NOTIFY, msg, NOTIFY_TIMEOUT_S, kEventNames[req->event], with,
                                              kind, req->extra);
    if (ret != 0) NotifyErr("up_msg_err");
  }
  notification_message_free(msg);
  if (ret == 0 && req->event == 0) {
    s_generic_throttle.has_last = true;
    s_generic_throttle.last = now;
  }
  return ret;
}

int orvi_ipc_notify_with_event(const uint8_t* data, uint32_t len, int file_type, int event) {
  if (data == nullptr || len == 0) {
    PR_ERR("param error, buffer error");
    NotifyErr("snap_err");
    return -2;
  }
  if (file_type < 0 || file_type > ORVI_NOTIFY_PFM) {
    PR_ERR("param error, type error");
    NotifyErr("type_err");
    return -2;
  }
  if (event < 0 || event >= ORVI_NOTIFY_EVENT_COUNT) {
    PR_ERR("param error, name error");
    NotifyErr("name_err");
    return -2;
  }
  // The request is built on the heap with a single file, kind "image" and with "resources", then
  // goes through the generic path, throttle included.
  NotifyRequest* req = static_cast<NotifyRequest*>(Malloc(sizeof(NotifyRequest)));
  if (req == nullptr) {
    PR_ERR("NOTIFYCATION MALLOC FAILED");
    return -3;
  }
  memset(req, 0, sizeof(*req));
  req->count = 1;
  req->event = event;
  uni_copy_text(req->kind, sizeof(req->kind), "image");
  uni_copy_text(req->with, sizeof(req->with), "resources");
  req->files[0].data = data;
  req->files[0].len = len;
  req->files[0].type = file_type;
  int ret = orvi_ipc_notify_generic(req);
  Free(req);
  return ret;
}

int orvi_ipc_door_bell_cancel(void) { return DoorBellAnswer("cancel"); }
int orvi_ipc_door_bell_stop(void) { return DoorBellAnswer("stop"); }

// extra is only logged; the result is 0 even when the report fails.
int orvi_ipc_report_living_msg(int error_code, const char* extra) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "type", "echo_chrome_warn");
  cJSON_AddStringToObject(obj, "devId", orvi_iot_get_gw_id());
  cJSON_AddNumberToObject(obj, "error_code", error_code);
  int ret = PublishJson(305, obj);
  if (ret != 0) PR_ERR("report fail, %d %s %d %s", ret, "echo_chrome_warn", error_code, extra != nullptr ? extra : "");
  return 0;
}

int orvi_ipc_report_p2p_msg(void) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "cmd", "startup_notify");
  PR_DEBUG("report p2p buff %s", "{\"cmd\":\"startup_notify\"}");
  int ret = PublishJson(303, obj);
  if (ret != 0) PR_ERR("report fail, %d  %s", ret, "startup_notify");
  return ret;
}

int orvi_ipc_mqtt_report(uint32_t protocol, const char* text) {
  if (text == nullptr) return -2;
  return mqc_prot_data_rept(protocol, text);
}

int orvi_ipc_start_fw_upgrade(const FwInfo* fw, OrviUpgradeChunkCb chunk_cb, OrviUpgradeNotifyCb notify_cb,
                              void* user) {
  // The last two arguments are always 0 from this entry point.
  return orvi_iot_upgrade_gw(fw, chunk_cb, notify_cb, user, 0, 0);
}

int orvi_ipc_upgrade_progress_report(uint32_t percent) {
  if (percent > 100) {
    PR_ERR("invalid percent %d.", static_cast<int>(percent));
    return -1;
  }
  // A report is skipped (still 0) when the last one is under 2 s old and the percent lies within
  // last..last+7, unless it is 95 or more and changed. With last 40: 45 is skipped, 48 is sent, 30
  // is sent. With last 90: 96 is sent, and 96 again is skipped.
  uint64_t now = uni_get_posix_time_ms();
  if (s_progress_has_last && now - s_progress_time_ms < 2000 && percent >= s_progress_last &&
      percent <= s_progress_last + 7 && !(percent >= 95 && percent != s_progress_last)) {
    return 0;
  }
  PR_NOTICE("mqtt report download percent:%d ", static_cast<int>(percent));
  s_progress_has_last = true;
  s_progress_last = percent;
  s_progress_time_ms = now;
  // A failed report is only logged; the stored percent and time are already updated, so the next
  // close report is still skipped.
  int ret = orvi_iot_dev_upgd_progress_rept(percent, nullptr, 0);
  if (ret != 0) PR_ERR("orvi_iot_dev_upgd_progress_rept err:%d", ret);
  return 0;
}

int orvi_ipc_upgrade_progress_status(const char* dev_id, int type, int status) {
  // A null dev_id reports the gateway's own upgrade status.
  if (dev_id == nullptr) {
    PR_NOTICE("send gw upgrade status to app [%d]", status);
  } else {
    PR_NOTICE("send devId[%s] upgrade status to app [%d]", dev_id, status);
  }
  return http_gw_upgrade_status_update(dev_id, type, status);
}
