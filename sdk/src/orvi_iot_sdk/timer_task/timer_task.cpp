// Local timer tasks: the array, its stored copy, the 15 s round and firing.
#include "orvi_iot_sdk/timer_task/timer_task.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/SecretJson.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/ov_work_queue.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_cntl/gw_records.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"

namespace {

// When the array is full, __add_task_to_arr grows it by this many slots, e.g. from 5 to 15.
#define TIMER_GROW_STEP 10
#define TIMER_UPGRADING 3  // the gateway's extended state while it upgrades
// Steps of the "timer" trace.
#define TIMER_STEP_EXECUTE 1
#define TIMER_STEP_UPLOAD 2
#define TIMER_STEP_REFRESH 3

// The timers in memory. capacity counts the slots, count the slots not free, last_fetch holds the
// cloud's lastFetchTime of the list held, query_cnt counts rounds since the last refresh,
// update_now set to 1 asks for a refresh at the next round, and round is the periodic message
// driving __timer_task_query_func.
struct TimerArr {
  TimerEntry* entries;
  uint32_t capacity;
  uint32_t count;
  uint32_t last_fetch;
  uint32_t query_cnt;
  uint32_t update_now;
  TmMsg* round;
};

TimerArr s_arr;
// The fetchers default to the HTTP calls; timer_task_set_fetch_for_test swaps them, and a null
// argument puts the default back.
TimerCountFetch s_fetch_count = http_gw_get_timer_count;
TimerContentFetch s_fetch_content = http_gw_get_timer_content;
LogSeq* s_timer_seq = nullptr;
// Makes timer_task_init run its body once until timer_task_reset_for_test clears it.
int s_inited = 0;

void FreeEntry(TimerEntry* e) {
  Free(e->id);
  Free(e->dps);
  // Zeroing after freeing leaves no pointer to freed text in the slot.
  memset(e, 0, sizeof(*e));
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Feb 2024 allows 29 days, Feb 2100 only 28 (divisible by 100, not by 400); years outside
// 1970..2999 are rejected whatever the day.
bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 2999 || m < 1 || m > 12 || d < 1) return false;
  int days = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= days;
}

// A repeating entry needs a weekday mask of 1..0x7F and ignores its date; a one-shot entry needs a
// real date. Both need a time, an id and a non-empty dps text.
bool ValidEntry(const TimerEntry* e) {
  if (e->hour > 23 || e->min > 59 || e->id == nullptr || e->dps == nullptr || e->dps[0] == '\0') return false;
  if (e->loop) return e->mask != 0 && e->mask <= 0x7F;
  return ValidDate(e->year, e->month, e->day);
}

// Builds the stored copy with the JSON library.
char* StoreText() {
  // Each slot that is not free goes into "arr", so gaps left by removed one-shots do not show;
  // repeating entries store their mask under "loop" and zero dates, one-shots store loop 0.
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "lastFetchTime", s_arr.last_fetch);
  cJSON_AddNumberToObject(root, "cnt", s_arr.count);
  cJSON* arr = cJSON_AddArrayToObject(root, "arr");
  for (uint32_t i = 0; i < s_arr.capacity; ++i) {
    const TimerEntry& e = s_arr.entries[i];
    if (e.state == TIMER_STATE_FREE) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "hour", e.hour);
    cJSON_AddNumberToObject(item, "min", e.min);
    cJSON_AddNumberToObject(item, "loop", e.loop ? e.mask : 0);
    cJSON_AddNumberToObject(item, "y", e.loop ? 0 : e.year);
    cJSON_AddNumberToObject(item, "m", e.loop ? 0 : e.month);
    cJSON_AddNumberToObject(item, "d", e.loop ? 0 : e.day);
    cJSON_AddStringToObject(item, "dps", e.dps);
    cJSON_AddStringToObject(item, "id", e.id);
    cJSON_AddItemToArray(arr, item);
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// The range is checked on the double before the cast, so a value like 300 cannot wrap in a uint8_t
// field; fractions are truncated, 3.7 reads as 3.
int Number(const cJSON* obj, const char* name, double lo, double hi, int* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsNumber(item) || item->valuedouble < lo || item->valuedouble > hi) return -1;
  *out = static_cast<int>(item->valuedouble);
  return 0;
}

