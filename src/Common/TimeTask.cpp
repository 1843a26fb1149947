// Timer service and time sync. All timer handlers run on TimeTaskThread; other
// threads start and stop timers with single atomic stores (a start also wakes
// the thread, which sleeps while nothing is due). An event runs in a step of
// its timer (TimeTaskStep), and only while its countdown is still at 0
// there: the end of a countdown and a step of another thread never
// interleave halfway.
#include "TimeTask.h"

#include <cjson/cJSON.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "DeviceEvent.h"
#include "ComTask.h"
#include "Global.h"
#include "JsonValue.h"
#include "MonitorList.h"
#include "NetWork.h"
#include "RouteHelper.h"
#include "SecretText.h"
#include "SystemInit.h"
#include "ThreadUtil.h"
#include "WebProc.h"
#include "wdt.h"
#include "Floor/FloorConfig.h"
#include "Media/AlarmProc.h"
#include "Media/Audio.h"
#include "Media/Capture.h"
#include "Media/OsdImage.h"
#include "Media/mp4Encode.h"
#include "Media/sip/SIPCall.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/OutputControl.h"
#include "Peripheral/PCF8563.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/RF433.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {

template <int Id>
void StopSelf() {
  EndTimeTaskExpiry(Id);
}

void AutoCloseVideoTimerEvent() {
  SetMediaStatus(NORMAL);
  LED_SetAllLights(0);
  EndTimeTaskExpiry(TIMER_AUTO_CLOSE_VIDEO);
}

void ExitConfigTimerEvent() {
  ExitConfigMode();
  EndTimeTaskExpiry(TIMER_EXIT_CONFIG);
}

void UnlockTimerEvent() {
  Orvi_UploadDoorLockStatus(0);
  Per_SetLockOutput(0);
  LED_SetLockLight(0);
  EndTimeTaskExpiry(TIMER_UNLOCK);
}

void GateTimerEvent() {
  Per_SetGateOutput(0);
  LED_SetLockLight(0);
  EndTimeTaskExpiry(TIMER_GATE);
}

void DingDongTimerEvent() {
  Per_SetRingBellOutput(0);
  EndTimeTaskExpiry(TIMER_DING_DONG);
}

// Whether anyone still listens when the speaker's use ends: an app viewer or
// a monitor's RTSP client. Read before the event's step, as the counts are
// kept under the cloud SDK's and the RTSP server's own locks, whose holders
// (an app's talk starting) wait for this step: the event would wait on them.
thread_local bool takeup_listened = false;

void ReadTakeupListeners() {
  takeup_listened = Orvi_GetOnlineUserNum() > 0 || RTSPGetBindClientCount() != 0;
}

void TakeupTimerEvent() {
  EndTimeTaskExpiry(TIMER_TAKEUP);
  if (!takeup_listened) {
    Per_CtrAudioIOMode(5);
    Per_CtrAECMode(5);
  } else {
    Per_CtrAudioIOMode(1);
  }
}

void HeartBeatTimerEvent() {
  if (BroadcastBindInfo() != 0) {
    StartTimeTask(TIMER_HEART_BEAT, 6000);
  } else {
    StartTimeTask(TIMER_HEART_BEAT, GetHeartBeatCount() < 3 ? 300 : 1000);
  }
}

void RecordTimerEvent() {
  MP4RecordStop();
  StopTimeTask(TIMER_RECORD_DELAY);
}

void RecordDelayTimerEvent() {
  MP4RecordStop();
  EndTimeTaskExpiry(TIMER_RECORD_DELAY);
}

void InfoKeyTimerEvent() {
  if (LED_GetStatusLightState() == 0) {
    LED_SetStatusLightState(0);
    EndTimeTaskExpiry(TIMER_INFO_KEY);
  } else {
    LED_UpdateNetLight();
  }
}

std::string detected_address;

void IpDetectTimerEvent() {
  char address[16] = "";
  GetIPAddr(address, sizeof(address));
  if (detected_address != address) {
    Route_ResetRoute();
    if (BroadcastDeviceInfo() == 0) detected_address = address;
  }
  StartTimeTask(TIMER_IP_DETECT, 600);
}

void AmpOffTimerEvent() {
  Per_CtrSpeakerAmp(0);
  EndTimeTaskExpiry(TIMER_AMP_OFF);
}

