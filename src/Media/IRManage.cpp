// Day/night switching with hysteresis and the reflection check of QR reading.
#include "IRManage.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/ThreadUtil.h"
#include "Peripheral/Peripheral.h"
#include "VideoSensor.h"
#include "mi/mi_isp.h"
#include "mi/mi_snr.h"

namespace {
constexpr const char* kIspFolder = "/tmp/ISPFile";
constexpr int kSwitchChecks = 5;  // a switch on the check after this many qualifying ones
constexpr int kNightHoldOff = 6;  // checks without the reflection check after entering night
constexpr int kIrOffChecks = 4;   // LEDs off for this many checks after a reflection
constexpr int kSamples = 5;       // reflection ring
// Start value of the minimum search in ReflectionCheck: a sample counts as the smallest only when
// it is below this value.
constexpr int32_t kSampleStart = 80000;
// At night, the current brightness and the one before it must both exceed the baseline by more
// than this to count as a reflection.
constexpr int32_t kReflectionRise = 30000;
// A baseline older than five minutes gives way to the next ring average, even a higher one.
constexpr int64_t kBaselineAgeMs = 300000;
// Above this brightness, Neutral takes its lower bounds from fixed values instead of the row's
// rg_min and bg_min.
constexpr int32_t kBrightScene = 60000;

// night_bv is the brightness below which day turns to night, and day_bv the brightness above which
// night may turn to day. In every row night_bv is below day_bv, so a brightness between them keeps
// the current mode. The rg and bg limits bound the R/G and B/G ratios, scaled by 256, that Neutral
// treats as a picture lit only by IR.
struct Thresholds {
  int32_t night_bv, day_bv;
  uint32_t rg_max, rg_min, bg_max, bg_min;
};
// By sensor ("sc2335", "sc223A") and row (wide angle + 2 or 4 for the IR variants).
const Thresholds kThresholds[2][6] = {
    {{-50000, -24800, 284, 210, 285, 210},
     {-46000, -16500, 284, 215, 285, 215},
     {-50000, -24800, 284, 240, 285, 237},
     {-46000, -16500, 284, 215, 285, 215},
     {-50000, -24800, 284, 240, 285, 237},
     {-46000, -16500, 284, 215, 285, 215}},
    {{-60000, -36000, 284, 210, 285, 210},
     {-56000, -27800, 284, 215, 285, 215},
     {-60000, -36000, 284, 217, 285, 210},
     {-56000, -27800, 284, 215, 285, 215},
     {-60000, -36000, 284, 235, 285, 220},
     {-56000, -27800, 284, 215, 285, 215}},
};

// These are atomic because the setters and getters run on other threads while IRCheckThread reads
// and writes them.
std::atomic<int> ir_mode{0};
std::atomic<int> night_vision_mode{0};
std::atomic<int> ir_led{0};
std::atomic<long> switch_pause_ms{1000};

// State of the checks: used by the check thread only.
struct CheckState {
  // One counter serves both directions. Any check that does not qualify resets it, so only
  // consecutive checks lead to a switch.
  int counter = 0;  // 0..255
  // Set to 2 after a forced-night check and to 1 after a forced-day check. It is cleared only when
  // automatic mode takes over after forced night.
  int last_forced = 0;
  int hold_off = 0;
  // While this is nonzero, IRCheckOnce only counts it down and does nothing else.
  int ir_off = 0;
  int32_t last_bv = 0;
  int32_t ring[kSamples] = {0, 0, 0, 0, 0};
  int ring_index = 0;
  // ring_index is the next slot to write. baseline is the lowest recent four-of-five average, and
  // baseline_ms is the time it was set.
  int32_t baseline = 0;  // 0: none
  int64_t baseline_ms = 0;
};
CheckState check;

// run_flag is read and written under run_lock. Stop clears it and notifies run_wake, which ends a
// pending wait at once.
std::mutex thread_lock;  // start and stop, one at a time
std::mutex run_lock;
std::condition_variable run_wake;
bool run_flag = false;
bool thread_running = false;
pthread_t check_thread;

// Uses the monotonic clock, so setting the wall clock does not change the baseline age.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Records the state before driving the LEDs, so GetIRLedState reflects the last request.
void Led(int on) {
  ir_led = on;
  Per_CtrIRLed(on);
}

void LoadProfile(const char* path) {
  MI_S32 result = MI_ISP_API_CmdLoadBinFile(0, path, 0);
  if (result != MI_SUCCESS) LOG_ERROR("LoadBinFile error(%#x)", static_cast<unsigned>(result));
}

// Waits while the thread runs; false when it was told to stop.
bool WaitRunning(long ms) {
  std::unique_lock<std::mutex> guard(run_lock);
  // wait_for returns true as soon as run_flag is false, meaning a stop. The negation therefore
  // gives true only when the whole wait passed while still running.
  return !run_wake.wait_for(guard, std::chrono::milliseconds(ms), [] { return !run_flag; });
}

// Reads the long-exposure table and writes it back unchanged. With log false, failures pass
// silently.
void RewriteLongExposureTable(bool log) {
  MI_ISP_AE_EXPO_TABLE_TYPE_t table;
  memset(&table, 0, sizeof(table));
  MI_S32 result = MI_ISP_AE_GetPlainLongExpoTable(0, &table);
  if (result != MI_SUCCESS) {
    if (log) LOG_ERROR("MI_ISP_AE_GetPlainLongExpoTable error(%#x)", static_cast<unsigned>(result));
    return;
  }
  result = MI_ISP_AE_SetPlainLongExpoTable(0, &table);
  if (result != MI_SUCCESS && log)
    LOG_ERROR("MI_ISP_AE_SetPlainLongExpoTable error(%#x)", static_cast<unsigned>(result));
}

const Thresholds& SelectRow() {
  const StaticConfig* board = GetStaticConfig();
  // For example, wide_angle 1 with high_bri_ir 2 gives row 1 + 4 = 5. Any high_bri_ir other than 1
  // or 2 adds nothing.
  int row = (board->wide_angle == 1 ? 1 : 0) + (board->high_bri_ir == 1 ? 2 : board->high_bri_ir == 2 ? 4 : 0);
  int sensor = GetSensorIndex() == 1 ? 1 : 0;
  return kThresholds[sensor][row];
}

// At bv up to 60000 the bounds are inclusive on both sides. Brighter scenes need both ratios
// strictly above 229 and no higher than the row maxima.
bool Neutral(const Thresholds& row, int32_t bv, uint64_t rg, uint64_t bg) {
  if (bv <= kBrightScene) return rg >= row.rg_min && rg <= row.rg_max && bg >= row.bg_min && bg <= row.bg_max;
  return rg > 229 && rg <= row.rg_max && bg > 229 && bg <= row.bg_max;
}

// A zero baseline means none, so no reflection can be detected until the next full ring sets a new
// one.
void ClearReflection() {
  for (int32_t& sample : check.ring) sample = 0;
  check.ring_index = 0;
  check.baseline = 0;
}

// The reflection check at night; true when it switched the LEDs off.
bool ReflectionCheck(int32_t bv) {
  // After an automatic switch to night, the first six calls only count down.
  if (check.hold_off != 0) {
    --check.hold_off;
    return false;
  }
  check.ring[check.ring_index] = bv;
  // This is the sample written just before, wrapping from slot 0 to slot 4. Right after a clear it
  // reads 0.
  int32_t previous = check.ring[(check.ring_index + kSamples - 1) % kSamples];
  // On the fifth sample, the four largest are averaged. For example, samples 10, 20, 30, 40 and 50
  // give (150 − 10) / 4 = 35.
  if (++check.ring_index == kSamples) {
    int64_t sum = 0;
    int32_t smallest = kSampleStart;
    for (int32_t sample : check.ring) {
      sum += sample;
      if (sample < smallest) smallest = sample;
    }
    int32_t average = static_cast<int32_t>((sum - smallest) / 4);
    int64_t now = NowMs();
    // A zero average never becomes the baseline, since 0 means none.
    if (average != 0 && (check.baseline == 0 || average < check.baseline || now - check.baseline_ms > kBaselineAgeMs)) {
      check.baseline = average;
      check.baseline_ms = now;
    }
    check.ring_index = 0;
  }
  // For example, with baseline −40000, two consecutive samples of −5000 rise by 35000 and trigger.
  // A single bright sample does not.
  if (check.baseline != 0 && static_cast<int64_t>(bv) - check.baseline > kReflectionRise &&
      static_cast<int64_t>(previous) - check.baseline > kReflectionRise) {
    Led(0);
    // The LEDs come back on the fourth following check, about 2 s later. The counter restarts and
    // the ring and baseline are learned anew.
    check.ir_off = kIrOffChecks;
    check.counter = 0;
    ClearReflection();
    return true;
  }
  return false;
}

// The first check comes after 1 s, then one every 500 ms. A stop during either wait ends the
// thread without another check.
void* IRCheckThread(void*) {
  SetThreadName("IRCheckThread");
  RewriteLongExposureTable(false);
  if (!WaitRunning(1000)) return nullptr;
  do {
    IRCheckOnce();
  } while (WaitRunning(500));
  return nullptr;
}
}  // namespace

