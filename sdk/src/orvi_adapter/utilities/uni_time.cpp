// The SDK clock, time zone and summer time. One mutex guards the stored time,
// its reference tick, the zone and the summer-time table; nothing here logs
// while holding it, as the log framework reads the clock under its own lock.
#include "orvi_adapter/utilities/uni_time.h"

#include <cstdio>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The whole SDK clock: posix and ref_tick together give the current time, synced and zone_set feed
// uni_is_time_synced, and sum holds the first sum_cnt summer-time ranges; every field is read and
// written under mutex.
struct TimeState {
  MutexHandle mutex;
  uint32_t posix;       // as last set
  uint64_t ref_tick;    // monotonic ms at which it was set
  int synced;
  int32_t zone_offset;
  int zone_set;
  uint32_t sum_cnt;
  SumTimeRange sum[SUM_TIME_TABLE_MAX];
};

TimeState g_time;

// Seconds in a common and a leap year, indexed by is_leap; the month table holds each month's
// length the same way, February being the only difference between its rows.
const uint32_t kYearSeconds[2] = {31536000u, 31622400u};
const uint32_t kMonthSeconds[2][12] = {
    {2678400, 2419200, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400,
     2592000, 2678400},
    {2678400, 2505600, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400,
     2592000, 2678400},
};

int is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Set while the state is being made: a failure logged from there reads the
// clock again, which must not wait for the initialisation in progress.
thread_local bool t_initialising = false;

// The flag stays set while the mutex is created, so a log line from that path that reads the clock
// skips ensure_init instead of re-entering uni_time_init's static initialiser.
int time_state_init() {
  t_initialising = true;
  memset(&g_time, 0, sizeof(g_time));
  g_time.ref_tick = uni_get_mono_ms();
  int ret = CreateMutexAndInit(&g_time.mutex);
  t_initialising = false;
  return ret;
}

// Every entry point makes sure the state exists, so nothing depends on the
// order in which the SDK's services come up.
void ensure_init() {
  if (!t_initialising) uni_time_init();
}

// Stored seconds plus the monotonic time since they were set: posix 1000 set at tick 5000 and read
// at tick 7500 gives 1002500 ms.
uint64_t now_ms_locked() { return static_cast<uint64_t>(g_time.posix) * 1000 + (uni_get_mono_ms() - g_time.ref_tick); }

int get_time_zone(const char* zone, int32_t* offset) {
  const char* p = zone;
  int negative = 0;
  // The sign is taken off before sscanf, so it applies to hours and minutes together: "-03:30"
  // gives -12600 s and "+05:30" gives 19800 s.
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  int hours = 0;
  int minutes = 0;
  int num = sscanf(p, "%d:%d", &hours, &minutes);
  // A text without both fields, such as "8", fails; this runs before the lock is taken, so its log
  // line never meets the mutex held.
  if (num < 2) {
    uni_log_print(nullptr, LOG_LEVEL_ERR, __FILE__, __LINE__, "__get_time_zone", "sscanf err,num:%d", num);
    return OPRT_INVALID_PARM;
  }
  int64_t seconds = static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60;
  *offset = static_cast<int32_t>(negative ? -seconds : seconds);
  return OPRT_OK;
}

}  // namespace

int uni_time_init(void) {
  // The function-local static runs time_state_init once, even when threads race, and later calls
  // return its stored result.
  static int ret = time_state_init();
  return ret;
}

void uni_time_reset(void) {
  ensure_init();
  LockMutex(g_time.mutex);
  // The handle is saved across the memset and put back, so the mutex locked above is the one
  // unlocked below.
  MutexHandle mutex = g_time.mutex;
  memset(&g_time, 0, sizeof(g_time));
  g_time.mutex = mutex;
  g_time.ref_tick = uni_get_mono_ms();
  UnlockMutex(g_time.mutex);
}

uint64_t uni_get_mono_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t uni_get_posix_time_ms(void) {
  ensure_init();
  LockMutex(g_time.mutex);
  uint64_t ms = now_ms_locked();
  UnlockMutex(g_time.mutex);
  return ms;
}

uint32_t uni_get_posix_time(void) { return static_cast<uint32_t>(uni_get_posix_time_ms() / 1000); }

int uni_set_posix_time(uint32_t posix, int mark) {
  ensure_init();
  LockMutex(g_time.mutex);
  uint64_t now = now_ms_locked() / 1000;
  // A value equal to the current second or up to 5 s behind it is ignored, so a late reply does
  // not pull the clock back: with the clock at 105, values 100 to 105 change nothing, while 99 or
  // 106 reset posix and the reference tick.
  if (!(now >= posix && now <= static_cast<uint64_t>(posix) + 5)) {
    g_time.posix = posix;
    g_time.ref_tick = uni_get_mono_ms();
  }
  if (mark == 1) g_time.synced = 1;
  UnlockMutex(g_time.mutex);
  return OPRT_OK;
}

int uni_is_time_synced(void) {
  ensure_init();
  LockMutex(g_time.mutex);
  int synced = g_time.synced && g_time.zone_set;
  UnlockMutex(g_time.mutex);
  return synced ? 0 : -1;
}

// The 64-bit monotonic tick never wraps, so uptime needs no carry bookkeeping.
int uni_get_system_time(uint32_t* sec, uint32_t* ms) {
  uint64_t tick = uni_get_mono_ms();
  if (sec != nullptr) *sec = static_cast<uint32_t>(tick / 1000);
  if (ms != nullptr) *ms = static_cast<uint32_t>(tick % 1000);
  return OPRT_OK;
}