void __load_timer_task_from_disk() {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(TIMER_TASK_STORE_KEY, &value, &len);
  if (ret == OPRT_NOT_FOUND) {
    PR_DEBUG("no timer task in local db");
    return;
  }
  if (ret != 0) {
    PR_ERR("read timer task fails %d", ret);
    return;
  }
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(value), len);
  // The bytes are no longer needed once parsed; every later string points into root.
  kvs_free_data(value);
  int cnt = 0;
  if (!cJSON_IsObject(root)) {
    // A copy that cannot be read would fail every start: it goes.
    PR_ERR("json parse fail.<%u bytes> dropped", len);
    cJSON_Delete(root);
    kvs_delete(TIMER_TASK_STORE_KEY);
    return;
  }
  // A copy without a usable "cnt" is ignored but left in the store, unlike one that does not
  // parse.
  if (Number(root, "cnt", 0, 1e9, &cnt) != 0) {
    PR_ERR("get cnt info error");
    cJSON_Delete(root);
    return;
  }
  const cJSON* last = cJSON_GetObjectItemCaseSensitive(root, "lastFetchTime");
  // A missing or out-of-range lastFetchTime leaves last_fetch as it is, so the next cloud check
  // sees a different time and fetches the list.
  if (cJSON_IsNumber(last) && last->valuedouble >= 0 && last->valuedouble <= 4294967295.0) {
    s_arr.last_fetch = static_cast<uint32_t>(last->valuedouble);
  }
  const cJSON* item;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "arr")) {
    TimerEntry e;
    memset(&e, 0, sizeof(e));
    int hour = 0, min = 0, mask = 0, y = 0, m = 0, d = 0;
    const cJSON* dps = cJSON_GetObjectItemCaseSensitive(item, "dps");
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
    if (Number(item, "hour", 0, 23, &hour) != 0 || Number(item, "min", 0, 59, &min) != 0 ||
        Number(item, "loop", 0, 0x7F, &mask) != 0 || !cJSON_IsString(dps) || !cJSON_IsString(id)) {
      PR_ERR("stored timer skipped: bad fields");
      continue;
    }
    e.hour = static_cast<uint8_t>(hour);
    e.min = static_cast<uint8_t>(min);
    // The stored "loop" field carries the mask itself; 0 marks a one-shot, which then needs y, m
    // and d.
    e.loop = mask != 0 ? 1 : 0;
    e.mask = static_cast<uint32_t>(mask);
    if (!e.loop) {
      if (Number(item, "y", 0, 65535, &y) != 0 || Number(item, "m", 0, 255, &m) != 0 ||
          Number(item, "d", 0, 255, &d) != 0) {
        PR_ERR("stored timer skipped: bad date");
        continue;
      }
      e.year = static_cast<uint16_t>(y);
      e.month = static_cast<uint8_t>(m);
      e.day = static_cast<uint8_t>(d);
    }
    // id and dps point into root; __add_task_to_arr copies both texts, so deleting root afterwards
    // leaves the array intact.
    e.id = id->valuestring;
    e.dps = dps->valuestring;
    PR_DEBUG("read timer:%s", id->valuestring);
    // __add_task_to_arr checks the entry again, so a stored date such as 2023-02-30 is dropped
    // here.
    if (__add_task_to_arr(&e) != 0) PR_ERR("stored timer skipped: %s", id->valuestring);
  }
  cJSON_Delete(root);
}

// The "timer" trace of a failed step (its result as the value): sent to the
// online log, kept there while the link is down.
void Trace(uint8_t step, int ret) {
  if (s_timer_seq == nullptr) return;
  LogSeqEntry err = log_seq_entry_int(step, ret);
  insert_error_log_seq(s_timer_seq, &err);
  clear_log_seq(s_timer_seq);
}