// Only one thread can exist: a second start while it runs returns 0. run_flag is set before
// pthread_create, so the thread's first wait already sees it.
int IRCheckThreadStart() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (thread_running) return 0;
  {
    std::lock_guard<std::mutex> run_guard(run_lock);
    run_flag = true;
  }
  if (pthread_create(&check_thread, nullptr, IRCheckThread, nullptr) != 0) {
    LOG_ERROR("create IRCheckThread failed");
    run_flag = false;
    return -1;
  }
  thread_running = true;
  return 0;
}

// The join makes sure no check is still running when this returns. Clearing thread_running
// afterwards lets the next start create a fresh thread.
void IRCheckThreadStop() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (!thread_running) return;
  {
    std::lock_guard<std::mutex> run_guard(run_lock);
    run_flag = false;
  }
  run_wake.notify_all();
  pthread_join(check_thread, nullptr);
  thread_running = false;
}

void IRManageResetForTest() {
  // The thread is stopped first so that it cannot touch check while check is being reset.
  IRCheckThreadStop();
  ir_mode = 0;
  night_vision_mode = 0;
  ir_led = 0;
  switch_pause_ms = 1000;
  check = CheckState();
}

int GetIRMode() { return ir_mode; }
void SetIRMode(int mode) { ir_mode = mode; }
void SetNightVisionMode(int mode) { night_vision_mode = mode; }
int GetNightVisionMode() { return night_vision_mode; }
int GetIRLedState() { return ir_led; }
void SetIRSwitchPauseForTest(long ms) { switch_pause_ms = ms; }

