// Relay outputs and door openers. A relay is on exactly while its timer runs;
// the timer handlers (TimeTask) switch it off. Every pulse starts in a step
// of its timer: an opening that comes as a pulse ends is decided, and its
// relay switched, either wholly before that end or wholly after it.
#include "OutputControl.h"

#include <mutex>

#include "Common/ComTask.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "Database/OperationLog.h"
#include "LedControl.h"
#include "Media/Audio.h"
#include "Media/OsdImage.h"
#include "Peripheral.h"
#include "orvi/OrviCloud.h"

namespace {
enum Role { kRoleLock, kRoleGate, kRoleRingBell };
constexpr int kRemoteLockOpened = 112;
constexpr int kRemoteGateOpened = 113;
constexpr int kMethodExitButton = 3;

// GPIO numbers of the board are below 128.
struct PinSet {
  uint64_t bits[2] = {0, 0};
  void Add(int gpio) { bits[gpio / 64] |= 1ull << (gpio % 64); }
  bool Has(int gpio) const { return (bits[gpio / 64] >> (gpio % 64)) & 1u; }
};

// Pins each role switched on, so that the switch-off reaches them even when
// the relay type changed meanwhile.
std::mutex pins_lock;
PinSet pins_on[3];

bool HasRole(const OutputDevice& row, Role role) {
  uint32_t relay_type = GetCustomerConfig()->relay_type;
  switch (role) {
    case kRoleLock:
      return row.type == kOutputLock;
    case kRoleGate:
      return row.type == kOutputGate || (row.type == kOutputRingBell && relay_type == 0);
    case kRoleRingBell:
      return row.type == kOutputRingBell || (row.type == kOutputGate && relay_type == 1);
  }
  return false;
}

// The pins of the enabled gate (none while the second relay is no gate).
bool IsGatePin(int gpio) {
  if (!Per_IsGateEnabled()) return false;
  uint16_t count = 0;
  const OutputDevice* table = Per_GetOutputTable(&count);
  for (uint16_t i = 0; i < count; ++i) {
    if (table[i].gpio == gpio && HasRole(table[i], kRoleGate)) return true;
  }
  return false;
}

// The pins a role drives now; the ring bell leaves the gate's pins alone.
PinSet RolePins(Role role) {
  PinSet pins;
  uint16_t count = 0;
  const OutputDevice* table = Per_GetOutputTable(&count);
  for (uint16_t i = 0; i < count; ++i) {
    int gpio = table[i].gpio;
    if (gpio >= 128 || !HasRole(table[i], role)) continue;
    if (role == kRoleRingBell && IsGatePin(gpio)) continue;
    pins.Add(gpio);
  }
  return pins;
}

void SetRoleOutput(Role role, int value) {
  PinSet pins = RolePins(role);
  std::lock_guard<std::mutex> guard(pins_lock);
  if (!value) {
    pins.bits[0] |= pins_on[role].bits[0];
    pins.bits[1] |= pins_on[role].bits[1];
    pins_on[role] = PinSet();
  }
  for (int gpio = 0; gpio < 128; ++gpio) {
    if (!pins.Has(gpio)) continue;
    // A pin that became the gate's while the bell rang stays with a running gate pulse.
    if (!value && role == kRoleRingBell && IsGatePin(gpio) && IsTimeTaskRunning(TIMER_GATE)) continue;
    GPIO_SetValue(gpio, value);
    if (value) pins_on[role].Add(gpio);
  }
}

// Whether the ring bell has a pin of its own to drive.
bool RingBellHasPin() {
  PinSet pins = RolePins(kRoleRingBell);
  return pins.bits[0] != 0 || pins.bits[1] != 0;
}

uint32_t Clamp(uint32_t value, uint32_t max, const char* what) {
  if (value <= max) return value;
  LOG_WARN("%s %u cut to %u", what, value, max);
  return max;
}
// Switches a relay on for a pulse of ticks timer steps; the caller runs it in
// a step of the timer (TimeTaskStep), so the end of a pulse already running
// waits until this one is set. The pulse counts from the switching, however
// long the write took (a busy machine may hold this thread up in between);
// the timer also starts before the write, so that others (the QR reader, a
// ring bell sharing the pin) see the pulse as running meanwhile.
void SwitchOnForPulse(int timer, uint32_t ticks, void (*switch_output)(int)) {
  StartTimeTask(timer, ticks);
  switch_output(1);
  StartTimeTask(timer, ticks);
}
}  // namespace