// Runs on the work queue, owns text and frees it whatever the result.
void __upload_timer_log(void* arg) {
  char* text = static_cast<char*>(arg);
  PR_DEBUG("upload timer log:%s", text);
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "timer_info", text);
  cJSON* result = nullptr;
  int ret = httpc_common_post("orvi.device.timer.log.upload", "1.0", body, &result);
  if (ret != 0) {
    PR_ERR("http_upload_timer_log error:%d", ret);
    Trace(TIMER_STEP_UPLOAD, ret);
  }
  cJSON_Delete(body);
  cJSON_Delete(result);
  Free(text);
}

void __execute_timer_task(const TimerEntry& e) {
  std::string error;
  // The parsed dps become part of cmd, so deleting cmd frees them too.
  cJSON* dps = ParseReceivedJson(e.dps, strlen(e.dps), &error);
  PR_NOTICE("execute timer task: %s", dps != nullptr ? MaskSecrets(dps).c_str() : error.c_str());
  if (dps == nullptr) {
    PR_ERR("pTimer->dps_info is NULL");
    return;
  }
  cJSON* cmd = cJSON_CreateObject();
  cJSON_AddItemToObject(cmd, "dps", dps);
  // During an upgrade only the log is skipped; the command is still sent.
  if (get_gw_ext_stat() == TIMER_UPGRADING) {
    PR_NOTICE("gateway at upgrade status. skip upload timer log");
  } else {
    cJSON* log = cJSON_Duplicate(cmd, 1);
    cJSON_AddStringToObject(log, "id", e.id);
    cJSON_AddNumberToObject(log, "time", uni_get_posix_time_dst());
    char* printed = cJSON_PrintUnformatted(log);
    cJSON_Delete(log);
    // The printed text is copied with uni_strdup because the work item releases it with Free,
    // while cJSON's buffer goes back through cJSON_free.
    char* text = printed != nullptr ? uni_strdup(printed) : nullptr;
    cJSON_free(printed);
    // If the queue does not take the item, the text is freed here since no worker will.
    if (text != nullptr && ov_work_queue_add(__upload_timer_log, text) != 0) {
      PR_ERR("timer log not queued");
      Free(text);
    }
  }
  char* command = cJSON_PrintUnformatted(cmd);
  cJSON_Delete(cmd);
  // The command goes out with source 2, the value the header names SF_SRC_TIMER; a failed print
  // counts as a failed allocation.
  int ret = command != nullptr ? send_gw_dev_cmd(2, command) : OPRT_MALLOC_FAILED;
  cJSON_free(command);
  if (ret != 0) {
    PR_ERR("execute timer fails %d", ret);
    Trace(TIMER_STEP_EXECUTE, ret);
  }
}

