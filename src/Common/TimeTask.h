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
// Stops a timer, whatever runs; returns the id.
int StopTimeTask(int id);
// A timer's event ends the expiry it handles with this: the countdown, at 0,
// stops. A countdown that a thread started meanwhile without a step of this
// timer runs on. A stop the event means (code it calls that ends the timer's
// work) is a StopTimeTask.
void EndTimeTaskExpiry(int id);

// A step against a timer's event, for as long as it lives: meanwhile the
// event neither runs nor is halfway through; one already running is waited
// for. An event runs only while its countdown is still at 0 once it holds
// its step, so a caller that checks the timer (or the state its event
// changes), acts and starts or stops the timer in one step does all of that
// wholly before or wholly after an expiry: a relay switched on as its pulse
// ends gets a whole new pulse, never a switch-off right after it.
//
//   TimeTaskStep step(TIMER_GATE);
//   ... check, switch on, StartTimeTask(TIMER_GATE, ticks) ...
//
// Steps nest: a thread may take its own again, and an event may take the
// steps of other timers (in the order TimeTask.cpp gives). The two-timer
// form holds both without a lock-order hazard between them (a talk that
// starts ends both the view's auto-close and the ring's timeout).
class TimeTaskStep {
 public:
  explicit TimeTaskStep(int id);
  TimeTaskStep(int first, int second);
  ~TimeTaskStep();
  TimeTaskStep(const TimeTaskStep&) = delete;
  TimeTaskStep& operator=(const TimeTaskStep&) = delete;

 private:
  std::recursive_mutex* first_ = nullptr;
  std::recursive_mutex* second_ = nullptr;
};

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
// Tests: holds timer id's event off as if it ran now, for as long as the
// returned lock lives.
std::unique_lock<std::recursive_mutex> HoldTimeTaskEventForTest(int id);
// Tests: the lock of timer id's steps, to see a thread wait on it.
const void* TimeTaskStepLockForTest(int id);
// Tests: a call made in every event once it holds its step and found its
// countdown still at 0, before its handler runs (nullptr: none).
void SetTimeTaskEventEntryForTest(std::function<void(int id)> entry);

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
