// The data-point engine: command delivery on the message-module thread,
// reports with pacing and report states, re-synchronisation after a
// reconnect, queries, and the serial numbers of MQTT frames. Every access to
// a device's data points holds the gateway record's device lock.
#include "orvi_iot_sdk/smart_frame/smart_frame.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_semaphore.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

namespace {

// The engine's shared state, filled only by smart_frame_init: whether initialisation finished, the
// message-module id that carries commands to __sf_gw_dev_cmd_cb, and the timer message that runs
// __tmm_dp_sync_cb.
struct Engine {
  bool inited = false;
  uint16_t msg_id = 0;
  TmMsg* sync_tm = nullptr;
};
Engine s_sf;
std::mutex s_init_lock;
// Guards s_serial_started and s_serial, so two threads never get the same serial number.
std::mutex s_serial_lock;
bool s_serial_started = false;
uint32_t s_serial = 0;

// The delay before a re-synchronisation runs, used both by RestartSync and by sf_start_dp_sync.
const uint32_t kSyncDelayMs = 2000;
// The acknowledgement timeout of ordinary object reports and of flushed query batches.
const uint32_t kAsyncTimeoutS = 6;
const uint32_t kSyncTimeoutS = 10;

GwCntl* Gw() { return get_gw_cntl(); }

// Declared ahead because __sf_dp_report_aysnc, outside this namespace, calls both before their
// definitions further down.
int SendReport(const std::string& id, const std::string& text, const char* time_text, int filter, int lan,
               uint32_t timeout_s, SfReportCb cb, void* arg);
bool BatchTake(const std::string& id, const std::string& text);

// Holds the gateway record's device lock for one scope and releases it on every return path; when
// the record has no lock, nothing is taken. Copying is deleted so the mutex is never unlocked
// twice.
class DevLock {
 public:
  DevLock() : lock_(Gw()->dev_lock) {
    if (lock_ != nullptr) LockMutex(lock_);
  }
  ~DevLock() {
    if (lock_ != nullptr) UnlockMutex(lock_);
  }
  DevLock(const DevLock&) = delete;
  DevLock& operator=(const DevLock&) = delete;

 private:
  MutexHandle lock_;
};

std::string GwId() { return gw_cntl_get_dev_id(); }
bool IsGateway(const std::string& id) { return strcasecmp(id.c_str(), gw_cntl_get_dev_id()) == 0; }

// A linear scan of the device's dp_num entries by number; nullptr when none matches.
DpDesc* FindDp(GwDevice* dev, int id) {
  for (uint8_t i = 0; i < dev->dp_num; ++i) {
    if (dev->dps[i].id == id) return &dev->dps[i];
  }
  return nullptr;
}

// A data point's key: its number in decimal, 0..255; -1 otherwise.
// The report text for the log. Raw data points carry what a module packed
// (a video message's notification holds its key), so their values show as
// lengths only; object data points are shown as they are.
std::string DpsForLog(const cJSON* dps, int filter, const char* text) {
  // Object and stat reports are logged exactly as given; a null text logs as empty.
  if (filter != SF_FILTER_RAW) return text != nullptr ? text : "";
  // A raw report that is not a JSON object shows only its length.
  if (!cJSON_IsObject(dps)) return "<" + std::to_string(text != nullptr ? strlen(text) : 0) + " chars>";
  std::string shown = "{";
  const cJSON* item;
  cJSON_ArrayForEach(item, dps) {
    // The opening brace alone has size 1, so every member but the first gets a comma before it.
    if (shown.size() > 1) shown += ",";
    // Non-string members show as 0 chars.
    size_t length = cJSON_IsString(item) ? strlen(item->valuestring) : 0;
    shown += "\"" + std::string(item->string) + "\":<" + std::to_string(length) + " chars>";
  }
  return shown + "}";
}

// Takes one to three decimal digits only: "7" and "007" give 7, "255" gives 255, while "256",
// "1000", "-1", "+1" and "" all give -1.
int KeyNumber(const char* key) {
  if (key == nullptr || key[0] == '\0' || strlen(key) > 3) return -1;
  int n = 0;
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    n = n * 10 + (*c - '0');
  }
  return n <= 255 ? n : -1;
}