// "hh:mm" with two digits each, 00-23 and 00-59.
bool ParseClock(const char* text, uint8_t* hour, uint8_t* min) {
  // "07:05" gives 7 and 5; "7:05" fails on length and "24:00" on range.
  if (text == nullptr || strlen(text) != 5 || text[2] != ':') return false;
  for (int i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  int h = (text[0] - '0') * 10 + (text[1] - '0');
  int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return false;
  *hour = static_cast<uint8_t>(h);
  *min = static_cast<uint8_t>(m);
  return true;
}

// "yyyymmdd", a real date.
bool ParseDate(const char* text, TimerEntry* e) {
  // "20240229" gives 2024-02-29; "20230229" fails ValidDate.
  if (text == nullptr || strlen(text) != 8) return false;
  int v[8];
  for (int i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v[i] = text[i] - '0';
  }
  int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  int m = v[4] * 10 + v[5];
  int d = v[6] * 10 + v[7];
  if (!ValidDate(y, m, d)) return false;
  e->year = static_cast<uint16_t>(y);
  e->month = static_cast<uint8_t>(m);
  e->day = static_cast<uint8_t>(d);
  return true;
}

// One cloud timer into e (texts Malloc'd). False for an item that does not read.
bool ParseCloudItem(const cJSON* item, TimerEntry* e) {
  memset(e, 0, sizeof(*e));
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(item, "time");
  const cJSON* loops = cJSON_GetObjectItemCaseSensitive(item, "loops");
  const cJSON* dps = cJSON_GetObjectItemCaseSensitive(item, "dps");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
  // A missing or malformed time or an empty id rejects the whole item before anything is
  // allocated.
  if (!cJSON_IsString(time) || !ParseClock(time->valuestring, &e->hour, &e->min)) return false;
  if (!cJSON_IsObject(dps) || !cJSON_IsString(id) || id->valuestring[0] == '\0') return false;
  // Without "loops" the timer is a one-shot and needs a "date"; a fractional mask such as 3.5 or
  // one above 0x7F is rejected.
  double mask = cJSON_IsNumber(loops) ? loops->valuedouble : 0;
  if (mask < 0 || mask > 0x7F || mask != static_cast<int>(mask)) return false;
  if (mask != 0) {
    e->loop = 1;
    e->mask = static_cast<uint32_t>(mask);
  } else if (!ParseDate(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "date")), e)) {
    return false;
  }
  // The dps object is stored as compact text and parsed again when the timer fires.
  char* printed = cJSON_PrintUnformatted(dps);
  e->dps = printed != nullptr ? uni_strdup(printed) : nullptr;
  cJSON_free(printed);
  e->id = uni_strdup(id->valuestring);
  e->state = TIMER_STATE_ARMED;
  // Both texts are freed together on a failed copy, so a rejected item holds nothing.
  if (e->dps == nullptr || e->id == nullptr) {
    FreeEntry(e);
    return false;
  }
  return true;
}

void FreeList(std::vector<TimerEntry>* list) {
  for (TimerEntry& e : *list) FreeEntry(&e);
  list->clear();
}

// Empties the local array; the caller writes it to the store once refilled.
void __reset_timer_task() {
  // The store keeps the old list until __update_time_task_from_cloud saves the refilled array.
  PR_DEBUG("reset local timer task. write_disk:%d", 1);
  for (uint32_t i = 0; i < s_arr.capacity; ++i) FreeEntry(&s_arr.entries[i]);
  s_arr.count = 0;
}