void MediaLedTimerEvent() {
  if (LED_GetMediaBlinkValue() != 0) {
    LED_SetMediaLight(GetMediaStatus());
    return;
  }
  int status = GetMediaStatus();
  if (status == NORMAL || status == MONITOR) {
    LED_ResetMediaLights();
    LED_SetMediaLight(status);
  }
  EndTimeTaskExpiry(TIMER_MEDIA_LED);
}

int ser_board_calls = 0;

void SerBoardTimerEvent() {
  if (ser_board_calls >= 10) {
    EndTimeTaskExpiry(TIMER_SER_BOARD);
    return;
  }
  ++ser_board_calls;
  if (ser_board_calls == 8) RF433_SerialBoardHook(1);
  RF433_SerialBoardHook(0);
  StartTimeTask(TIMER_SER_BOARD, 20);
}

void LockLedTimerEvent() {
  if (LED_GetLockLedValue() == 0) {
    LED_SetLockLight(0);
    EndTimeTaskExpiry(TIMER_LOCK_LED);
  } else {
    LED_SetLockLight(255);
  }
}

void BeepTimerEvent() {}  // the board's beep hook is empty

void CaptureTimerEvent() { StartCaptureThread(); }

void NameplateTimerEvent() { EndTimeTaskExpiry(TIMER_NAMEPLATE); }  // nameplate light hook is empty

void KbResetTimerEvent() {
  RF433_KeyResetHook();
  EndTimeTaskExpiry(TIMER_KB_RESET);
}

struct TimerSlot {
  const char* name;
  void (*handler)();
  // What the event reads before it takes its step (on the same thread).
  void (*before_step)() = nullptr;
};

const TimerSlot kTimerSlots[kTimeTaskCount] = {
    {"AutoCloseVideo", AutoCloseVideoTimerEvent},
    {"ExitConfig", ExitConfigTimerEvent},
    {"Unlock", UnlockTimerEvent},
    {"Gate", GateTimerEvent},
    {"DingDong", DingDongTimerEvent},
    {"Takeup", TakeupTimerEvent, ReadTakeupListeners},
    {"HeartBeat", HeartBeatTimerEvent},
    {"Record", RecordTimerEvent},
    {"RecordDelay", RecordDelayTimerEvent},
    {"MDAlarm", StopSelf<TIMER_MD_ALARM>},
    {"InfoKey", InfoKeyTimerEvent},
    {"Takeoff", TakeoffTimerEvent},
    {"TimeSync", TimeSyncTimerEvent},
    {"IPDetect", IpDetectTimerEvent},
    {"RingSend", RingSendTimerEvent},
    {"AmpOff", AmpOffTimerEvent},
    {"MediaLed", MediaLedTimerEvent},
    {"PushWait", StopSelf<TIMER_PUSH_WAIT>},
    {"SerBoard", SerBoardTimerEvent},
    {"Amp", StopSelf<TIMER_AMP>},
    {"LockLed", LockLedTimerEvent},
    {"Beep", BeepTimerEvent},
    {"TakeoffDbChk", TakeoffDbChkTimerEvent},
    {"Capture", CaptureTimerEvent},
    {"Nameplate", NameplateTimerEvent},
    {"FloorDev", FloorDevAgeingTimerEvent},
    {"Bind", FloorAutoBindTimerEvent},
    {"KBReset", KbResetTimerEvent},
    {"MDMsg", AlarmHoldTimerEvent},
    {"QRFeedback", StopSelf<TIMER_QR_FEEDBACK>},
    {"NetWarning", NetWarningBlink},
};

// Every timer starts stopped except "FloorDev" (300 s).
struct Countdowns {
  std::atomic<uint32_t> value[kTimeTaskCount];
  Countdowns() {
    for (auto& countdown : value) countdown = kTimeTaskStopped;
    value[TIMER_FLOOR_DEV] = 30000;
  }
};
Countdowns countdowns;

std::atomic<int> timer_thread_alive{0};

// Time-sync state.
std::atomic<uint32_t> time_sync_count{0};
std::atomic<int> synced_by_ntp{0};
std::atomic<int> synced_by_monitor{0};
std::atomic<int> rtc_valid{0};