// An integral JSON number within [lo, hi].
bool IntegerIn(const cJSON* v, double lo, double hi, int64_t* out) {
  // NaN, infinities and fractions are refused, and the range is inclusive: with [0, 100], 100.0
  // passes as 100 while 100.5 and 101 fail. The range is checked before the cast, so *out only
  // ever takes a value inside [lo, hi].
  if (!cJSON_IsNumber(v)) return false;
  double d = v->valuedouble;
  if (!std::isfinite(d) || std::floor(d) != d || d < lo || d > hi) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// The position of the first range entry equal to the text (case-sensitive); empty entries are
// skipped and -1 means the text is not in the list.
int EnumIndex(const DpDesc* dp, const char* text) {
  for (uint32_t i = 0; i < dp->range_cnt; ++i) {
    if (dp->range[i] != nullptr && strcmp(dp->range[i], text) == 0) return static_cast<int>(i);
  }
  return -1;
}

// A passive data point stays unreported until a command reaches it (2).
bool IsPassiveHeld(const GwDevice* dev, const DpDesc* dp) { return dev->passive_sw == 1 && dp->passive == 1; }

// The refused data points of one command: the first is logged as it is,
// the others only counted and summed up in one line when the command is
// done, so a command of a thousand bad data points writes two lines.
class Refusals {
 public:
  // count_ grows on every call, but only the first call formats and logs its text, cut to 159
  // characters.
  void Note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (count_++ != 0) return;
    char text[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    PR_ERR("%s", text);
  }
  // total counts every data point member of the command, the accepted ones too; with a single
  // refusal nothing more is written, since that one was already logged by Note.
  void Summary(uint32_t total) const {
    if (count_ > 1) PR_ERR("dp command: %u of %u data points refused", count_, total);
  }

 private:
  uint32_t count_ = 0;
};

// A command value passes the checks a report value passes: its JSON type and
// the schema's limits. The entry's value is filled on success.
bool CheckCommandValue(const DpDesc* dp, const cJSON* v, ObjDp* out, Refusals* refused) {
  int64_t n = 0;
  // A wrong JSON type breaks out of the switch to the shared message at the end; a failed limit
  // logs its own text and returns.
  switch (dp->type) {
    case DP_PROP_BOOL:
      if (!cJSON_IsBool(v)) break;
      out->value.dp_value = cJSON_IsTrue(v) ? 1 : 0;
      return true;
    // The schema's min and max are inclusive: with 0..100, 100 passes and 101 or 2.5 are refused.
    case DP_PROP_VALUE:
      if (!IntegerIn(v, dp->min, dp->max, &n)) {
        refused->Note("dp %d value command refused: limits %d..%d", dp->id, dp->min, dp->max);
        return false;
      }
      out->value.dp_value = static_cast<int32_t>(n);
      return true;
    // A bitmap takes any integral number from 0 to 2^32-1.
    case DP_PROP_BITMAP:
      if (!IntegerIn(v, 0, 4294967295.0, &n)) break;
      out->value.dp_bitmap = static_cast<uint32_t>(n);
      return true;
    case DP_PROP_STR:
      if (!cJSON_IsString(v)) break;
      // The length is counted in bytes by strlen: with max_len 10, ten characters pass and eleven
      // are refused.
      if (strlen(v->valuestring) > static_cast<size_t>(dp->max_len)) {
        refused->Note("dp %d string command refused: %zu > %d", dp->id, strlen(v->valuestring), dp->max_len);
        return false;
      }
      // The entry points into the command's cJSON tree, which __sf_gw_dev_cmd_cb deletes after
      // HandleCommand returns, so the pointer is valid only during delivery.
      out->value.dp_str = v->valuestring;
      return true;
    case DP_PROP_ENUM: {
      if (!cJSON_IsString(v)) break;
      int index = EnumIndex(dp, v->valuestring);
      if (index < 0) {
        refused->Note("dp enum value[%s] invalid", v->valuestring);
        return false;
      }
      // An enum travels as its index in the schema's range list, not as its text.
      out->value.dp_enum = static_cast<uint32_t>(index);
      return true;
    }
    default:
      refused->Note("dp_cntl->dp_desc.prop_tp %d", dp->type);
      return false;
  }
  refused->Note("dp %d command of type %d refused: wrong JSON type", dp->id, dp->type);
  return false;
}

// With no stored value (DP_PV_NONE) nothing counts as unchanged; a string against an empty cur_str
// counts as changed; every other type compares cur_value with the entry's dp_value.
bool SameAsStored(const DpDesc* dp, const ObjDp& obj) {
  if (dp->pv_stat == DP_PV_NONE) return false;
  if (dp->type == DP_PROP_STR) return dp->cur_str != nullptr && strcmp(dp->cur_str, obj.value.dp_str) == 0;
  return dp->cur_value == obj.value.dp_value;
}

// The stored value as JSON (null when there is none to give).
cJSON* StoredValue(const DpDesc* dp) {
  // Builds a new cJSON item that the caller owns.
  switch (dp->type) {
    case DP_PROP_BOOL:
      return cJSON_CreateBool(dp->cur_value != 0);
    case DP_PROP_VALUE:
      return cJSON_CreateNumber(dp->cur_value);
    case DP_PROP_BITMAP:
      // The cast prints the stored word unsigned: a bitmap stored as -1 comes out as 4294967295.
      return cJSON_CreateNumber(static_cast<uint32_t>(dp->cur_value));
    case DP_PROP_STR:
      return cJSON_CreateString(dp->cur_str != nullptr ? dp->cur_str : "");
    case DP_PROP_ENUM:
      // An enum index outside the range list yields null, and every caller skips a null value.
      if (dp->cur_value >= 0 && static_cast<uint32_t>(dp->cur_value) < dp->range_cnt) {
        return cJSON_CreateString(dp->range[dp->cur_value]);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Report value checks (the same limits commands pass). On success *store
// holds the value word (enum index) and text the string.
bool CheckReportValue(const DpDesc* dp, const cJSON* v, int32_t* word, const char** text) {
  int64_t n = 0;
  switch (dp->type) {
    case DP_PROP_BOOL:
      if (!cJSON_IsBool(v)) {
        PR_ERR("bool check fail %d", dp->id);
        return false;
      }
      *word = cJSON_IsTrue(v) ? 1 : 0;
      return true;
    case DP_PROP_VALUE:
      if (!IntegerIn(v, dp->min, dp->max, &n)) {
        // The log shows valueint, so a fractional or out-of-range value appears truncated.
        PR_ERR("value check fail %d %d %d %d", dp->id, cJSON_IsNumber(v) ? v->valueint : 0, dp->min, dp->max);
        return false;
      }
      *word = static_cast<int32_t>(n);
      return true;
    case DP_PROP_STR:
      if (!cJSON_IsString(v) || strlen(v->valuestring) > static_cast<size_t>(dp->max_len)) {
        PR_ERR("str check fail %d %s %d", dp->id, cJSON_IsString(v) ? v->valuestring : "", dp->max_len);
        return false;
      }
      *text = v->valuestring;
      return true;
    case DP_PROP_ENUM: {
      if (!cJSON_IsString(v)) {
        PR_ERR("enum check fail %d", dp->id);
        return false;
      }
      int index = EnumIndex(dp, v->valuestring);
      if (index < 0) {
        PR_ERR("enum check fail %s", v->valuestring);
        return false;
      }
      *word = index;
      return true;
    }
    case DP_PROP_BITMAP:
      if (!IntegerIn(v, 0, 4294967295.0, &n)) {
        PR_ERR("bitmap check fail %d %d %d", dp->id, cJSON_IsNumber(v) ? v->valueint : 0, dp->max_len);
        return false;
      }
      *word = static_cast<int32_t>(static_cast<uint32_t>(n));
      return true;
    default:
      PR_ERR("dp_cntl->dp_desc.prop_tp %d", dp->type);
      return false;
  }
}

bool __check_dp_flow_ctl(const DpDesc* dp, uint32_t now) {
  // Held only while the window is open and the window's count has reached the limit. For example,
  // with period 60, limit 3, start 1000 and 3 sent, now 1030 is held but now 1060 is not, since 60
  // < 60 fails. The unsigned difference also ends the window when the clock has gone back before
  // fc_start.
  bool held = now - dp->fc_start < dp->fc_period && dp->fc_sent >= dp->fc_limit;
  if (held) {
    PR_NOTICE("Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", dp->id, 1, now,
              dp->fc_start, dp->fc_sent, dp->fc_limit);
  } else {
    PR_TRACE("Not Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", dp->id, 0, now,
             dp->fc_start, dp->fc_sent, dp->fc_limit);
  }
  return held;
}

// Returns whether the stored value changed. A string is copied first and the old one freed only
// once the copy exists; if the copy fails, the old value stays and the call reports no change. For
// strings, text must be non-null, which CheckReportValue ensures.
bool StoreValue(DpDesc* dp, int32_t word, const char* text) {
  if (dp->type != DP_PROP_STR) {
    bool changed = dp->cur_value != word;
    dp->cur_value = word;
    return changed;
  }
  if (dp->cur_str != nullptr && strcmp(dp->cur_str, text) == 0) return false;
  char* copy = uni_strdup(text);
  if (copy == nullptr) return false;
  Free(dp->cur_str);
  dp->cur_str = copy;
  return true;
}

// The report body: {"dps":..., "cid" for a sub-device, "t" the time value}.
char* __sf_add_devid_time_to_dpstr(const std::string& dev_id, const char* dps, const char* time_text) {
  // The time text is parsed as JSON, so text that is not valid JSON makes the whole body fail.
  cJSON* body = cJSON_CreateObject();
  cJSON* parsed = cJSON_Parse(dps);
  cJSON* t = time_text != nullptr ? cJSON_Parse(time_text) : nullptr;
  // On any failure all three trees are released; cJSON_Delete does nothing with a null pointer.
  if (body == nullptr || parsed == nullptr || (time_text != nullptr && t == nullptr)) {
    cJSON_Delete(body);
    cJSON_Delete(parsed);
    cJSON_Delete(t);
    return nullptr;
  }
  cJSON_AddItemToObject(body, "dps", parsed);
  // The gateway itself, matched case-insensitively, gets no "cid" member.
  if (!IsGateway(dev_id)) cJSON_AddStringToObject(body, "cid", dev_id.c_str());
  if (t != nullptr) cJSON_AddItemToObject(body, "t", t);
  char* printed = cJSON_PrintUnformatted(body);
  cJSON_Delete(body);
  // The printed text is copied with uni_strdup, so callers free the result with Free while the
  // cJSON buffer goes back through cJSON_free.
  char* out = printed != nullptr ? uni_strdup(printed) : nullptr;
  cJSON_free(printed);
  return out;
}

// Sets the report state of each data point named in dps. Unknown keys and mode 1 data points are
// left alone, and with flow set each one is also counted in its flow-control window. The time is
// read before the device lock is taken.
void __dev_obj_dp_set_pv_stat(const std::string& dev_id, const cJSON* dps, uint8_t state, int flow) {
  if (!cJSON_IsObject(dps)) return;
  uint32_t now = uni_get_posix_time();
  DevLock lock;
  GwDevice* dev = gw_find_device(dev_id.c_str());
  if (dev == nullptr) return;
  const cJSON* item;
  cJSON_ArrayForEach(item, dps) {
    DpDesc* dp = FindDp(dev, KeyNumber(item->string));
    if (dp == nullptr) continue;
    if (dp->mode == 1) {
      PR_DEBUG("DP ID %d Skip", dp->id);
      continue;
    }
    dp->pv_stat = state;
    PR_DEBUG("DP ID %d Set To %d", dp->id, state);
    // Once the cloud confirms it, a passive data point that a command released (2) goes back to
    // held (1), so later reports stay local again.
    if (state == DP_PV_CONFIRMED && dev->passive_sw == 1 && dp->passive == 2) dp->passive = 1;
    if (flow == 0) continue;
    // With period 60 and a window begun at 1000, a confirmation at 1030 raises fc_sent, while one
    // at 1070 opens a new window at 1070 with a count of 1.
    if (now - dp->fc_start < dp->fc_period) {
      ++dp->fc_sent;
      PR_DEBUG("update flow check send cnt %d dpID:%d", dp->fc_sent, dp->id);
    } else {
      dp->fc_start = now;
      dp->fc_sent = 1;
      PR_DEBUG("new flow check timezone.curr_t:%u dpID:%d", now, dp->id);
    }
  }
}

// arg is the body copy SendBody made. Success confirms the named data points and counts them for
// flow control; failure marks them failed, with no flow count, and schedules a re-synchronisation.
// The copy is freed in both cases.
void __sf_obj_dp_report_async_cb(int result, void* arg) {
  char* body = static_cast<char*>(arg);
  PR_DEBUG("mqtt async dp cb %d", result);
  if (body == nullptr) return;
  if (result == 0) {
    __sf_set_obj_dp_pv_stat(body, DP_PV_CONFIRMED, 1);
  } else {
    __sf_set_obj_dp_pv_stat(body, DP_PV_FAILED, 0);
    sf_start_dp_sync();
  }
  Free(body);
}

// Hands a report body to the LAN clients and the cloud. With a callback and
// no argument, a copy of the body is the callback's argument.
int SendBody(const char* body, int lan, uint8_t qos, uint32_t timeout_s, SfReportCb cb, void* arg) {
  // One serial number serves both the LAN copy and the cloud copy of the body.
  uint32_t serial = sf_get_serial_no();
  if (lan) {
    int ret = lan_dp_sata_report(serial, body);
    // Having no LAN client connected is not logged as an error.
    if (ret != 0 && ret != SF_ERR_NO_LAN_CLIENT) PR_ERR("lan_dp_sata_report error:%d", ret);
  }
  // QoS 0 goes out as a query answer through mqc_obj_dp_query: there is no acknowledgement, and cb
  // and arg are not used.
  if (qos == 0) return mqc_obj_dp_query(serial, body);
  char* copy = nullptr;
  // The copy is freed here when the send fails; otherwise it reaches the callback as its argument,
  // and __sf_obj_dp_report_async_cb frees it.
  if (cb != nullptr && arg == nullptr) {
    copy = uni_strdup(body);
    if (copy == nullptr) return -3;
    arg = copy;
  }
  int ret = mqc_dp_report_async(serial, body, timeout_s, cb, arg);
  if (ret != 0) {
    PR_ERR("mqtt async send fail %d", ret);
    Free(copy);
  }
  return ret;
}

// Shared between the thread waiting in __sf_dp_report_sync and SyncDone; result stays -1 until the
// callback runs.
struct SyncWait {
  SemHandle sem;
  int result;
};

void SyncDone(int result, void* arg) {
  auto* wait = static_cast<SyncWait*>(arg);
  // The result is written before the post, so the woken waiter reads it.
  wait->result = result;
  SemaphorePost(wait->sem);
}

// Delivery of one command (message-module thread).
int HandleCommand(uint32_t source, cJSON* data) {
  // The target is the gateway unless the command names another device.
  std::string gw_id = GwId();
  std::string dev_id = gw_id;
  // devId is preferred and cid is used when devId is absent or null; an id equal to the gateway's,
  // in any letter case, or one that is not text, leaves the gateway as the target.
  const cJSON* did = cJSON_GetObjectItemCaseSensitive(data, "devId");
  if (did == nullptr || cJSON_IsNull(did)) did = cJSON_GetObjectItemCaseSensitive(data, "cid");
  bool sub = cJSON_IsString(did) && strcasecmp(did->valuestring, gw_id.c_str()) != 0;
  if (sub) dev_id = did->valuestring;
  uint8_t dtt = 0;
  const cJSON* ctype = cJSON_GetObjectItemCaseSensitive(data, "ctype");
  int64_t n = 0;
  // ctype must be an integer 0..3; any other value is logged and the transfer type stays 0.
  if (ctype != nullptr) {
    if (IntegerIn(ctype, 0, 3, &n)) {
      dtt = static_cast<uint8_t>(n);
    } else {
      PR_ERR("dp transfer type error type is :%d", cJSON_IsNumber(ctype) ? ctype->valueint : -1);
    }
  }
  cJSON* dps = cJSON_GetObjectItemCaseSensitive(data, "dps");
  if (!cJSON_IsObject(dps)) {
    PR_ERR("dps value not in json");
    return -1;
  }
  uint32_t now = uni_get_posix_time();
  std::vector<ObjDp> objs;
  std::vector<RawDpCommand> raws;
  std::vector<std::vector<uint8_t>> raw_bytes;
  // Holds at most SF_UNCHANGED_MAX numbers, so a command with more unchanged values than that
  // never counts as all unchanged and gets no answer.
  uint8_t unchanged[SF_UNCHANGED_MAX];
  uint32_t unchanged_cnt = 0;
  Refusals refused;
  uint32_t total = 0;
  // Indexed by the schema's number, which equals a KeyNumber result of 0..255.
  bool seen[256] = {false};
  {
    // Only the schema and the stored values are read under the lock; the device callbacks below
    // run after it is released, since a callback's reports take the same lock.
    DevLock lock;
    GwDevice* dev = gw_find_device(dev_id.c_str());
    if (dev == nullptr) {
      PR_ERR("can't find device");
      PR_ERR("__smt_frm_cmd_prep error:%d", -1);
      return -1;
    }
    // Walked by hand with next saved first, because refused members are detached and deleted from
    // the tree during the walk.
    cJSON* item = dps->child;
    while (item != nullptr) {
      cJSON* next = item->next;
      ++total;
      int id = KeyNumber(item->string);
      DpDesc* dp = id >= 0 ? FindDp(dev, id) : nullptr;
      // A data point named twice takes its first value only.
      bool repeated = dp != nullptr && seen[dp->id];
      if (dp == nullptr || repeated) {
        if (repeated) {
          refused.Note("DP ID %d repeated", id);
        } else {
          refused.Note("DP ID %d Invalid", id);
        }
        // The unknown or repeated member leaves the command's tree.
        cJSON_Delete(cJSON_DetachItemViaPointer(dps, item));
        item = next;
        continue;
      }
      seen[dp->id] = true;
      const cJSON* v = item;
      item = next;
      if (dp->mode == 1) {
        refused.Note("DP ID %d Skip", dp->id);
        continue;
      }
      // A command releases a held passive data point (1 to 2), so its next report goes out.
      if (dev->passive_sw == 1 && dp->passive == 1) dp->passive = 2;
      if (dp->kind == 1) {
        if (!cJSON_IsString(v)) continue;
        size_t text_len = strlen(v->valuestring);
        // Sized for the decoded bytes plus slack: an 8-character text gets a 9-byte buffer
        // (8/4*3+3) for the at most 6 bytes it decodes to.
        std::vector<uint8_t> bytes(text_len / 4 * 3 + 3);
        int got = uni_base64_decode(v->valuestring, bytes.data());
        if (got <= 0) {
          refused.Note("dp %d raw command is not Base64", dp->id);
          continue;
        }
        bytes.resize(static_cast<size_t>(got));
        // raw_bytes keeps the decoded bytes alive; len and data are filled in after the loop, once
        // neither vector grows any more.
        raw_bytes.push_back(std::move(bytes));
        RawDpCommand raw;
        memset(&raw, 0, sizeof(raw));
        raw.cmd_tp = static_cast<uint8_t>(source);
        raw.dtt_tp = dtt;
        raw.dpid = dp->id;
        raws.push_back(raw);
        continue;
      }
      // Kind 2 (file) and any other kind are refused.
      if (dp->kind != 0) {
        refused.Note("file not support");
        continue;
      }
      ObjDp obj;
      memset(&obj, 0, sizeof(obj));
      obj.dpid = dp->id;
      obj.type = dp->type;
      obj.time_stamp = now;
      if (!CheckCommandValue(dp, v, &obj, &refused)) continue;
      // Records data points whose command value equals the stored one.
      if (SameAsStored(dp, obj) && unchanged_cnt < SF_UNCHANGED_MAX) unchanged[unchanged_cnt++] = dp->id;
      objs.push_back(obj);
    }
  }
  refused.Summary(total);
  // cid is null for the gateway; for a sub-device it points into dev_id, which outlives the
  // callbacks.
  char* cid = sub ? const_cast<char*>(dev_id.c_str()) : nullptr;
  GatewayCallbacks cbs = Gw()->cbs;
  for (size_t i = 0; i < raws.size(); ++i) {
    raws[i].cid = cid;
    raws[i].len = static_cast<uint32_t>(raw_bytes[i].size());
    raws[i].data = raw_bytes[i].data();
    if (cbs.dev_raw_dp_cb != nullptr) cbs.dev_raw_dp_cb(&raws[i]);
  }
  // A command of raw data points only, or of nothing usable, gets no answer.
  if (objs.empty()) return 0;
  bool all_unchanged = unchanged_cnt == objs.size();
  auto answer = [&] {
    int ret = __sf_response_query_obj_dp(dev_id.c_str(), unchanged, unchanged_cnt);
    if (ret != 0) PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %d", ret, source, dtt);
  };
  // A report of an unchanged value does not go out again unless forced (see __append_send_json),
  // so a command that changes nothing is answered with the stored values instead: before the
  // callback for transfer types 0..2 and after it for type 3.
  if (all_unchanged && dtt <= 2) answer();
  DpCmdObjs cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.cmd_tp = static_cast<uint8_t>(source);
  cmd.dtt_tp = dtt;
  cmd.cid = cid;
  cmd.dps_cnt = static_cast<uint32_t>(objs.size());
  cmd.dps = objs.data();
  if (cbs.dev_obj_dp_cb != nullptr) cbs.dev_obj_dp_cb(&cmd);
  if (all_unchanged && dtt == 3) answer();
  return 0;
}

// A missing or short message leaves the command zeroed, so data is null and nothing is delivered.
// The message buffer is always freed, and the command's JSON tree, now owned here, is deleted
// after delivery.
void __sf_gw_dev_cmd_cb(MessageInfo* msg) {
  SfDevCmd cmd;
  memset(&cmd, 0, sizeof(cmd));
  if (msg != nullptr && msg->pMsgData != nullptr && msg->msgDataLen >= sizeof(cmd)) {
    memcpy(&cmd, msg->pMsgData, sizeof(cmd));
  }
  if (msg != nullptr) Free(msg->pMsgData);
  PR_DEBUG("Rev Cmd %u", cmd.source);
  if (cmd.data == nullptr) return;
  HandleCommand(cmd.source, cmd.data);
  cJSON_Delete(cmd.data);
}

void RestartSync() {
  // Arms the sync timer for 2 s; before initialisation there is no timer and nothing happens.
  if (s_sf.sync_tm != nullptr) cmmod_start_tm_msg(s_sf.sync_tm, kSyncDelayMs, 0);
}

void __tmm_dp_sync_cb(TmMsg*) {
  uint8_t nw = get_gw_nw_status();
  // Below status 2 the sync is tried again 2 s later.
  if (nw < 2) {
    PR_NOTICE("NetWork Unavailable. schedule again, %d", nw);
    RestartSync();
    return;
  }
  // The ids are copied under the lock and the lock is released, because sf_pack_dev_obj_data takes
  // it again for each device.
  std::vector<std::string> ids;
  {
    DevLock lock;
    for (GwDevice* dev = Gw()->dev_list; dev != nullptr; dev = dev->next) {
      // Deleted devices are not re-synchronised.
      if (!dev->deleted) ids.emplace_back(dev->id);
    }
  }
  bool again = false;
  for (const std::string& id : ids) {
    PR_DEBUG("Start To Sync Dev:%s", id.c_str());
    int complete = 1;
    char* text = nullptr;
    // reset_flow 1 zeroes fc_sent of each packed data point, so flow control does not hold back
    // the re-sent values; complete 0 means unconfirmed values were left over for another run.
    sf_pack_dev_obj_data(id.c_str(), SF_SYNC_PACK_MAX, 0, &complete, 1, &text);
    if (!complete) {
      PR_NOTICE("DP Msg Too Long, schedule again");
      again = true;
    }
    if (text == nullptr) {
      PR_DEBUG("OUT IS NULL");
      continue;
    }
    // Values already reported but not confirmed go out again as they are.
    int sent = 0;
    // force 1 makes __append_send_json send values even when they are unchanged.
    int ret = __sf_dp_report_aysnc(id.c_str(), 0, SF_FILTER_OBJ, text, nullptr, 1, kSyncTimeoutS,
                                   __sf_obj_dp_report_async_cb, nullptr, &sent);
    Free(text);
    // An offline link does not reschedule the sync here; any other error does.
    if (ret != 0 && ret != MQC_ERR_OFFLINE) {
      PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", ret);
      again = true;
    } else {
      PR_DEBUG("sync result:%d", ret);
    }
  }
  if (again) RestartSync();
  PR_DEBUG("Sync Finish");
}

}  // namespace

int smart_frame_init(void) {
  // Repeated calls return 0 once initialisation has finished. The steps run in order (timers,
  // message module, a free message id, the command callback, the sync timer), and the state is set
  // only after all of them succeed.
  std::lock_guard<std::mutex> guard(s_init_lock);
  if (s_sf.inited) {
    PR_DEBUG("smart frame has been inited");
    return 0;
  }
  int ret = system_timer_init();
  if (ret != 0) {
    PR_ERR("system_timer_init fails %d", ret);
    return ret;
  }
  ret = cmmod_init();
  if (ret != 0) {
    PR_ERR("cmmod_init fails %d", ret);
    return ret;
  }
  uint16_t id = 0;
  ret = cmmod_get_free_msgid(&id);
  if (ret != 0) {
    PR_ERR("cmmod_get_free_msgid fails %d %d", ret, id);
    return ret;
  }
  ret = cmmod_reg_msgcb(id, __sf_gw_dev_cmd_cb);
  if (ret != 0) {
    PR_ERR("cmmod_reg_msgcb fails %d %d", ret, id);
    return ret;
  }
  TmMsg* tm = nullptr;
  ret = cmmod_cr_tm_msg_hand(__tmm_dp_sync_cb, nullptr, &tm);
  if (ret != 0) {
    PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", ret, id);
    // Timer creation failed: the command callback just registered is removed again.
    cmmod_unreg_msgcb(id);
    return ret;
  }
  s_sf.msg_id = id;
  s_sf.sync_tm = tm;
  s_sf.inited = true;
  return 0;
}

void smart_frame_reset_for_test(void) {
  std::lock_guard<std::mutex> guard(s_init_lock);
  // Stops the sync timer and makes the next serial number random again; inited and the message id
  // stay as they are. The locks are taken init first, then serial.
  if (s_sf.sync_tm != nullptr) cmmod_stop_tm_msg(s_sf.sync_tm);
  std::lock_guard<std::mutex> serial(s_serial_lock);
  s_serial_started = false;
}

int send_gw_dev_cmd(const SfDevCmd* cmd) {
  if (cmd == nullptr || cmd->data == nullptr) return OPRT_INVALID_PARM;
  if (!s_sf.inited) return -1;
  // Only the SfDevCmd struct is copied into the queue; its JSON tree passes to __sf_gw_dev_cmd_cb,
  // which deletes it.
  return cmmod_post_msg_copy(s_sf.msg_id, cmd, sizeof(*cmd));
}

uint32_t sf_get_serial_no(void) {
  std::lock_guard<std::mutex> guard(s_serial_lock);
  if (!s_serial_started) {
    // The first number is random within 0..65535, and each later one is one higher, so 65535 is
    // followed by 65536; the counter wraps only at 2^32.
    s_serial = uni_random_u32() & 0xFFFF;
    s_serial_started = true;
    PR_DEBUG("first serial number: %u", s_serial);
  }
  return s_serial++;
}

// Uses up one serial number without sending anything.
void sf_skip_serial_no(void) { sf_get_serial_no(); }

namespace {

// An object DP's reported value: stored when it changed or must go out
// anyway, then appended to the output unless the device holds it back.
// Called with the DP mutex held.
void __append_send_json(GwDevice* dev, DpDesc* dp, const char* key, int32_t word, const char* text, int force,
                        int filter, cJSON* out) {
  // A report goes out when its value changed, or when the data point has no sent state yet, is
  // triggered, is forced, or comes through the stat filter.
  int need_update = dp->pv_stat < DP_PV_SENT || dp->trigger == 1 || force == 1 || filter == SF_FILTER_STAT;
  PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d", dp->id, need_update,
           dp->pv_stat, dp->trigger, filter, force);
  // The value is stored even when nothing is sent.
  bool changed = StoreValue(dp, word, text);
  if (!changed && !need_update) return;
  dp->pv_stat = DP_PV_SENT;
  // A held passive data point is stored and marked sent but left out of the output.
  if (IsPassiveHeld(dev, dp)) {
    PR_DEBUG("dp passive is true.");
    return;
  }
  // The stored value is what goes out, so an enum is sent as its text rather than its index.
  cJSON_AddItemToObject(out, key, StoredValue(dp));
}

}  // namespace

int __sf_dp_report_aysnc(const char* dev_id, int lan, int filter, const char* dps, const char* time_text, int force,
                         uint32_t timeout_s, SfReportCb cb, void* arg, int* sent) {
  // *sent becomes 1 only when a body went out or joined a query batch; a return of 0 with *sent 0
  // means nothing needed sending.
  if (sent != nullptr) *sent = 0;
  if (dps == nullptr) {
    PR_ERR("Invalid Param");
    return -2;
  }
  // A null device id means the gateway.
  std::string id = dev_id != nullptr ? dev_id : GwId();
  // Parsed before the lock; a parse failure is caught after the device and binding checks.
  cJSON* in = cJSON_Parse(dps);
  cJSON* out = nullptr;
  {
    DevLock lock;
    GwDevice* dev = gw_find_device(id.c_str());
    if (dev == nullptr) {
      PR_ERR("devID:%s Not Find", id.c_str());
      cJSON_Delete(in);
      return SF_ERR_NO_DEVICE;
    }
    if (!dev->bind) {
      PR_ERR("devID:%s Not Bind", id.c_str());
      cJSON_Delete(in);
      return SF_ERR_NOT_BOUND;
    }
    PR_DEBUG("befor Verify: %d %d %s", filter, force, DpsForLog(in, filter, dps).c_str());
    out = cJSON_CreateObject();
    if (!cJSON_IsObject(in) || out == nullptr) {
      PR_ERR("Json Fails");
      PR_ERR("dp verify fails %d", SF_ERR_JSON);
      cJSON_Delete(in);
      cJSON_Delete(out);
      return SF_ERR_JSON;
    }
    uint32_t now = uni_get_posix_time();
    const cJSON* item;
    cJSON_ArrayForEach(item, in) {
      int number = KeyNumber(item->string);
      DpDesc* dp = number >= 0 ? FindDp(dev, number) : nullptr;
      if (dp == nullptr) {
        PR_ERR("DP ID:%d Not Find", number);
        continue;
      }
      if (dp->mode == 1) {
        PR_ERR("DP ID:%d Verify Fails %d %d %d %d", dp->id, dp->mode, dp->kind, dp->type, filter);
        continue;
      }
      if (dp->kind == 0) {
        // Object data points go only through the object and stat filters and raw ones only through
        // the raw filter, so a mixed dps object reported twice is split between the two calls.
        if (filter == SF_FILTER_RAW) continue;
        if (filter != SF_FILTER_OBJ && filter != SF_FILTER_STAT) {
          PR_ERR("obj filter type invalid %d", filter);
          continue;
        }
      } else if (dp->kind == 1) {
        if (filter == SF_FILTER_OBJ || filter == SF_FILTER_STAT) continue;
        if (filter != SF_FILTER_RAW) {
          PR_ERR("raw filter invalid %d", filter);
          continue;
        }
      } else if (dp->kind == 2) {
        PR_ERR("file not support");
        continue;
      } else {
        PR_ERR("dp_cntl->dp_desc.type %d", dp->kind);
        continue;
      }
      int32_t word = 0;
      const char* text = nullptr;
      if (dp->kind == 0 && !CheckReportValue(dp, item, &word, &text)) continue;
      // Raw values need only be text; they are not compared with anything stored, so each one goes
      // out again, exactly as given.
      if (dp->kind == 1 && !cJSON_IsString(item)) continue;
      // Flow control is checked last, after the value has passed.
      if (__check_dp_flow_ctl(dp, now)) continue;
      if (dp->kind == 1) {
        dp->pv_stat = DP_PV_SENT;
        cJSON_AddItemToObject(out, item->string, cJSON_CreateString(item->valuestring));
        continue;
      }
      __append_send_json(dev, dp, item->string, word, text, force, filter, out);
    }
  }
  cJSON_Delete(in);
  // out is non-null here: the lock block returned early if it could not be created.
  if (out->child == nullptr) {
    PR_DEBUG("Need NOT Send");
    PR_DEBUG("nothing to send");
    cJSON_Delete(out);
    return 0;
  }
  char* printed = cJSON_PrintUnformatted(out);
  // The log text is built before out is deleted, because DpsForLog reads out's members.
  std::string shown = printed != nullptr ? DpsForLog(out, filter, printed) : "";
  cJSON_Delete(out);
  if (printed == nullptr) {
    PR_ERR("cJson print fails");
    return -1;
  }
  std::string text = printed;
  cJSON_free(printed);
  PR_DEBUG("Need Send %s", shown.c_str());
  if (sent != nullptr) *sent = 1;
  // Only a plain object report with the standard callback and no time joins a running query batch.
  if (filter == SF_FILTER_OBJ && time_text == nullptr && cb == __sf_obj_dp_report_async_cb &&
      BatchTake(id, text)) {
    return 0;
  }
  return SendReport(id, text, time_text, filter, lan, timeout_s, cb, arg);
}

namespace {

// Wraps the dps text into a body and sends it at QoS 1. When this fails the states are settled
// here: object data points are marked failed and a sync is scheduled, while raw and stat ones are
// marked confirmed and not sent again.
int SendReport(const std::string& id, const std::string& text, const char* time_text, int filter, int lan,
               uint32_t timeout_s, SfReportCb cb, void* arg) {
  int ret;
  uint8_t nw = get_gw_nw_status();
  // Status 0 fails at once with SF_ERR_NO_NETWORK; any other status tries to send.
  if (nw == 0) {
    PR_ERR("Net Invalid  %d", nw);
    ret = SF_ERR_NO_NETWORK;
  } else {
    char* body = __sf_add_devid_time_to_dpstr(id, text.c_str(), time_text);
    if (body == nullptr) {
      ret = SF_ERR_JSON;
      PR_ERR("add time && devid fails %d", ret);
    } else {
      ret = SendBody(body, lan, 1, timeout_s, cb, arg);
      Free(body);
    }
  }
  if (ret != 0) {
    PR_NOTICE("Update Local DP Status");
    if (filter == SF_FILTER_OBJ) {
      __sf_set_obj_dp_pv_stat_by_dc(id.c_str(), text.c_str(), DP_PV_FAILED, 0);
      sf_start_dp_sync();
    } else {
      __sf_set_obj_dp_pv_stat_by_dc(id.c_str(), text.c_str(), DP_PV_CONFIRMED, 0);
    }
  }
  return ret;
}

// The reports the device makes while it answers one query, gathered on the
// answering thread into as few report messages as their size allows. A
// query may name hundreds of data points; one QoS-1 report each would take
// more acknowledgement slots than the session has, and reports would be lost.
struct QueryBatch {
  std::string dev_id;
  cJSON* dps = nullptr;  // a later value of a data point replaces an earlier one
};
// Per thread, so only reports made on the thread running the query callback join its batch.
thread_local QueryBatch* t_batch = nullptr;

// The batch goes out as one object report with the standard callback, and an empty object replaces
// it so that later takes keep gathering. A send failure is settled inside SendReport.
void BatchFlush(QueryBatch* batch) {
  if (batch->dps == nullptr || batch->dps->child == nullptr) return;
  char* printed = cJSON_PrintUnformatted(batch->dps);
  cJSON_Delete(batch->dps);
  batch->dps = cJSON_CreateObject();
  if (printed == nullptr) {
    PR_ERR("cJson print fails");
    return;
  }
  std::string text = printed;
  cJSON_free(printed);
  SendReport(batch->dev_id, text, nullptr, SF_FILTER_OBJ, 1, kAsyncTimeoutS, __sf_obj_dp_report_async_cb, nullptr);
}

// Takes a verified report text into the running batch of its device; false
// when none runs (the report goes out by itself).
bool BatchTake(const std::string& id, const std::string& text) {
  QueryBatch* batch = t_batch;
  // Device ids are compared case-sensitively here.
  if (batch == nullptr || batch->dps == nullptr || batch->dev_id != id) return false;
  cJSON* in = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(in)) {
    cJSON_Delete(in);
    return false;
  }
  // Members are merged one by one, a later value replacing an earlier one: {"1":true} taking
  // {"1":false,"2":5} becomes {"1":false,"2":5}.
  while (in->child != nullptr) {
    cJSON* item = cJSON_DetachItemViaPointer(in, in->child);
    if (cJSON_GetObjectItemCaseSensitive(batch->dps, item->string) != nullptr) {
      cJSON_ReplaceItemInObjectCaseSensitive(batch->dps, item->string, item);
    } else {
      cJSON_AddItemToObject(batch->dps, item->string, item);
    }
  }
  cJSON_Delete(in);
  char* printed = cJSON_PrintUnformatted(batch->dps);
  size_t size = printed != nullptr ? strlen(printed) : 0;
  cJSON_free(printed);
  // The batch is flushed once its printed size reaches SF_QUERY_BATCH_MAX, so one batch can pass
  // that size by the length of the last take.
  if (size >= SF_QUERY_BATCH_MAX) BatchFlush(batch);
  return true;
}

// Runs the device's query callback with the reports it makes gathered.
void QueryWithBatch(GwDpQueryCb cb, const DpQueryObjs* query) {
  QueryBatch batch;
  // A query without a device id gathers under an empty id.
  batch.dev_id = query->cid != nullptr ? query->cid : "";
  batch.dps = cJSON_CreateObject();
  QueryBatch* outer = t_batch;
  t_batch = &batch;
  cb(query);
  // Any outer batch is restored before the final flush, so nested queries keep their own batches.
  t_batch = outer;
  BatchFlush(&batch);
  cJSON_Delete(batch.dps);
}

}  // namespace

int __sf_dp_report_sync(const char* dev_id, int filter, const char* dps, const char* time_text, uint32_t timeout_s,
                        int retrans) {
  // The semaphore starts at 0, so the wait below blocks until SyncDone posts.
  SyncWait wait{nullptr, -1};
  int ret = CreateAndInitSemaphore(&wait.sem, 0, 10);
  if (ret != 0) {
    PR_ERR("create seme fails %d", ret);
    return ret;
  }
  int sent = 0;
  ret = __sf_dp_report_aysnc(dev_id, 1, filter, dps, time_text, 1, timeout_s, SyncDone, &wait, &sent);
  // When nothing needed sending, the return value is 0 and there is no wait.
  if (ret != 0 || sent == 0) {
    PR_ERR("sync to report dp fail. %d", ret);
    DestroySemaphore(wait.sem);
    return ret;
  }
  // The wait is retried when a signal interrupts it.
  while (SemaphoreWait(wait.sem) != 0 && errno == EINTR) {
  }
  DestroySemaphore(wait.sem);
  PR_DEBUG("report finish %d", wait.result);
  std::string id = dev_id != nullptr ? dev_id : GwId();
  // States are set for every data point named in the caller's text: confirmed with a flow count on
  // success; failed with a sync for object reports; and for raw or stat reports, failed when
  // retrans is 1, otherwise no state.
  if (wait.result == 0) {
    __sf_set_obj_dp_pv_stat_by_dc(id.c_str(), dps, DP_PV_CONFIRMED, 1);
  } else if (filter == SF_FILTER_OBJ) {
    __sf_set_obj_dp_pv_stat_by_dc(id.c_str(), dps, DP_PV_FAILED, 0);
    sf_start_dp_sync();
  } else {
    __sf_set_obj_dp_pv_stat_by_dc(id.c_str(), dps, retrans == 1 ? DP_PV_FAILED : DP_PV_NONE, 0);
  }
  return wait.result;
}

int sf_obj_dp_report_async(const char* dev_id, const char* dps, int force) {
  int sent = 0;
  // Uses the standard callback and no time, so inside a query callback the report joins the batch.
  return __sf_dp_report_aysnc(dev_id, 1, SF_FILTER_OBJ, dps, nullptr, force, kAsyncTimeoutS,
                              __sf_obj_dp_report_async_cb, nullptr, &sent);
}

int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                    uint32_t timeout_s, int retrans, const char* time_text) {
  if (data == nullptr || len == 0) return -2;
  PR_DEBUG("Send DP: %d", dpid);
  // Room for the Base64 text and its terminator: 5 bytes give (5+2)/3*4+1 = 9.
  std::vector<char> b64(static_cast<size_t>(len + 2) / 3 * 4 + 1);
  uni_base64_encode(data, b64.data(), static_cast<int>(len));
  cJSON* dps = cJSON_CreateObject();
  if (dps == nullptr) {
    PR_ERR("Malloc Fails %d", -3);
    return -3;
  }
  // The key is the data point number in decimal, as KeyNumber expects it.
  cJSON_AddStringToObject(dps, std::to_string(dpid).c_str(), b64.data());
  char* text = cJSON_PrintUnformatted(dps);
  std::string shown = text != nullptr ? DpsForLog(dps, SF_FILTER_RAW, text) : "";
  cJSON_Delete(dps);
  if (text == nullptr) {
    PR_ERR("Malloc Fails %d", -3);
    return -3;
  }
  // Only reports with a time are logged here.
  if (time_text != nullptr) PR_DEBUG("Send Raw: %s retrans:%d", shown.c_str(), retrans);
  int ret = __sf_dp_report_sync(dev_id, SF_FILTER_RAW, text, time_text, timeout_s, retrans);
  cJSON_free(text);
  return ret;
}

