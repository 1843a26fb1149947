// Timer service: 31 fixed software timers ticked every 10 ms on TimeTaskThread,
// and the wall-clock sync (NTP through chronyd, monitors, the cloud). The
// thread sleeps through the ticks in which nothing is due and runs them when
// it wakes; a start wakes it, and its countdown counts from the start.
#pragma once

#include <stdint.h>
#include <time.h>

#include <functional>
#include <mutex>

constexpr int kTimeTaskCount = 31;
// Countdowns are 32-bit so that long relay and view times can never wrap into
// "never expires"; this value means stopped.
constexpr uint32_t kTimeTaskStopped = 0xFFFFFFFFu;

enum TimeTaskId {
  TIMER_AUTO_CLOSE_VIDEO = 0,
  TIMER_EXIT_CONFIG = 1,
  TIMER_UNLOCK = 2,
  TIMER_GATE = 3,
  TIMER_DING_DONG = 4,
  TIMER_TAKEUP = 5,
  TIMER_HEART_BEAT = 6,
  TIMER_RECORD = 7,
  TIMER_RECORD_DELAY = 8,
  TIMER_MD_ALARM = 9,
  TIMER_INFO_KEY = 10,
  TIMER_TAKEOFF = 11,
  TIMER_TIME_SYNC = 12,
  TIMER_IP_DETECT = 13,
  TIMER_RING_SEND = 14,
  TIMER_AMP_OFF = 15,
  TIMER_MEDIA_LED = 16,
  TIMER_PUSH_WAIT = 17,
  TIMER_SER_BOARD = 18,
  TIMER_AMP = 19,
  TIMER_LOCK_LED = 20,
  TIMER_BEEP = 21,
  TIMER_TAKEOFF_DB_CHK = 22,
  TIMER_CAPTURE = 23,
  TIMER_NAMEPLATE = 24,
  TIMER_FLOOR_DEV = 25,
  TIMER_BIND = 26,
  TIMER_KB_RESET = 27,
  TIMER_MD_MSG = 28,
  TIMER_QR_FEEDBACK = 29,
  TIMER_NET_WARNING = 30,
};

struct TimeTaskItem {
  uint16_t id;
  char name[16];
  uint32_t countdown;  // 10 ms ticks; kTimeTaskStopped = stopped
  void (*handler)();
};

// Sets a countdown (ticks of 10 ms); ignored for an id above 30.
void StartTimeTask(int id, uint32_t ticks);
// Wakes TimeTaskThread to look for its next work (a countdown it runs was set
// elsewhere, such as an image's blink).
void TimeTaskWake();
// Runs set with the ticks the sleeping thread has yet to run (0 while it does
// not run), which a countdown the thread steps must add when it is set now,
// so that it counts from now; the thread runs no tick meanwhile.
void WithTimeTaskPendingTicks(const std::function<void(uint32_t pending)>& set);
// Stops a timer; returns the id. Called by a timer's own event, it ends the
// expiry that event handles and nothing newer: a countdown that another
// thread started meanwhile runs on.
int StopTimeTask(int id);
// Holds timer id's event off, or waits for a running one to end, for as long
// as the returned lock lives. A timer's event runs only while its countdown
// is still at 0 once it holds this lock, so a caller that checks the timer,
// acts and starts it under the lock does all of that as one step against the
// event: a relay switched on as its pulse ends gets a whole new pulse, never
// a switch-off right after it. The lock is the thread's own to take again.
std::unique_lock<std::recursive_mutex> HoldTimeTaskEvent(int id);
int IsTimeTaskRunning(int id);
int IsTimeTaskStopped(int id);
// The ticks left (what the running thread has yet to catch up is counted off).
uint32_t GetTimeTaskCountdown(int id);
const char* GetTimeTaskName(int id);

time_t GetMonotonicSec();
// Tests: holds the monotonic seconds at a value (0: the real clock again), so
// that ageing by monotonic time runs without real hours passing.
void SetMonotonicSecForTest(time_t seconds);
uint64_t GetCurrentTimeMs();
int IsTimerThreadAlive();
// Tests: count TimeTaskThread as started without running it.
void SetTimerThreadAliveForTest(int alive);

// Tests: every countdown and the time-sync state as at process start.
void TimeTasksResetForTest();

// One pass of TimeTaskThread without its sleep (tests drive the service with it).
void TimeTaskTick();
// Start-up: TimeTaskThread and the NTP thread.
int StartTimeTaskThreads();
// TimeTaskThread alone, and its end (tests).
int StartTimeTaskThread();
void StopTimeTaskThread();

// Timer 6's period from the bind state.
void ResetHeartBeatTimer();

// Monitor command 52: {"Time": UNIX seconds, "BindEvidenceJson": evidence}.
void HandleTimeSyncRequest(const char* json);
// Start-up clock set: 2024-01-01 00:00:00, then the clock chip when it reads back.
void SetSystemTimeFromRtc();
int IsRtcValid();
int IsNtpSynced();
void SetTimeSyncedByNtp(int synced);
int IsTimeSyncedByMonitor();
// A new time-sync host is asked for the time again.
void ClearTimeSyncedByMonitor();

// The zone offset in seconds of a Timezone index (0 outside the table).
long GetTimezoneOffset(int index);
// Sets the device clock from UNIX seconds: the clock holds local time, so the
// configured zone offset is added; the clock chip is written too.
void SetDeviceClockFromUtc(time_t utc);
// Whether a received UNIX time may be set: the board's C library may keep
// time_t in 32 bits, so the local time (utc plus the configured zone offset)
// must lie within 0..2^31-1 too. Checked before any conversion, so every
// build answers alike. 1 / 0.
int IsSettableUtc(int64_t utc);

// One pass of the NTP thread's work (tests); returns 1 when it synced. A
// failed attempt holds the next one back (4 s, twice as long after each
// further failure, at most the update cycle; other server, port or zone
// settings end the hold), measured on GetMonotonicSec.
int NtpSyncOnce();

// Timer handlers owned by this module.
void TakeoffTimerEvent();
void TakeoffDbChkTimerEvent();
void TimeSyncTimerEvent();