int uni_posix_to_tm(uint32_t posix, struct tm* out) {
  if (out == nullptr) return 0;
  memset(out, 0, sizeof(*out));
  uint32_t rest = posix;
  int year = 1970;
  // Whole years are peeled off from 1970, then whole months of the year reached; for 2678400 the
  // year loop stops at 1970 and the month loop takes January, leaving 0: 1 February, 00:00:00,
  // weekday (31 + 4) % 7 = 0.
  while (rest >= kYearSeconds[is_leap(year)]) {
    rest -= kYearSeconds[is_leap(year)];
    ++year;
  }
  int month = 0;
  while (rest >= kMonthSeconds[is_leap(year)][month]) {
    rest -= kMonthSeconds[is_leap(year)][month];
    ++month;
  }
  out->tm_year = year - 1900;
  out->tm_mon = month;
  out->tm_mday = static_cast<int>(rest / 86400) + 1;
  rest %= 86400;
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_min = static_cast<int>(rest % 3600 / 60);
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_wday = static_cast<int>((posix / 86400 + 4) % 7);   // 1970-01-01 was a Thursday
  return 1;
}

uint32_t uni_tm_to_posix(const struct tm* tm) {
  if (tm == nullptr || tm->tm_mon < 0 || tm->tm_mon > 11) return 0;
  uint32_t seconds = 0;
  int year = tm->tm_year + 1900;
  // Mirrors uni_posix_to_tm: whole years from 1970, then the months before tm_mon in the target
  // year, then days, hours, minutes and seconds, tm_mday counting from 1.
  for (int y = 1970; y < year; ++y) seconds += kYearSeconds[is_leap(y)];
  for (int m = 0; m < tm->tm_mon; ++m) seconds += kMonthSeconds[is_leap(year)][m];
  seconds += static_cast<uint32_t>((tm->tm_mday - 1) * 86400 + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec);
  return seconds;
}

int uni_get_utc_tm(struct tm* out) {
  if (out == nullptr) return OPRT_INVALID_PARM;
  return uni_posix_to_tm(uni_get_posix_time(), out) ? OPRT_OK : OPRT_COM_ERROR;
}

int uni_set_time_zone(const char* zone) {
  if (zone == nullptr) return OPRT_INVALID_PARM;
  ensure_init();
  int32_t offset = 0;
  int ret = get_time_zone(zone, &offset);
  if (ret != OPRT_OK) return ret;
  LockMutex(g_time.mutex);
  g_time.zone_offset = offset;
  g_time.zone_set = 1;
  UnlockMutex(g_time.mutex);
  return OPRT_OK;
}

int uni_get_zone_offset(int32_t* offset) {
  if (offset == nullptr) return OPRT_INVALID_PARM;
  ensure_init();
  LockMutex(g_time.mutex);
  *offset = g_time.zone_offset;
  UnlockMutex(g_time.mutex);
  return OPRT_OK;
}

int uni_set_summer_time_table(const SumTimeRange* table, uint32_t count) {
  ensure_init();
  LockMutex(g_time.mutex);
  if (table == nullptr || count == 0) {
    g_time.sum_cnt = 0;
  } else {
    // A longer table is cut to its first SUM_TIME_TABLE_MAX ranges, so the memcpy never runs past
    // sum.
    g_time.sum_cnt = count < SUM_TIME_TABLE_MAX ? count : SUM_TIME_TABLE_MAX;
    memcpy(g_time.sum, table, g_time.sum_cnt * sizeof(SumTimeRange));
  }
  UnlockMutex(g_time.mutex);
  return OPRT_OK;
}

int uni_is_summer_time(uint32_t posix) {
  ensure_init();
  int inside = 0;
  LockMutex(g_time.mutex);
  // Stops at the first range holding posix; the ranges may overlap or come in any order.
  for (uint32_t i = 0; i < g_time.sum_cnt && !inside; ++i) {
    inside = posix >= g_time.sum[i].start && posix <= g_time.sum[i].end;
  }
  UnlockMutex(g_time.mutex);
  return inside;
}

int uni_is_summer_time_now(void) {
  uint32_t first = uni_get_posix_time();
  uint32_t second = uni_get_posix_time();
  if (second < first) return 0;   // the clock was set back in between
  return uni_is_summer_time(second);
}

int uni_get_local_tm(uint32_t posix, struct tm* out) {
  if (out == nullptr) return OPRT_INVALID_PARM;
  if (posix == 0) posix = uni_get_posix_time();
  int32_t offset = 0;
  uni_get_zone_offset(&offset);
  // Summing in 64 bits lets a negative offset be added before the cast; for posix 1000000 and
  // "+08:00" local is 1028800, plus 3600 in summer time.
  int64_t local = static_cast<int64_t>(posix) + offset + (uni_is_summer_time_now() ? 3600 : 0);
  return uni_posix_to_tm(static_cast<uint32_t>(local), out) ? OPRT_OK : OPRT_COM_ERROR;
}

int uni_get_local_tm_now(struct tm* out) { return uni_get_local_tm(0, out); }

uint32_t uni_get_posix_time_dst(void) {
  return uni_get_posix_time() + (uni_is_summer_time_now() ? 3600 : 0);
}

int uni_get_dst_tm(struct tm* out) {
  if (out == nullptr) return OPRT_INVALID_PARM;
  return uni_posix_to_tm(uni_get_posix_time_dst(), out) ? OPRT_OK : OPRT_COM_ERROR;
}