const long kTimezoneOffsets[] = {-43200, -39600, -36000, -32400, -28800, -25200, -21600, -18000, -14400,
                                 -12600, -10800, -7200,  -3600,  0,      3600,   7200,   10800,  12600,
                                 14400,  16200,  18000,  19800,  20700,  21600,  23400,  25200,  28800,
                                 32400,  34200,  36000,  39600,  43200,  46800,  50400};

void SetDeviceClock(time_t local_seconds) {
  struct timeval tv;
  tv.tv_sec = local_seconds;
  tv.tv_usec = 0;
  if (Plat_SetClock(&tv) != 0) perror("settimeofday");
  tzset();
}

// The clock holds local time with no zone of its own, so calendar fields are
// read from it without a zone.
void WriteClockToRtc() {
  time_t now = Plat_Time();
  struct tm calendar;
  gmtime_r(&now, &calendar);
  RtcTime rtc{calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
              calendar.tm_min,         calendar.tm_sec,     calendar.tm_wday};
  PCF8563_SetTime(&rtc);
}

// The thread runs one tick for every 10 ms of the monotonic clock, but it
// sleeps through the ticks in which nothing is due: at idle the nearest timer
// is seconds away, and waking a hundred times a second cost more than all the
// timers' work. It catches up the ticks it slept through when it wakes (none
// of them had anything due), and a timer started meanwhile wakes it. A start
// adds the ticks the thread has still to catch up, so every countdown counts
// from its own start (StartTimeTask).
constexpr int64_t kTickMs = 10;
// The watchdog hears from the thread several times a second however idle it is.
constexpr uint32_t kLongestSleepTicks = 25;

struct TimerThread {
  std::mutex tick_lock;  // a tick's step of one countdown, and a start's catch-up allowance
  bool ticking = false;  // under tick_lock: the thread runs
  int64_t ran_tick = 0;  // under tick_lock: the last tick the thread ran
  std::mutex wake_lock;
  std::condition_variable wake;
  bool wake_requested = false;  // under wake_lock
  bool stop = false;            // under wake_lock
  std::mutex control_lock;      // the handle while the thread starts and stops
  bool started = false;         // under control_lock
  pthread_t handle;
};
// Never destroyed: the thread may still run while the process exits.
TimerThread& timer_thread = *new TimerThread();
thread_local bool on_timer_thread = false;

// One lock per timer: its steps (TimeTaskStep), its event among them.
// Recursive: an event may call code that takes its own timer's step (a
// relay's switch-off, the audio mode).
//
// Steps that hold more than one timer take them in this order, and an event
// takes further steps in it too: the view's auto-close (0) and the ring's
// timeout (11) together; then the ring's re-send (14) or the media light's
// blink (16), which take no further step; then the SIP stack's loop lock;
// then the speaker's use (5); then the amplifier's switch-off (15). The
// relays, the record delay, the network warning and the others take no step
// while they hold theirs.
std::recursive_mutex event_locks[kTimeTaskCount];

bool IsTimerId(int id) { return id >= 0 && id < kTimeTaskCount; }

std::mutex event_entry_lock;
std::shared_ptr<std::function<void(int)>> event_entry;  // under event_entry_lock

void CallEventEntry(int id) {
  std::shared_ptr<std::function<void(int)>> entry;
  {
    std::lock_guard<std::mutex> guard(event_entry_lock);
    entry = event_entry;
  }
  if (entry) (*entry)(id);
}

// A countdown that reached 0 runs its event, unless a start or a stop came
// before the event got its step: that caller then owns the timer, and this
// expiry is over.
void RunExpiredEvent(int id) {
  const TimerSlot& slot = kTimerSlots[id];
  if (slot.before_step != nullptr) slot.before_step();
  std::lock_guard<std::recursive_mutex> guard(event_locks[id]);
  if (countdowns.value[id] != 0) return;
  CallEventEntry(id);
  slot.handler();
}

int64_t NowTick() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / kTickMs;
}