int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout_s,
                          int retrans) {
  return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout_s, retrans, nullptr);
}

int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_text, uint32_t timeout_s,
                           int retrans) {
  PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dps != nullptr ? dps : "", time_text != nullptr ? time_text : "",
           retrans);
  return __sf_dp_report_sync(dev_id, SF_FILTER_STAT, dps, time_text, timeout_s, retrans);
}

int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dp_ids) {
  if (!cJSON_IsArray(dp_ids)) {
    PR_ERR("pDpIdArr is NULL");
    return -2;
  }
  // size counts every listed entry, including refused ones and repeats.
  int size = cJSON_GetArraySize(dp_ids);
  // Each data point is queried once however often the list names it, and
  // what is refused is told in one line: a long list from a peer must not
  // turn into as many log lines and reports.
  std::vector<uint8_t> ids;
  bool named[256] = {};
  int refused = 0;
  int repeated = 0;
  const cJSON* item;
  cJSON_ArrayForEach(item, dp_ids) {
    int64_t n = 0;
    if (!IntegerIn(item, 0, 255, &n)) {
      ++refused;
    } else if (named[n]) {
      ++repeated;
    } else {
      named[n] = true;
      ids.push_back(static_cast<uint8_t>(n));
    }
  }
  if (refused > 0) PR_ERR("query of %d data point numbers outside 0..255 dropped", refused);
  if (repeated > 0) PR_DEBUG("query named %d data points more than once", repeated);
  PR_DEBUG("dpid cnt< %d >:", size);
  GwDpQueryCb cb = Gw()->cbs.dev_dp_query_cb;
  // With no query callback the query is accepted and nothing is done.
  if (cb == nullptr) return 0;
  // The id list may be empty when every entry was refused; the callback still runs with a count of
  // 0.
  DpQueryObjs query{nullptr, static_cast<uint32_t>(ids.size()), ids.data()};
  // A missing, non-array or empty device list queries the gateway.
  if (cJSON_IsArray(cids) && cJSON_GetArraySize(cids) > 0) {
    // Only bound devices are queried, each once.
    std::vector<std::string> asked;
    int dropped = 0;
    {
      DevLock lock;
      cJSON_ArrayForEach(item, cids) {
        // A device id counts when gw_find_device finds it; repeats are matched case-sensitively.
        bool known = cJSON_IsString(item) && gw_find_device(item->valuestring) != nullptr;
        bool again = known && std::find(asked.begin(), asked.end(), item->valuestring) != asked.end();
        if (!known || again) {
          ++dropped;
        } else {
          asked.emplace_back(item->valuestring);
        }
      }
    }
    if (dropped > 0) PR_ERR("query of %d device ids dropped (unknown, repeated or not text)", dropped);
    // The callbacks run after the device lock is released, one batch per device.
    for (const std::string& cid : asked) {
      PR_DEBUG("query cid:%s", cid.c_str());
      query.cid = cid.c_str();
      QueryWithBatch(cb, &query);
    }
    return 0;
  }
  std::string gw_id = GwId();
  if (gw_id.empty()) {
    PR_ERR("get_gw_dev_cntl err");
    return -1;
  }
  query.cid = gw_id.c_str();
  QueryWithBatch(cb, &query);
  return 0;
}

