// Logical LEDs over GPIOs and the shift register, the media and lock blink
// patterns run by the timer service, and the front-LED blink thread.
#include "LedControl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/IRManage.h"
#include "Peripheral.h"
#include "RF433.h"
#include "orvi/OrviCloud.h"

namespace {
enum LedKind : uint8_t { kLedGpio = 0, kLedShadow = 1, kLedShiftRegister = 2 };
struct LedRow {
  uint8_t kind;
  uint8_t pin;
};

constexpr int kLedCount = 12;
// Every LED of this board is a shift-register output: LED n is output n.
const LedRow kLedTable[kLedCount] = {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4},  {2, 5},
                                     {2, 6}, {2, 7}, {2, 8}, {2, 9}, {2, 10}, {2, 11}};
const uint8_t kButtonLeds[4] = {0, 1, 2, 3};
const uint8_t kIndicatorLeds[4] = {8, 9, 10, 11};
constexpr int kLockLed = 5;
constexpr int kMediaTalkLed = 6;
constexpr int kMediaRingLed = 7;
constexpr int kBlinkPeriodMs = 400;

std::atomic<uint16_t> shadow_word{0};
std::atomic<int> media_period{0};
std::atomic<int> lock_period{0};
std::atomic<int> net_period{0};

// Blink thread record: one thread at a time, identified by its generation.
std::mutex blink_lock;
std::atomic<int> blink_running{0};
std::atomic<int> blink_mode{0};
std::atomic<unsigned> blink_generation{0};

std::atomic<int> remote_output_code{0};

void SetShadowBit(int bit, int value) {
  uint16_t mask = static_cast<uint16_t>(1u << bit);
  if (value == kLedToggle) {
    shadow_word ^= mask;
  } else if (value) {
    shadow_word |= mask;
  } else {
    shadow_word &= static_cast<uint16_t>(~mask);
  }
}

// Sets a row; shift-register bits reach the register with the next device write.
void SetRow(int led, int value) {
  const LedRow& row = kLedTable[led];
  switch (row.kind) {
    case kLedGpio:
      if (value == kLedToggle) value = GPIO_GetValue(row.pin) == 0 ? 1 : 0;
      GPIO_SetValue(row.pin, value);
      break;
    case kLedShadow:
      SetShadowBit(row.pin, value);
      break;
    case kLedShiftRegister:
      SetShadowBit(led, value);
      break;
    default:
      break;
  }
}

// All four indicators while nothing is bound, afterwards only the bound buttons.
struct Indicators {
  bool lit[4];
};

Indicators ReadIndicators() {
  Indicators indicators{};
  bool any_bound = IsAnyRingBound() != 0;
  bool night_only = GetStaticConfig()->customer_id == 1;
  for (int button = 0; button < 4; ++button) {
    bool bound = IsRingBound(button) != 0;
    bool lit = !(any_bound && !bound);
    if (night_only && bound && !GetIRMode()) lit = false;
    indicators.lit[button] = lit;
  }
  return indicators;
}

// A change of the rows and its write to the shift register are one step:
// two threads never leave an older word in the register after a newer one
// (a lock LED lit again after its pulse ended).
std::mutex rows_lock;

bool BlinkAlive(unsigned generation) { return blink_running && blink_generation == generation; }

// Waits up to ms in slices of at most 100 ms; false when the blink was stopped.
bool BlinkWait(unsigned generation, int ms, int mode) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (!BlinkAlive(generation) || blink_mode != mode) return false;
    SleepMs(ms - waited < 100 ? ms - waited : 100);
  }
  return BlinkAlive(generation) && blink_mode == mode;
}

struct BlinkStart {
  int mode;
  unsigned generation;
};

void* LED_BlinkThread(void* arg) {
  BlinkStart start = *static_cast<BlinkStart*>(arg);
  delete static_cast<BlinkStart*>(arg);
  SetThreadName("LED_BlinkThread");
  int mode = start.mode;
  if (mode == 4) {
    LED_SetAllLights(0);
    if (!BlinkWait(start.generation, 10000, 4)) return nullptr;
    blink_mode = 1;
    mode = 1;
    LOG_INFO("OFF_10S delay finished, switching to SLOWEST mode");
  }
  int half;
  switch (mode) {
    case 1:
      half = 2000;
      break;
    case 2:
      half = 500;
      break;
    case 3:
      half = 100;
      break;
    default:
      LOG_ERROR("Invalid LED blink mode in thread: %d", mode);
      if (blink_generation == start.generation) {
        blink_running = 0;
        blink_mode = 0;
      }
      return nullptr;
  }
  while (BlinkAlive(start.generation) && blink_mode != 0) {
    LED_SetAllLights(1);
    if (!BlinkWait(start.generation, half, mode)) break;
    LED_SetAllLights(0);
    if (!BlinkWait(start.generation, half, mode)) break;
  }
  return nullptr;
}

void* RemoteOutputThread(void*) {
  SetThreadName("QzBriskSendThread");
  SleepMs(400);
  RF433_RemoteOutputSend(remote_output_code);
  return nullptr;
}
}  // namespace

int LED_GetCount() { return kLedCount; }

const uint8_t* LED_GetIndicatorList(int* count) {
  if (count) *count = 4;
  return kIndicatorLeds;
}

void LED_GetLayoutText(char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  snprintf(output, size, "%d|%d|%d|%d|%d", kLedTable[0].kind, kLedTable[0].pin, kLedTable[1].pin, kLedTable[2].pin,
           kLedTable[3].pin);
}