// Ticks until the next one with work: a countdown that reaches 0, one at 0
// (its handler runs every tick), an image's blink or hold.
uint32_t TicksToNextWork() {
  uint32_t next = kLongestSleepTicks;
  for (const auto& countdown : countdowns.value) {
    uint32_t value = countdown;
    if (value == kTimeTaskStopped) continue;
    if (value == 0) return 1;
    if (value < next) next = value;
  }
  uint32_t image = OSD_ImageTicksToNextChange();
  return image < next ? (image == 0 ? 1 : image) : next;
}

void SleepUntilTick(int64_t tick) {
  using namespace std::chrono;
  steady_clock::time_point until{milliseconds(tick * kTickMs)};
  std::unique_lock<std::mutex> guard(timer_thread.wake_lock);
  timer_thread.wake.wait_until(guard, until,
                               [] { return timer_thread.wake_requested || timer_thread.stop; });
  timer_thread.wake_requested = false;
}

bool TimerThreadStopping() {
  std::lock_guard<std::mutex> guard(timer_thread.wake_lock);
  return timer_thread.stop;
}

void* TimeTaskThread(void*) {
  SetThreadName("TimeTaskThread");
  on_timer_thread = true;
  {
    std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
    timer_thread.ran_tick = NowTick();
    timer_thread.ticking = true;
  }
  timer_thread_alive = 1;
  while (!TimerThreadStopping()) {
    int64_t due;
    {
      std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
      due = NowTick() - timer_thread.ran_tick;
    }
    for (; due > 0; --due) TimeTaskTick();
    int64_t ran_tick;
    {
      std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
      ran_tick = timer_thread.ran_tick;  // only this thread moves it
    }
    SleepUntilTick(ran_tick + TicksToNextWork());
  }
  std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
  timer_thread.ticking = false;
  return nullptr;
}

// NTP bookkeeping of the last successful attempt.
struct NtpAttempt {
  bool done = false;
  time_t when = 0;
  std::string server;
  uint16_t port = 0;
  uint8_t timezone = 0;
};
NtpAttempt last_ntp;

// A chronyd that cannot work (no name resolution, no route, no program) ends
// at once, and the thread's next pass comes 100 ms later: without a pause it
// would start chronyd ten times a second for as long as the fault lasts. So a
// failed attempt holds the next one back, kNtpFirstRetrySec after the first
// failure and twice as long after each further one, never longer than the
// update cycle. A success, or other server, port or zone settings, end the
// hold at once.
constexpr time_t kNtpFirstRetrySec = 4;

struct NtpRetry {
  int failures = 0;  // failed attempts in a row
  time_t not_before = 0;
  std::string server;
  uint16_t port = 0;
  uint8_t timezone = 0;
};
NtpRetry ntp_retry;

time_t NtpRetryWait(int failures, uint16_t cycle_minutes) {
  time_t bound = std::max<time_t>(static_cast<time_t>(cycle_minutes) * 60, kNtpFirstRetrySec);
  time_t wait = kNtpFirstRetrySec;
  for (int i = 1; i < failures && wait < bound; ++i) wait *= 2;
  return std::min(wait, bound);
}

bool NtpRetryHeld(const std::string& server, uint16_t port, uint8_t timezone) {
  return ntp_retry.failures > 0 && GetMonotonicSec() < ntp_retry.not_before && ntp_retry.server == server &&
         ntp_retry.port == port && ntp_retry.timezone == timezone;
}

// Holds the next attempt back; returns the seconds it waits.
time_t NtpNoteFailure(const std::string& server, uint16_t port, uint8_t timezone, uint16_t cycle_minutes) {
  bool same = ntp_retry.server == server && ntp_retry.port == port && ntp_retry.timezone == timezone;
  ntp_retry.failures = same ? ntp_retry.failures + 1 : 1;
  ntp_retry.server = server;
  ntp_retry.port = port;
  ntp_retry.timezone = timezone;
  time_t wait = NtpRetryWait(ntp_retry.failures, cycle_minutes);
  ntp_retry.not_before = GetMonotonicSec() + wait;
  return wait;
}

// A server name goes into chronyd's configuration file: host names and
// addresses only, nothing that could add a directive.
bool IsValidNtpServer(const char* server) {
  if (server == nullptr || server[0] == '\0') return false;
  for (const char* c = server; *c; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '-' || *c == ':' || *c == '_';
    if (!ok) return false;
  }
  return true;
}