// Answers with the stored values of the listed data points, skipping mode 1, non-object, valueless
// and held passive ones. It goes out at QoS 0, so no report state changes; with cnt 0 the body
// carries an empty dps object.
int __sf_response_query_obj_dp(const char* dev_id, const uint8_t* dpids, uint32_t cnt) {
  if (dev_id == nullptr || dpids == nullptr) {
    PR_ERR("Invalid Param");
    return -2;
  }
  cJSON* dps = cJSON_CreateObject();
  if (dps == nullptr) return -3;
  {
    DevLock lock;
    GwDevice* dev = gw_find_device(dev_id);
    if (dev == nullptr) {
      cJSON_Delete(dps);
      return SF_ERR_NO_DEVICE;
    }
    for (uint32_t i = 0; i < cnt; ++i) {
      DpDesc* dp = FindDp(dev, dpids[i]);
      if (dp == nullptr) {
        PR_ERR("dp id Invalid %d", dpids[i]);
        continue;
      }
      if (dp->mode == 1 || dp->kind != 0 || dp->pv_stat == DP_PV_NONE || IsPassiveHeld(dev, dp)) {
        PR_DEBUG("dp id %d Skip", dp->id);
        continue;
      }
      cJSON* v = StoredValue(dp);
      if (v != nullptr) cJSON_AddItemToObject(dps, std::to_string(dp->id).c_str(), v);
    }
  }
  char* text = cJSON_PrintUnformatted(dps);
  cJSON_Delete(dps);
  if (text == nullptr) {
    PR_ERR("json print fails");
    return -3;
  }
  char* body = __sf_add_devid_time_to_dpstr(dev_id, text, nullptr);
  cJSON_free(text);
  if (body == nullptr) return -3;
  int ret = SendBody(body, 1, 0, 0, nullptr, nullptr);
  Free(body);
  if (ret != 0) PR_ERR("mqc_obj_dp_query error:%d", ret);
  return ret;
}