void LED_Control(int led, int value) {
  if (led < 0 || led >= kLedCount) return;
  Indicators indicators = ReadIndicators();
  std::lock_guard<std::mutex> guard(rows_lock);
  for (int button = 0; button < 4; ++button) SetRow(kIndicatorLeds[button], indicators.lit[button] ? 1 : 0);
  SetRow(led, value);
  if (kLedTable[led].kind == kLedShiftRegister) HC595_Write(shadow_word);
}

int LED_GetState(int led) {
  if (led < 0 || led >= kLedCount) return -1;
  const LedRow& row = kLedTable[led];
  if (row.kind == kLedGpio) return GPIO_GetValue(row.pin) == 1 ? 1 : 0;
  int bit = row.kind == kLedShadow ? row.pin : led;
  return (shadow_word >> bit) & 1;
}

void LED_SetAllLights(int value) {
  for (int led = 0; led < 4; ++led) LED_Control(led, value);
}

void LED_SetLight(int button, int value) {
  if (button < 0 || button > 3) return;
  LED_Control(kButtonLeds[button], value);
}

namespace {
void SetMediaLight(int status) {
  switch (status) {
    case NORMAL:
    case MONITOR:
      LED_Control(kMediaTalkLed, 0);
      LED_Control(kMediaRingLed, 0);
      // One more timer pass applies the dark state after the last blink.
      if (media_period != 0) {
        StartTimeTask(TIMER_MEDIA_LED, static_cast<uint32_t>(media_period / 10));
      } else {
        StopTimeTask(TIMER_MEDIA_LED);
      }
      media_period = 0;
      break;
    case RING:
      media_period = kBlinkPeriodMs;
      StartTimeTask(TIMER_MEDIA_LED, kBlinkPeriodMs / 10);
      LED_Control(kMediaTalkLed, 0);
      LED_Control(kMediaRingLed, kLedToggle);
      break;
    case TALKING_MONITOR:
    case TALKING_CLOUD:
    case TALKING_SIP:
    case LvMsg:
      media_period = kBlinkPeriodMs;
      StartTimeTask(TIMER_MEDIA_LED, kBlinkPeriodMs / 10);
      LED_Control(kMediaTalkLed, kLedToggle);
      LED_Control(kMediaRingLed, 0);
      break;
    default:
      break;
  }
}
}  // namespace

void LED_SetMediaLight(int status) {
  // One step with the blink's timer event, which sets the lights from the
  // state it reads: never a blink re-armed or stopped over this change.
  TimeTaskStep step(TIMER_MEDIA_LED);
  SetMediaLight(status);
}

void LED_SetLockLight(int value) {
  if (value) {
    lock_period = kBlinkPeriodMs;
    StartTimeTask(TIMER_LOCK_LED, kBlinkPeriodMs / 10);
  } else {
    lock_period = 0;
    StopTimeTask(TIMER_LOCK_LED);
  }
  LED_Control(kLockLed, value);
}

void LED_SetBlinkMode(int mode) {
  if (mode < 0 || mode >= 5) {
    LOG_ERROR("Invalid LED blink mode: %d", mode);
    return;
  }
  std::lock_guard<std::mutex> guard(blink_lock);
  if (blink_running) {
    blink_running = 0;
    SleepMs(300);  // the thread notices within one 100 ms slice
    LED_SetAllLights(0);
    blink_mode = 0;
    LOG_INFO("Stopped LED blinking");
  }
  if (mode == 0) return;
  auto* start = new BlinkStart{mode, ++blink_generation};
  blink_mode = mode;
  blink_running = 1;
  if (CreateDetachedThread(LED_BlinkThread, start, "LED_BlinkThread") != 0) {
    delete start;
    blink_running = 0;
    blink_mode = 0;
    return;
  }
  LOG_INFO("Started LED blinking mode: %d", mode);
}

void LED_StopBlink(int mode) { LED_SetBlinkMode(mode); }

int LED_GetBlinkMode() { return blink_running ? blink_mode.load() : 0; }

void LED_UpdateNetLight() {
  if (Orvi_GetMqttStatus()) {
    StopTimeTask(TIMER_INFO_KEY);
    net_period = 0;
    LED_SetStatusLight(1, 0);
    LED_SetStatusLight(0, 0);
    return;
  }
  if (strcmp(GetNetInterface(), "eth0") == 0) {
    LED_SetStatusLight(1, kLedToggle);
    LED_SetStatusLight(0, 0);
  } else {
    LED_SetStatusLight(1, 0);
    LED_SetStatusLight(0, kLedToggle);
  }
  StartTimeTask(TIMER_INFO_KEY, static_cast<uint32_t>(net_period / 10));
}

void StartRemoteOutputThread(int code) {
  remote_output_code = code;
  CreateDetachedThread(RemoteOutputThread, nullptr, "QzBriskSendThread");
}

void LED_SetNameplateLight(int mode) { (void)mode; }
void LED_SetStatusLight(int light, int state) {
  (void)light;
  (void)state;
}

int LED_GetMediaBlinkValue() { return media_period; }
void LED_ResetMediaLights() { RF433_MediaLightEnd(); }
int LED_GetLockLedValue() { return lock_period; }
int LED_GetStatusLightState() { return net_period; }
void LED_SetStatusLightState(int state) { net_period = state; }

void LED_ResetForTest() {
  shadow_word = 0;
  media_period = 0;
  lock_period = 0;
  net_period = 0;
  remote_output_code = 0;
}