// The whole seconds of every measurement line; measured counts them.
long ParseChronyOffset(const std::string& log, int* measured) {
  static const char kMarker[] = "System clock wrong by ";
  long offset = 0;
  *measured = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(kMarker);
    if (at == std::string::npos) continue;
    int whole = 0;
    char fraction[64];
    if (sscanf(line.c_str() + at + sizeof(kMarker) - 1, "%d.%63s", &whole, fraction) >= 1) {
      offset += whole;
      ++*measured;
    }
  }
  return offset;
}

void* NtpThread(void*) {
  for (;;) {
    if (synced_by_ntp) {
      SleepMs(1000);
      continue;
    }
    NtpSyncOnce();
    SleepMs(100);
  }
  return nullptr;
}
}  // namespace

void StartTimeTask(int id, uint32_t ticks) {
  if (!IsTimerId(id)) return;
  WithTimeTaskPendingTicks([id, ticks](uint32_t pending) {
    uint64_t value = static_cast<uint64_t>(ticks) + pending;
    countdowns.value[id] = value >= kTimeTaskStopped ? kTimeTaskStopped - 1 : static_cast<uint32_t>(value);
  });
  TimeTaskWake();
}

void WithTimeTaskPendingTicks(const std::function<void(uint32_t pending)>& set) {
  std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
  int64_t pending = timer_thread.ticking ? NowTick() - timer_thread.ran_tick : 0;
  set(pending > 0 ? static_cast<uint32_t>(pending) : 0);
}

void TimeTaskWake() {
  if (on_timer_thread) return;  // it looks for the next work before it sleeps
  std::lock_guard<std::mutex> guard(timer_thread.wake_lock);
  timer_thread.wake_requested = true;
  timer_thread.wake.notify_one();
}

int StopTimeTask(int id) {
  if (!IsTimerId(id)) return id;
  countdowns.value[id] = kTimeTaskStopped;
  return id;
}

void EndTimeTaskExpiry(int id) {
  if (!IsTimerId(id)) return;
  uint32_t expired = 0;
  countdowns.value[id].compare_exchange_strong(expired, kTimeTaskStopped);
}

TimeTaskStep::TimeTaskStep(int id) {
  if (!IsTimerId(id)) return;
  first_ = &event_locks[id];
  first_->lock();
}

TimeTaskStep::TimeTaskStep(int first, int second) {
  if (!IsTimerId(second) || second == first) second = -1;
  if (!IsTimerId(first)) std::swap(first, second);
  if (!IsTimerId(first)) return;
  first_ = &event_locks[first];
  if (second < 0) {
    first_->lock();
    return;
  }
  // Both at once, whatever order another thread takes them in.
  second_ = &event_locks[second];
  std::lock(*first_, *second_);
}

TimeTaskStep::~TimeTaskStep() {
  if (second_ != nullptr) second_->unlock();
  if (first_ != nullptr) first_->unlock();
}

std::unique_lock<std::recursive_mutex> HoldTimeTaskEventForTest(int id) {
  if (!IsTimerId(id)) return {};
  return std::unique_lock<std::recursive_mutex>(event_locks[id]);
}

const void* TimeTaskStepLockForTest(int id) { return IsTimerId(id) ? &event_locks[id] : nullptr; }

void SetTimeTaskEventEntryForTest(std::function<void(int id)> entry) {
  std::lock_guard<std::mutex> guard(event_entry_lock);
  event_entry = entry ? std::make_shared<std::function<void(int)>>(std::move(entry)) : nullptr;
}

int IsTimeTaskRunning(int id) {
  if (!IsTimerId(id)) return 0;
  uint32_t value = countdowns.value[id];
  return value >= 1 && value < kTimeTaskStopped;
}

int IsTimeTaskStopped(int id) {
  if (!IsTimerId(id)) return 0;
  return countdowns.value[id] == kTimeTaskStopped;
}

uint32_t GetTimeTaskCountdown(int id) {
  if (!IsTimerId(id)) return kTimeTaskStopped;
  uint32_t value = countdowns.value[id];
  if (value == kTimeTaskStopped) return value;
  std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
  if (!timer_thread.ticking) return value;
  // Less the ticks the sleeping thread has yet to run.
  int64_t pending = NowTick() - timer_thread.ran_tick;
  return value > pending ? static_cast<uint32_t>(value - pending) : 0;
}