namespace {

// The packers take the object data points whose value the cloud has not
// confirmed (report state 1 or 2) and that are reported at all.
bool Unconfirmed(const GwDevice* dev, const DpDesc* dp) {
  // Data points with a non-zero stat are never packed.
  if (IsPassiveHeld(dev, dp) || dp->mode == 1 || dp->kind != 0 || dp->stat != 0 ||
      (dp->pv_stat != DP_PV_FAILED && dp->pv_stat != DP_PV_SENT)) {
    PR_TRACE("Skip DP ID %d", dp->id);
    return false;
  }
  return true;
}

// The characters a member "id":value adds to a printed dps object, the
// comma before it included when it is not the first; 0 when it cannot be
// printed.
size_t MemberLength(const DpDesc* dp, const cJSON* value, bool first) {
  char* printed = cJSON_PrintUnformatted(value);
  if (printed == nullptr) return 0;
  // The 3 covers the key's two quotes and the colon. For example, number 12 with value true, not
  // first, gives 4 + 2 + 3 + 1 = 10 characters.
  size_t length = strlen(printed) + std::to_string(dp->id).size() + 3 + (first ? 0 : 1);
  cJSON_free(printed);
  return length;
}

}  // namespace

// The caller holds the device lock. The size is a rough estimate: 10 per member plus a string's
// length. Packing stops after the member that reaches max_len, so the text may pass that size.
// With max_len 25, three booleans reach 30 and fill it, and a fourth unconfirmed data point then
// sets *complete to 0.
char* __sf_pack_local_obj_data(GwDevice* dev, uint32_t max_len, int wrap, int* complete, int reset_flow) {
  if (complete != nullptr) *complete = 1;
  if (dev == nullptr) return nullptr;
  cJSON* dps = cJSON_CreateObject();
  if (dps == nullptr) return nullptr;
  uint32_t estimate = 0;
  bool full = false;
  for (uint8_t i = 0; i < dev->dp_num; ++i) {
    DpDesc* dp = &dev->dps[i];
    if (!Unconfirmed(dev, dp)) continue;
    if (full) {
      if (complete != nullptr) *complete = 0;
      break;
    }
    cJSON* v = StoredValue(dp);
    if (v == nullptr) continue;
    estimate += 10;
    if (cJSON_IsString(v)) estimate += static_cast<uint32_t>(strlen(v->valuestring));
    cJSON_AddItemToObject(dps, std::to_string(dp->id).c_str(), v);
    // Zeroing fc_sent lets the re-sent values pass flow control.
    if (reset_flow) dp->fc_sent = 0;
    if (estimate >= max_len) {
      PR_DEBUG("reach MaxLen %u %u", estimate, max_len);
      full = true;
    }
  }
  if (dps->child == nullptr) {
    cJSON_Delete(dps);
    return nullptr;
  }
  char* printed = cJSON_PrintUnformatted(dps);
  cJSON_Delete(dps);
  if (printed == nullptr) return nullptr;
  // wrap gives the full body with "dps" and, for a sub-device, "cid"; otherwise the plain dps
  // text. Null means nothing to pack.
  char* out = wrap ? __sf_add_devid_time_to_dpstr(dev->id, printed, nullptr) : uni_strdup(printed);
  cJSON_free(printed);
  return out;
}