// The new list replaces the old one only once every page arrived: a failed
// refresh keeps what runs. 0 done (or nothing to do), else the request's error.
int __update_time_task_from_cloud() {
  // Before activation the call reports success, so timer_task_refresh resets the round counter as
  // after a real refresh.
  if (gw_cntl_get_active_stat() < GW_STAT_ACTIVATED) {
    PR_DEBUG("not registered. skip:%u", s_arr.query_cnt);
    return 0;
  }
  cJSON* count = nullptr;
  int ret = s_fetch_count(&count);
  if (ret != 0) {
    PR_ERR("get timer cnt fail");
    return ret;
  }
  const cJSON* last = cJSON_GetObjectItemCaseSensitive(count, "lastFetchTime");
  const cJSON* cnt = cJSON_GetObjectItemCaseSensitive(count, "count");
  // An unusable lastFetchTime or count also returns 0 with the list unchanged; the next try comes
  // after the normal 100 rounds.
  if (!cJSON_IsNumber(last) || last->valuedouble < 0 || last->valuedouble > 4294967295.0) {
    PR_ERR("get timer cnt NO lastFetchTime ");
    cJSON_Delete(count);
    return 0;
  }
  uint32_t fetch = static_cast<uint32_t>(last->valuedouble);
  // Same fetch time as the list held: the cloud list is taken as unchanged and no pages are
  // fetched.
  if (fetch == s_arr.last_fetch) {
    PR_DEBUG("timer query time equal. skip:%u", fetch);
    cJSON_Delete(count);
    return 0;
  }
  PR_DEBUG("timer query time NOT equal %u %u begin update", fetch, s_arr.last_fetch);
  if (!cJSON_IsNumber(cnt) || cnt->valuedouble < 0) {
    PR_ERR("get timer cnt NO count ");
    cJSON_Delete(count);
    return 0;
  }
  double total = cnt->valuedouble;
  cJSON_Delete(count);
  PR_DEBUG("get timer cnt:%d", static_cast<int>(total));
  // An oversized list is not fetched at all; the old list stays and the call counts as done.
  if (total > TIMER_TASK_CLOUD_MAX) {
    PR_ERR("timer cnt %d > MAX %d", static_cast<int>(total), TIMER_TASK_CLOUD_MAX);
    return 0;
  }
  std::vector<TimerEntry> fresh;
  // Pages are TIMER_TASK_PAGE long: with 25 timers and pages of 10 the offsets are 0, 10 and 20.
  for (uint32_t offset = 0; offset < static_cast<uint32_t>(total); offset += TIMER_TASK_PAGE) {
    PR_DEBUG("update timer content: %u - %d", offset, TIMER_TASK_PAGE);
    cJSON* page = nullptr;
    ret = s_fetch_content(offset, TIMER_TASK_PAGE, &page);
    if (ret != 0) {
      PR_ERR("get timer content fail %d", ret);
      // A failed page frees what was gathered so far; the running array is untouched.
      FreeList(&fresh);
      return ret;
    }
    const cJSON* timers = cJSON_GetObjectItemCaseSensitive(page, "timers");
    int i = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, timers) {
      TimerEntry e;
      // Items past the cap or that do not parse are logged by page offset and index and skipped;
      // the rest still go in.
      if (fresh.size() >= TIMER_TASK_CLOUD_MAX || !ParseCloudItem(item, &e)) {
        PR_ERR("Get Timer Item Fails %u %d \r\n", offset, i);
      } else {
        fresh.push_back(e);
      }
      ++i;
    }
    cJSON_Delete(page);
  }
  // An entry that fired in this minute keeps that state across the swap.
  for (TimerEntry& e : fresh) {
    for (uint32_t i = 0; i < s_arr.capacity; ++i) {
      const TimerEntry& old = s_arr.entries[i];
      // The match needs the same id and the same hour and minute, so a timer moved to another
      // minute is armed again.
      if (old.state == TIMER_STATE_FIRED && old.hour == e.hour && old.min == e.min && strcmp(old.id, e.id) == 0) {
        e.state = TIMER_STATE_FIRED;
      }
    }
  }
  // The old array is emptied only here, after every page arrived.
  __reset_timer_task();
  for (TimerEntry& e : fresh) {
    uint8_t state = e.state;
    // __add_task_to_arr forces the state to armed and copies the texts, so the saved state is put
    // back by id and fresh's own copies are freed below.
    if (__add_task_to_arr(&e) != 0) PR_ERR("timer %s not kept", e.id);
    for (uint32_t i = 0; i < s_arr.capacity; ++i) {
      if (s_arr.entries[i].state != TIMER_STATE_FREE && strcmp(s_arr.entries[i].id, e.id) == 0) {
        s_arr.entries[i].state = state;
      }
    }
  }
  FreeList(&fresh);
  // The new fetch time is kept only after a full refresh, so a failed one is tried again.
  s_arr.last_fetch = fetch;
  __save_time_task_to_disk();
  return 0;
}

void __timer_task_query_func(TmMsg*) {
  ++s_arr.query_cnt;
  PR_DEBUG("timer task query, update cnt:%u", s_arr.query_cnt);
  // A refresh runs only while get_gw_nw_status returns 2, when 100 rounds have passed or
  // update_now asks for it; it runs before the check, so the new list already counts in this
  // round.
  if (get_gw_nw_status() == 2 && (s_arr.query_cnt > 99 || s_arr.update_now == 1)) timer_task_refresh();
  // Local time: the zone offset and the summer hour.
  struct tm now;
  if (uni_get_local_tm_now(&now) != 0) {
    PR_ERR("get timer err");
    return;
  }
  timer_task_check(&now);
}

}  // namespace