// The mode turns to day before the hardware changes. The LEDs go off and Per_CtrIRCut(1) runs,
// then after the pause the day profile (for example "/tmp/ISPFile/<sensor>_day.bin") and 25 fps
// follow.
void IRtoNormal() {
  ir_mode = 0;
  Led(0);
  Per_CtrIRCut(1);
  SleepMs(switch_pause_ms);
  char profile[96];
  snprintf(profile, sizeof(profile), "%s/%s_day.bin", kIspFolder, GetSensorName());
  LoadProfile(profile);
  MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 25);
  LOG_INFO("IR light off");
}

// The order mirrors IRtoNormal: mode, night profile and exposure table first, then after the pause
// the LEDs on, Per_CtrIRCut(0) and 17 fps. An empty night variant selects "<sensor>_night.bin".
void NormaltoIR() {
  char profile[96];
  const char* variant = GetSensorNightVariant();
  if (variant[0] != '\0') {
    snprintf(profile, sizeof(profile), "%s/%s_night_%s.bin", kIspFolder, GetSensorName(), variant);
  } else {
    snprintf(profile, sizeof(profile), "%s/%s_night.bin", kIspFolder, GetSensorName());
  }
  ir_mode = 1;
  LoadProfile(profile);
  RewriteLongExposureTable(true);
  SleepMs(switch_pause_ms);
  Led(1);
  Per_CtrIRCut(0);
  MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 17);
  LOG_INFO("IR light on");
}