int sf_pack_dev_obj_data(const char* dev_id, uint32_t max_len, int wrap, int* complete, int reset_flow, char** out) {
  if (complete != nullptr) *complete = 1;
  if (out == nullptr) return OPRT_INVALID_PARM;
  *out = nullptr;
  if (dev_id == nullptr) return SF_ERR_NO_DEVICE;
  // A reporter may replace a string value (and free the old one) at any
  // time: the values are read and printed only under the DP mutex.
  DevLock lock;
  GwDevice* dev = gw_find_device(dev_id);
  if (dev == nullptr) return SF_ERR_NO_DEVICE;
  *out = __sf_pack_local_obj_data(dev, max_len, wrap, complete, reset_flow);
  return 0;
}

// Measures the body exactly. left must have room for one number per data point of the device,
// since every value that does not fit is listed there.
int sf_pack_dev_obj_fit(const char* dev_id, uint32_t max_bytes, char** out, uint8_t* left, uint32_t* left_cnt) {
  if (out == nullptr || left == nullptr || left_cnt == nullptr) return OPRT_INVALID_PARM;
  *out = nullptr;
  *left_cnt = 0;
  if (dev_id == nullptr) return SF_ERR_NO_DEVICE;
  DevLock lock;
  GwDevice* dev = gw_find_device(dev_id);
  if (dev == nullptr) return SF_ERR_NO_DEVICE;
  // The body around an empty dps object: "dps", and "cid" for a sub-device.
  char* empty = __sf_add_devid_time_to_dpstr(dev->id, "{}", nullptr);
  cJSON* dps = cJSON_CreateObject();
  if (empty == nullptr || dps == nullptr) {
    Free(empty);
    cJSON_Delete(dps);
    return OPRT_MALLOC_FAILED;
  }
  size_t used = strlen(empty);
  Free(empty);
  // A value that would make the body longer than max_bytes stays out; the
  // ones after it still go in when they fit.
  for (uint8_t i = 0; i < dev->dp_num; ++i) {
    DpDesc* dp = &dev->dps[i];
    if (!Unconfirmed(dev, dp)) continue;
    cJSON* v = StoredValue(dp);
    if (v == nullptr) continue;
    size_t member = MemberLength(dp, v, dps->child == nullptr);
    if (member == 0 || used + member > max_bytes) {
      cJSON_Delete(v);
      left[(*left_cnt)++] = dp->id;
      continue;
    }
    used += member;
    cJSON_AddItemToObject(dps, std::to_string(dp->id).c_str(), v);
  }
  // When nothing fit, this returns 0 with *out null while left may still list data points.
  if (dps->child == nullptr) {
    cJSON_Delete(dps);
    return 0;
  }
  char* printed = cJSON_PrintUnformatted(dps);
  cJSON_Delete(dps);
  if (printed == nullptr) return OPRT_MALLOC_FAILED;
  *out = __sf_add_devid_time_to_dpstr(dev->id, printed, nullptr);
  cJSON_free(printed);
  return *out != nullptr ? 0 : OPRT_MALLOC_FAILED;
}