int timer_task_init(uint32_t capacity) {
  // A second call does nothing and returns 0, even with another capacity.
  if (s_inited) return 0;
  if (capacity == 0) return OPRT_INVALID_PARM;
  memset(&s_arr, 0, sizeof(s_arr));
  s_arr.entries = static_cast<TimerEntry*>(Malloc(sizeof(TimerEntry) * capacity));
  if (s_arr.entries == nullptr) {
    PR_ERR("malloc fails %u", capacity);
    return OPRT_MALLOC_FAILED;
  }
  memset(s_arr.entries, 0, sizeof(TimerEntry) * capacity);
  s_arr.capacity = capacity;
  // The log sequence lives outside s_arr, so after timer_task_reset_for_test the existing one is
  // reused.
  int ret = s_timer_seq != nullptr ? 0 : create_log_seq("timer", log_serv_handle_err_log_seq_cb, &s_timer_seq);
  if (ret != 0) {
    PR_ERR("create log seq <timer> fail..%d", ret);
    // Each failure undoes the steps already done, leaving the module uninitialised.
    timer_task_reset_for_test();
    return ret;
  }
  ret = cmmod_cr_tm_msg_hand(__timer_task_query_func, nullptr, &s_arr.round);
  if (ret != 0) {
    PR_ERR("cmmod_cr_tm_msg_hand fail.%d", ret);
    timer_task_reset_for_test();
    return ret;
  }
  ret = cmmod_start_tm_msg(s_arr.round, TIMER_TASK_ROUND_MS, 1);
  if (ret != 0) {
    PR_ERR("tm_msg start TIMEID[%d] err %d", s_arr.round->timer_id, ret);
    timer_task_reset_for_test();
    return ret;
  }
  // The first round with the link up then refreshes from the cloud at once.
  s_arr.update_now = 1;
  __load_timer_task_from_disk();
  s_inited = 1;
  return 0;
}

void timer_task_update_notify(void) {
  // The next round raises the counter to 99, the one after to 100, which is above 99 and starts a
  // refresh: about two rounds.
  s_arr.query_cnt = 98;
  s_arr.update_now = 0;
}

int __add_task_to_arr(const TimerEntry* entry) {
  if (entry == nullptr || !ValidEntry(entry)) return OPRT_INVALID_PARM;
  if (s_arr.count >= s_arr.capacity) {
    uint32_t grown = s_arr.capacity + TIMER_GROW_STEP;
    PR_DEBUG("Increase Timer Arr %u %u", s_arr.capacity, grown);
    auto* bigger = static_cast<TimerEntry*>(Malloc(sizeof(TimerEntry) * grown));
    if (bigger == nullptr) {
      PR_ERR("malloc fail %u %u", s_arr.capacity, grown);
      return OPRT_MALLOC_FAILED;
    }
    memset(bigger, 0, sizeof(TimerEntry) * grown);
    // The old slots are moved bitwise, their text pointers with them, so only the old array itself
    // is freed.
    if (s_arr.entries != nullptr) memcpy(bigger, s_arr.entries, sizeof(TimerEntry) * s_arr.capacity);
    Free(s_arr.entries);
    s_arr.entries = bigger;
    s_arr.capacity = grown;
  }
  // The first free slot takes the entry; its state is set to armed and it gets its own copies of
  // id and dps, leaving the caller's texts with the caller.
  for (uint32_t i = 0; i < s_arr.capacity; ++i) {
    TimerEntry& slot = s_arr.entries[i];
    if (slot.state != TIMER_STATE_FREE) continue;
    slot = *entry;
    slot.state = TIMER_STATE_ARMED;
    slot.id = uni_strdup(entry->id);
    slot.dps = uni_strdup(entry->dps);
    if (slot.id == nullptr || slot.dps == nullptr) {
      FreeEntry(&slot);
      return OPRT_MALLOC_FAILED;
    }
    ++s_arr.count;
    PR_DEBUG("add timer to idx:%u", i);
    return 0;
  }
  // Reached only when count says there is room but every slot is in use.
  PR_ERR("some error occur %u %u ", s_arr.count, s_arr.capacity);
  return OPRT_COM_ERROR;
}