void IRCheckOnce() {
  // 1. LEDs switched off by a reflection come back after their countdown.
  if (check.ir_off != 0) {
    // During the countdown no switching or measuring takes place, including forced modes.
    if (--check.ir_off == 0) Led(1);
    return;
  }
  // 2. Measurements.
  const Thresholds& row = SelectRow();
  // The statistics structure is allocated on the heap rather than on the thread's stack.
  auto stats = std::make_unique<MI_ISP_AWB_HW_STATISTICS_t>();
  memset(stats.get(), 0, sizeof(*stats));
  MI_ISP_AWB_GetHWStats(0, stats.get());
  MI_ISP_AE_EXPO_INFO_TYPE_t exposure;
  memset(&exposure, 0, sizeof(exposure));
  MI_ISP_AE_QueryExposureInfo(0, &exposure);
  MI_ISP_IQ_INDEX_TYPE_t iq_index;
  MI_ISP_IQ_GetIQind(0, &iq_index);
  uint64_t red = 0, green = 0, blue = 0;
  for (const MI_ISP_AWB_AVG_t& zone : stats->nAvg) {
    red += zone.uAvgR;
    green += zone.uAvgG;
    blue += zone.uAvgB;
  }
  // Forcing green to at least 1 keeps the ratio divisions below from dividing by zero.
  if (green == 0) green = 1;
  int32_t bv = exposure.s32BV;
  // 3. A day sensor that fell below 20 fps with a short shutter gets its rate back.
  if (ir_mode == 0) {
    MI_U32 fps = 0;
    // This only applies when the rate could be read, is below 20 fps, and the long exposure is
    // under 40000 µs.
    if (MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps) == MI_SUCCESS && fps < 20 && exposure.stExpoValueLong.u32US < 40000)
      MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 25);
  }
  // 4. Forced modes.
  int setting = night_vision_mode;
  // Forced night switches only from day. The counter restarts so that automatic mode begins
  // counting afresh.
  if (setting == 2) {
    if (ir_mode == 0) {
      NormaltoIR();
      check.counter = 0;
    }
    check.last_forced = 2;
    return;
  }
  if (setting == 1) {
    if (ir_mode == 1) {
      IRtoNormal();
      check.counter = (check.counter + 1) & 0xFF;
    }
    check.last_forced = 1;
    return;
  }
  // 5. Back from forced night: day at once.
  if (check.last_forced == 2) {
    IRtoNormal();
    check.counter = 0;
    check.last_forced = 0;
    return;
  }
  // 6. Towards night.
  if (ir_mode == 0) {
    if (bv < row.night_bv) {
      check.counter = (check.counter + 1) & 0xFF;
      // The counter must exceed 5, so the sixth consecutive dark check, about 3 s, switches. Since
      // ir_mode is then 1, this same check already makes the first of the six held-off
      // ReflectionCheck calls.
      if (check.counter > kSwitchChecks) {
        NormaltoIR();
        check.counter = 0;
        check.hold_off = kNightHoldOff;
      }
    } else {
      check.counter = 0;
    }
  }
  // 7.
  check.last_bv = bv;
  // 8. A sudden brightening at night while QR codes are read: the IR light
  // reflects off something close; LEDs off for a while.
  if (ir_mode == 1 && GetCustomerConfig()->qr_available && ReflectionCheck(bv)) return;
  // 9. and 10. Towards day, unless the picture is the neutral one of IR light.
  uint64_t rg = red * 256 / green, bg = blue * 256 / green;
  if (ir_mode == 1) {
    // The brightness alone is not enough to go back to day. A bright picture whose colour matches
    // IR light keeps the night mode and resets the counter.
    if (bv > row.day_bv && !Neutral(row, bv, rg, bg)) {
      check.counter = (check.counter + 1) & 0xFF;
      if (check.counter > kSwitchChecks) {
        IRtoNormal();
        check.counter = 0;
      }
    } else {
      check.counter = 0;
    }
  }
}