// Takes a full report body: "cid" picks the device, otherwise the gateway. A null or unparsable
// body gives SF_ERR_JSON.
int __sf_set_obj_dp_pv_stat(const char* body, uint8_t state, int flow) {
  cJSON* root = cJSON_Parse(body != nullptr ? body : "");
  if (root == nullptr) return SF_ERR_JSON;
  const cJSON* cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
  std::string id = cJSON_IsString(cid) ? cid->valuestring : GwId();
  __dev_obj_dp_set_pv_stat(id, cJSON_GetObjectItemCaseSensitive(root, "dps"), state, flow);
  cJSON_Delete(root);
  return 0;
}

// Takes a plain dps text with its device id; a null id means the gateway.
int __sf_set_obj_dp_pv_stat_by_dc(const char* dev_id, const char* dps, uint8_t state, int flow) {
  cJSON* root = cJSON_Parse(dps != nullptr ? dps : "");
  if (root == nullptr) return SF_ERR_JSON;
  __dev_obj_dp_set_pv_stat(dev_id != nullptr ? dev_id : GwId(), root, state, flow);
  cJSON_Delete(root);
  return 0;
}

void sf_start_dp_sync(void) {
  // Online: the gateway's readiness counts the command link as connected
  // from the link's connection callback on.
  if (get_gw_nw_status() < 2 || s_sf.sync_tm == nullptr) return;
  // Runs the sync 2 s later; before initialisation there is no timer and the call returns.
  cmmod_start_tm_msg(s_sf.sync_tm, kSyncDelayMs, 0);
}