void OutputControlResetForTest() {
  std::lock_guard<std::mutex> guard(pins_lock);
  for (PinSet& pins : pins_on) pins = PinSet();
}

void Per_SetLockOutput(int value) { SetRoleOutput(kRoleLock, value); }
void Per_SetGateOutput(int value) { SetRoleOutput(kRoleGate, value); }
void Per_SetRingBellOutput(int value) { SetRoleOutput(kRoleRingBell, value); }

int UnlockHandle(uint32_t ms) {
  StopTimeTask(TIMER_QR_FEEDBACK);
  bool relay = false;
  {
    // The check and the pulse's start are one step against the pulse's end.
    TimeTaskStep step(TIMER_UNLOCK);
    if (IsTimeTaskRunning(TIMER_UNLOCK)) return 0;
    ms = Clamp(ms, kMaxUnlockMs, "unlock time");
    Orvi_UploadDoorLockStatus(1);
    OSD_ShowImage(kOsdImageLock, 50, static_cast<uint16_t>(ms / 10));
    // Bit 0 of the run-time flags holds the lock relay back.
    relay = !(GetUserSetting()->runtime_flags & 0x01);
    if (relay) {
      SwitchOnForPulse(TIMER_UNLOCK, ms / 10, Per_SetLockOutput);
      LED_SetLockLight(1);
    }
  }
  if (relay) PlayTone(TONE_BEEP);
  StartRemoteOutputThread(kRemoteLockOpened);
  LOG_DEBUG("Unlock(%dms)", static_cast<int>(ms));
  return 1;
}

int GateUnlockHandle(uint32_t gate_time) {
  StopTimeTask(TIMER_QR_FEEDBACK);
  if (!Per_IsGateEnabled()) return 0;
  gate_time = Clamp(gate_time, kMaxGateTenths, "gate time");
  // A restart as the pulse ends gives a whole pulse, never a switch-off.
  {
    TimeTaskStep step(TIMER_GATE);
    SwitchOnForPulse(TIMER_GATE, gate_time * 10, Per_SetGateOutput);
    OSD_ShowImage(kOsdImageGate, 50, 400);
    LED_SetLockLight(1);
  }
  PlayTone(TONE_GATE_BEEP);
  StartRemoteOutputThread(kRemoteGateOpened);
  return 1;
}

void Per_RingBellHandle(uint32_t ms) {
  if (!Per_IsRingBellEnabled() || ms == 0) return;
  if (!RingBellHasPin()) {
    LOG_WARN("ring bell shares its relay with the gate: not rung");
    return;
  }
  ms = Clamp(ms, kMaxRingBellMs, "ring-bell time");
  TimeTaskStep step(TIMER_DING_DONG);
  SwitchOnForPulse(TIMER_DING_DONG, ms / 10, Per_SetRingBellOutput);
}

void ExitButtonUnlock() {
  const CustomerConfig* config = GetCustomerConfig();
  bool one_button = GetStaticConfig()->ring_button_count == 1;
  if (Per_IsGateEnabled() && (config->door_gate_sel & 0x02)) {
    if (GateUnlockHandle(config->gate_time) > 0) {
      WriteOperationLog(nullptr, kMethodExitButton, 1);
      if (one_button) SendLock2UnlockToMonitor(0);
    }
    return;
  }
  if (UnlockHandle(config->unlock_time) > 0) {
    WriteOperationLog(nullptr, kMethodExitButton, 0);
    if (one_button) SendLock1UnlockToMonitor(0);
  }
}