int timer_task_check(const struct tm* now) {
  if (now == nullptr || s_arr.entries == nullptr) return 0;
  int fired = 0;
  // Bit 6 is Sunday and bit 0 Saturday: tm_wday 1 (Monday) gives 0x20, tm_wday 6 gives 0x01.
  uint32_t day_bit = 0x40u >> (now->tm_wday & 7);
  bool removed = false;
  for (uint32_t i = 0; i < s_arr.capacity; ++i) {
    TimerEntry& e = s_arr.entries[i];
    if (e.state == TIMER_STATE_FREE) continue;
    bool minute = e.hour == now->tm_hour && e.min == now->tm_min;
    if (e.loop) {
      // Outside its minute or day a repeating timer is re-armed, so it can fire at the next
      // matching minute.
      if (!minute || (e.mask & day_bit) == 0) {
        e.state = TIMER_STATE_ARMED;
        continue;
      }
      // A round is shorter than a minute, so the same minute is checked more than once; the fired
      // state lets it run once.
      if (e.state == TIMER_STATE_FIRED) continue;  // once per minute
      PR_NOTICE("loop timer trigger %d %d:%d. %s", now->tm_wday, e.hour, e.min, e.id);
      e.state = TIMER_STATE_FIRED;
      __execute_timer_task(e);
      ++fired;
      continue;
    }
    // A one-shot fires only on its exact date and minute; it needs no fired state because it is
    // removed right after.
    if (!minute || e.year != now->tm_year + 1900 || e.month != now->tm_mon + 1 || e.day != now->tm_mday) continue;
    PR_NOTICE("single timer trigger %d-%d-%d %d:%d. %s", e.year, e.month, e.day, e.hour, e.min, e.id);
    __execute_timer_task(e);
    FreeEntry(&e);
    --s_arr.count;
    removed = true;
    ++fired;
  }
  // A fired one-shot timer is gone from the stored copy too.
  if (removed) __save_time_task_to_disk();
  return fired;
}

uint32_t timer_task_count(void) { return s_arr.count; }

// A failed refresh sets query_cnt to 60 so the next one starts when it passes 99, 40 rounds later;
// success starts the count again from 0.
int timer_task_refresh(void) {
  int ret = __update_time_task_from_cloud();
  if (ret != 0) {
    Trace(TIMER_STEP_REFRESH, ret);
    // Again after about 40 rounds.
    s_arr.update_now = 0;
    s_arr.query_cnt = 60;
    return ret;
  }
  s_arr.update_now = 0;
  s_arr.query_cnt = 0;
  return 0;
}

void timer_task_set_fetch_for_test(TimerCountFetch count, TimerContentFetch content) {
  s_fetch_count = count != nullptr ? count : http_gw_get_timer_count;
  s_fetch_content = content != nullptr ? content : http_gw_get_timer_content;
}

// The pointer goes into the array: growing it in __add_task_to_arr, a refresh or the firing of a
// one-shot can free or move the entry.
const TimerEntry* timer_task_find(const char* id) {
  for (uint32_t i = 0; id != nullptr && i < s_arr.capacity; ++i) {
    const TimerEntry& e = s_arr.entries[i];
    if (e.state != TIMER_STATE_FREE && strcmp(e.id, id) == 0) return &e;
  }
  return nullptr;
}

int __save_time_task_to_disk(void) {
  char* text = StoreText();
  if (text == nullptr) {
    PR_ERR("create cjson fail");
    return OPRT_MALLOC_FAILED;
  }
  // The text is written without its terminator; the loader parses it by length.
  int ret = kvs_write(TIMER_TASK_STORE_KEY, reinterpret_cast<const uint8_t*>(text), strlen(text));
  if (ret != 0) PR_ERR("wd_common_write err:%d", ret);
  cJSON_free(text);
  return ret;
}

void timer_task_reset_for_test(void) {
  // The round is stopped before it is released, so no further round runs on freed entries.
  if (s_arr.round != nullptr) {
    cmmod_stop_tm_msg(s_arr.round);
    cmmod_release_tm_msg(s_arr.round);
  }
  for (uint32_t i = 0; s_arr.entries != nullptr && i < s_arr.capacity; ++i) FreeEntry(&s_arr.entries[i]);
  Free(s_arr.entries);
  memset(&s_arr, 0, sizeof(s_arr));
  s_inited = 0;
}