const char* GetTimeTaskName(int id) { return !IsTimerId(id) ? "" : kTimerSlots[id].name; }

namespace {
std::atomic<time_t> held_monotonic{0};
}  // namespace

time_t GetMonotonicSec() {
  time_t held = held_monotonic.load();
  if (held != 0) return held;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

void SetMonotonicSecForTest(time_t seconds) { held_monotonic = seconds; }

void TimeTasksResetForTest() {
  Countdowns initial;
  for (int id = 0; id < kTimeTaskCount; ++id) countdowns.value[id] = initial.value[id].load();
  time_sync_count = 0;
  synced_by_ntp = 0;
  synced_by_monitor = 0;
  rtc_valid = 0;
  held_monotonic = 0;
  last_ntp = NtpAttempt();
  ntp_retry = NtpRetry();
}

uint64_t GetCurrentTimeMs() {
  struct timeval now;
  Plat_GetClock(&now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

int IsTimerThreadAlive() { return timer_thread_alive; }
void SetTimerThreadAliveForTest(int alive) { timer_thread_alive = alive ? 1 : 0; }

void TimeTaskTick() {
  {
    std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
    if (timer_thread.ticking && on_timer_thread) ++timer_thread.ran_tick;
  }
  for (int id = 0; id < kTimeTaskCount; ++id) {
    uint32_t value;
    {
      std::lock_guard<std::mutex> guard(timer_thread.tick_lock);
      value = countdowns.value[id];
      if (value == kTimeTaskStopped) continue;
      if (value > 0) {
        // A concurrent stop wins over our decrement.
        if (!countdowns.value[id].compare_exchange_strong(value, value - 1)) continue;
        value -= 1;
      }
    }
    // Each handler runs before the next countdown steps, so it may start or stop that one.
    if (value == 0) RunExpiredEvent(id);
  }
  OSD_TickImages();
  WdtRegisterThread(1, 0);
}

int StartTimeTaskThread() {
  std::lock_guard<std::mutex> guard(timer_thread.control_lock);
  if (timer_thread.started) return 0;
  {
    std::lock_guard<std::mutex> wake_guard(timer_thread.wake_lock);
    timer_thread.stop = false;
    timer_thread.wake_requested = false;
  }
  if (pthread_create(&timer_thread.handle, nullptr, TimeTaskThread, nullptr) != 0) {
    LOG_ERROR("create TimeTaskThread failed");
    return -1;
  }
  timer_thread.started = true;
  return 0;
}

void StopTimeTaskThread() {
  std::lock_guard<std::mutex> guard(timer_thread.control_lock);
  if (!timer_thread.started) return;
  {
    std::lock_guard<std::mutex> wake_guard(timer_thread.wake_lock);
    timer_thread.stop = true;
    timer_thread.wake.notify_one();
  }
  pthread_join(timer_thread.handle, nullptr);
  timer_thread.started = false;
}

int StartTimeTaskThreads() {
  int result = StartTimeTaskThread();
  if (CreateDetachedThread(NtpThread, nullptr, "NtpThread") != 0) result = -1;
  return result;
}

void ResetHeartBeatTimer() {
  uint32_t ticks = 6000;
  if (!IsAnyRingBound() && IsKModel() && GetStaticConfig()->ring_button_count == 1) {
    ticks = GetHeartBeatCount() < 3 ? 300 : 1000;
  }
  StartTimeTask(TIMER_HEART_BEAT, ticks);
}

void TakeoffTimerEvent() {
  Orvi_SetRingStatus(1);
  int rtsp_clients = RTSPGetBindClientCount();
  if (GetMediaStatus() == RING && rtsp_clients == 0) SetMediaStatus(NORMAL);
  if (SIP_GetCallCount() > 0) SIP_HangupAll();
  if (Orvi_GetOnlineUserNum() <= 0 && rtsp_clients == 0) LED_SetAllLights(0);
  StopToneReset(0);
  EndTimeTaskExpiry(TIMER_TAKEOFF);
}

void TakeoffDbChkTimerEvent() {
  EndTimeTaskExpiry(TIMER_TAKEOFF_DB_CHK);
  if (Orvi_GetOnlineUserNum() > 0) return;
  if (RTSPGetBindClientCount() > 0 && GetOnlineMonitorCount() > 0) return;
  LOG_INFO("status:0x%x", GetMediaStatus());
  OSD_StopImage(kOsdImageTalk);
  ClearTalkingMonitor();
  LED_SetAllLights(0);
  Per_CtrAudioIOMode(5);
  Per_CtrAECMode(5);
}

void TimeSyncTimerEvent() {
  if (synced_by_ntp) {
    StartTimeTask(TIMER_TIME_SYNC, 6000);
    return;
  }
  uint32_t count = ++time_sync_count;
  if (!synced_by_monitor) {
    SendTimeSyncRequest();
    if (count % 600 == 0 && Orvi_GetMqttStatus()) IPC_APP_Sync_Utc_Time();
    StartTimeTask(TIMER_TIME_SYNC, 600);
  } else {
    if (count % 60 == 0) {
      if (Orvi_GetMqttStatus()) {
        IPC_APP_Sync_Utc_Time();
      } else {
        SendTimeSyncRequest();
      }
    }
    StartTimeTask(TIMER_TIME_SYNC, 6000);
  }
}

long GetTimezoneOffset(int index) {
  if (index < 0 || index >= static_cast<int>(sizeof(kTimezoneOffsets) / sizeof(kTimezoneOffsets[0]))) return 0;
  return kTimezoneOffsets[index];
}

int IsSettableUtc(int64_t utc) {
  constexpr int64_t kLastClockSecond = INT32_MAX;  // 2038-01-19 03:14:07, a 32-bit time_t's last
  int64_t local = utc + GetTimezoneOffset(GetUserSetting()->Timezone);
  return utc >= 0 && utc <= kLastClockSecond && local >= 0 && local <= kLastClockSecond ? 1 : 0;
}

void SetDeviceClockFromUtc(time_t utc) {
  SetDeviceClock(utc + GetTimezoneOffset(GetUserSetting()->Timezone));
  WriteClockToRtc();
}

void HandleTimeSyncRequest(const char* json) {
  std::string error;
  cJSON* root = ParseJsonText(json, &error);
  if (root == nullptr) {
    LOG_ERROR_THROTTLED("error:%s", error.c_str());
    return;
  }
  cJSON* time_item = cJSON_GetObjectItemCaseSensitive(root, "Time");
  cJSON* evidence_item = cJSON_GetObjectItemCaseSensitive(root, "BindEvidenceJson");
  if (!cJSON_IsNumber(time_item) || !cJSON_IsString(evidence_item) || evidence_item->valuestring[0] == '\0') {
    cJSON_Delete(root);
    return;
  }
  // A time the board's clock may not hold is refused here, the same on
  // every build, rather than cast or added up into some other date.
  int64_t utc = 0;
  if (Json_WholeNumber(std::trunc(time_item->valuedouble), 0, INT32_MAX, &utc) != 0 || !IsSettableUtc(utc)) {
    LOG_ERROR_THROTTLED("time sync refused: Time is no time the clock takes");
    cJSON_Delete(root);
    return;
  }
  int matched = -1;
  for (int ring = kBindEntries - 1; ring >= 0; --ring) {
    // A copy: a bind or unbind on another thread changes the entry under
    // the bind module's lock.
    BindInfo entry;
    if (GetBindEntry(ring, &entry) != 0) continue;
    uint8_t wanted = kBindFlagBound | kBindFlagTimeHost;
    if ((entry.flags & wanted) == wanted && strcmp(entry.evidence, evidence_item->valuestring) == 0) {
      matched = ring;
      break;
    }
  }
  if (matched >= 0) {
    LOG_INFO("--Sync time success %d", matched);
    synced_by_monitor = 1;
    SetDeviceClockFromUtc(static_cast<time_t>(utc));
  }
  cJSON_Delete(root);
}

void SetSystemTimeFromRtc() {
  struct tm start;
  memset(&start, 0, sizeof(start));
  start.tm_year = 2024 - 1900;
  start.tm_mon = 0;
  start.tm_mday = 1;
  SetDeviceClock(timegm(&start));
  RtcTime rtc;
  if (PCF8563_GetTime(&rtc) != 0) {
    rtc_valid = 0;
    PCF8563_SetPresent(0);
    return;
  }
  // A chip that answers is written back on every later clock change.
  PCF8563_SetPresent(1);
  struct tm calendar;
  memset(&calendar, 0, sizeof(calendar));
  calendar.tm_year = rtc.year - 1900;
  calendar.tm_mon = rtc.month - 1;
  calendar.tm_mday = rtc.day;
  calendar.tm_hour = rtc.hour;
  calendar.tm_min = rtc.minute;
  calendar.tm_sec = rtc.second;
  SetDeviceClock(timegm(&calendar));
  rtc_valid = 1;
}

int IsRtcValid() { return rtc_valid; }
int IsNtpSynced() { return synced_by_ntp; }
void SetTimeSyncedByNtp(int synced) { synced_by_ntp = synced ? 1 : 0; }
int IsTimeSyncedByMonitor() { return synced_by_monitor; }
void ClearTimeSyncedByMonitor() { synced_by_monitor = 0; }

int NtpSyncOnce() {
  if (synced_by_ntp) return 0;
  const UserSetting* setting = GetUserSetting();
  if (setting->SetTimeMode != 1 || !IsNetworkReady()) return 0;
  std::string server = setting->NTPServer;
  uint16_t port = setting->NTPServerPort;
  uint8_t timezone = setting->Timezone;
  if (last_ntp.done && GetMonotonicSec() - last_ntp.when < static_cast<time_t>(setting->NTPUpdateCycle) * 60 &&
      last_ntp.server == server && last_ntp.port == port && last_ntp.timezone == timezone) {
    return 0;
  }
  if (NtpRetryHeld(server, port, timezone)) return 0;
  if (!IsValidNtpServer(server.c_str())) {
    time_t wait = NtpNoteFailure(server, port, timezone, setting->NTPUpdateCycle);
    LOG_ERROR("invalid NTP server, not used; looked at again in %ld s", static_cast<long>(wait));
    return 0;
  }
  std::string conf_path = Plat_Path("/tmp/chrony.conf");
  Plat_MakeParentDirs(conf_path);
  FILE* conf = fopen(conf_path.c_str(), "w");
  if (conf == nullptr) {
    time_t wait = NtpNoteFailure(server, port, timezone, setting->NTPUpdateCycle);
    LOG_ERROR("cannot write /tmp/chrony.conf: %s; next attempt in %ld s", strerror(errno), static_cast<long>(wait));
    return 0;
  }
  fprintf(conf, "server %s iburst port %d", server.c_str(), port);
  fclose(conf);

  int synced = 0;
  int status = Plat_System("/customer/chronyd -f /tmp/chrony.conf -Q -t 30 -l /tmp/chrony.log");
  if (status != 0) {
    time_t wait = NtpNoteFailure(server, port, timezone, setting->NTPUpdateCycle);
    LOG_WARN("chronyd failed with status %d (%d in a row), next attempt in %ld s", status, ntp_retry.failures,
             static_cast<long>(wait));
  } else {
    ntp_retry = NtpRetry();
    std::ifstream log_file(Plat_Path("/tmp/chrony.log"));
    std::stringstream log_text;
    log_text << log_file.rdbuf();
    int measurements = 0;
    long offset = ParseChronyOffset(log_text.str(), &measurements);
    if (!synced_by_ntp) {
      synced_by_ntp = 1;
      last_ntp.done = true;
      last_ntp.when = GetMonotonicSec();
      last_ntp.server = server;
      last_ntp.port = port;
      last_ntp.timezone = timezone;
      if (measurements == 0) {
        // No measurement is no offset of 0: "now + 0 + zone" would add the
        // zone once more to a clock that already holds local time, at every
        // sync. The attempt counts; the clock stays as it is.
        LOG_WARN("chronyd measured nothing, clock kept");
      } else {
        // chronyd measured the clock, which holds local time, against UTC:
        // now + offset is UTC, and the zone goes on once.
        SetDeviceClock(Plat_Time() + offset + GetTimezoneOffset(timezone));
        WriteClockToRtc();
        ShiftWebLoginFiles(offset);
        synced = 1;
      }
    }
  }
  remove(conf_path.c_str());
  remove(Plat_Path("/tmp/chrony.log").c_str());
  return synced;
}
