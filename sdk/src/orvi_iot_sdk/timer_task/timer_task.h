// Local timer tasks: the schedules users set in the cloud ("at 07:30 on
// weekdays set DP 1"), kept in the store under "timer_arr" so that they
// survive restarts, and fired on the device's local clock every 15 s round
// as data-point commands. Started once the device is activated.
#pragma once

#include <cstdint>
#include <ctime>

#define TIMER_TASK_STORE_KEY "timer_arr"
#define TIMER_TASK_ROUND_MS 15000
#define TIMER_TASK_CLOUD_MAX 30  // a longer cloud list is refused
#define TIMER_TASK_PAGE 6        // timers per content request

// Weekday mask bits: 0x40 Sunday, 0x20 Monday ... 0x01 Saturday.
enum { TIMER_STATE_FREE = 0, TIMER_STATE_ARMED = 1, TIMER_STATE_FIRED = 2 };

struct TimerEntry {
  uint8_t state;  // TIMER_STATE_*
  uint8_t hour;   // 0..23
  uint8_t min;    // 0..59
  uint8_t loop;   // 1 weekly by the mask, 0 once on the date
  char* id;       // the cloud's timer id (Malloc'd)
  uint32_t mask;  // weekly
  uint16_t year;  // once
  uint8_t month;  // 1..12
  uint8_t day;
  char* dps;      // the data-point JSON text to apply (Malloc'd)
};

// Once: the array of that capacity, the "timer" log sequence, the 15 s round,
// the update-now flag, the stored copy. 0 (also on a later call) or the
// failing step's result.
int timer_task_init(uint32_t capacity);
// The cloud says the list changed: the next round but one fetches it.
void timer_task_update_notify(void);
// One check of every entry against the local time (the round calls it with
// the local time now, summer hour included). The number of entries fired.
int timer_task_check(const struct tm* now);
// Fetches the list from the cloud when its fetch time changed: the new list
// is built apart and replaces the running one only when every page arrived,
// then stored. 0, or the failed request's error (a new try in about 40
// rounds).
int timer_task_refresh(void);
// Tests: the cloud's count and content requests replaced (null: the real ones).
struct cJSON;
typedef int (*TimerCountFetch)(cJSON** result);
typedef int (*TimerContentFetch)(uint32_t offset, uint32_t limit, cJSON** result);
void timer_task_set_fetch_for_test(TimerCountFetch count, TimerContentFetch content);
// The entry in use with that id, or null (tests).
const TimerEntry* timer_task_find(const char* id);
// The entries in use (tests and the store writer).
uint32_t timer_task_count(void);
// Adds an entry (texts copied) into the first free slot, growing the array.
// 0, -2 bad input (hour, minute, date or empty texts), -3 out of memory.
int __add_task_to_arr(const TimerEntry* entry);
// Writes the array to the store. 0 or the store's error.
int __save_time_task_to_disk(void);
// Tests: every entry freed and the module as before timer_task_init.
void timer_task_reset_for_test(void);
