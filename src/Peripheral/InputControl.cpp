// The keyboard thread and the per-key handlers of the exit button, tamper
// switch and door sensor. The reset button is in ResetButton.cpp, the call
// path in RingHandler.cpp.
#include "InputControl.h"

#include <atomic>

#include "Common/ComTask.h"
#include "Common/DebugLog.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "Media/Audio.h"
#include "Media/Osd.h"
#include "Media/OsdImage.h"
#include "OutputControl.h"
#include "Peripheral.h"
#include "orvi/OrviCloud.h"

namespace {
// 11 polls of 10 ms: a contact must hold 110 ms to count.
constexpr uint16_t kDebouncePolls = 11;

enum { kTamperNotInstalled = 0, kTamperArmed = 1, kTamperAlarm = 2 };
std::atomic<int> tamper_state{kTamperNotInstalled};

void* KeyBoardThread(void*) {
  SetThreadName("KeyBoardThread");
  for (;;) {
    KeyBoardPollOnce();
    SleepMs(10);
  }
  return nullptr;
}

void DispatchKey(KeyInfo* key) {
  switch (key->type) {
    case kKeyCall:
      CallButtonHandle(key);
      break;
    case kKeyReset:
      ResetButtonHandle(key);
      break;
    case kKeyTamper:
      AntiAlarmButtonHandle(key);
      break;
    case kKeyExitOrDoor:
      if (Per_IsDoorSensorEnabled()) {
        DoorSensorHandle(key);
      } else if (Per_IsExitButtonEnabled()) {
        ExitButtonHandle(key);
      }
      break;
    case kKeyExit:
      ExitButtonHandle(key);
      break;
    case kKeyDoorSensor:
      DoorSensorHandle(key);
      break;
    default:
      break;
  }
}
}  // namespace

int StartKeyBoardThread() {
  int count = Per_GetKeyCount();
  if (count == 0) return 0;
  KeyInfo* keys = Per_GetKeyTable();
  for (int i = 0; i < count; ++i) keys[i].index = static_cast<uint32_t>(i);
  return CreateDetachedThread(KeyBoardThread, nullptr, "KeyBoardThread");
}

void KeyBoardPollOnce() {
  Per_ReadKeys();
  KeyInfo* keys = Per_GetKeyTable();
  for (int i = 0; i < Per_GetKeyCount(); ++i) DispatchKey(&keys[i]);
}

// Call button: states 2 released, 3 fired. One press rings once; holding never repeats.
void CallButtonHandle(KeyInfo* key) {
  if (key->value != 0) {
    key->state = 2;
    key->counter = 0;
    return;
  }
  ++key->counter;
  if (key->state != 3 && key->counter >= kDebouncePolls) {
    key->state = 3;
    RingByButton(static_cast<int>(key->index));
    key->counter = 0;
  }
}

// Exit button: states 1 fired, 2 released. The door opens 110 ms after the press starts.
void ExitButtonHandle(KeyInfo* key) {
  if (key->value != 0) {
    key->state = 2;
    key->counter = 0;
    return;
  }
  ++key->counter;
  if (key->counter < kDebouncePolls) return;
  if (key->state != 1) {
    key->state = 1;
    ExitButtonUnlock();
  }
  key->counter = 0;
}

// Tamper switch: closed (0) while the panel is mounted. The alarm needs the
// switch to have been seen closed once.
void AntiAlarmButtonHandle(KeyInfo* key) {
  if (key->value == 0) {
    if (tamper_state == kTamperNotInstalled) LOG_INFO("INSTALL OK");
    if (tamper_state == kTamperAlarm) {
      LOG_INFO("Alarm Stop");
      StopTone();
    }
    key->counter = 0;
    tamper_state = kTamperArmed;
    return;
  }
  if (tamper_state != kTamperArmed) return;
  ++key->counter;
  if (key->counter >= kDebouncePolls) {
    tamper_state = kTamperAlarm;
    PlayTone(TONE_ALARM);
    SendAntiAlarmToMonitors();
    Orvi_NotifyTamperAlarm();
    LOG_WARN("Alarm Ring");
    key->counter = 0;
  }
}

int GetTamperState() { return tamper_state; }
void InputControlResetForTest() { tamper_state = kTamperNotInstalled; }

// Door contact: type 1 reads open as a high level, type 2 as a low level. The
// door-open image shows at once and goes 110 ms after the door closed.
void DoorSensorHandle(KeyInfo* key) {
  if (!OSD_IsInit()) return;
  int type = GetDeviceSetting()->DoorSnrType;
  bool shown = OSD_GetImageState(kOsdImageDoorOpen).shown != 0;
  if (!Per_IsDoorSensorEnabled() || (type != 1 && type != 2)) {
    if (shown) OSD_StopImage(kOsdImageDoorOpen);
    return;
  }
  bool open = type == 1 ? key->value != 0 : key->value == 0;
  uint8_t open_state = type == 1 ? 2 : 1;
  uint8_t closed_state = type == 1 ? 1 : 2;
  if (open) {
    if (!(shown && key->state == open_state)) {
      OSD_ShowImage(kOsdImageDoorOpen, kOsdCountdownStopped, kOsdCountdownStopped);
      key->state = open_state;
      key->counter = 0;
    }
    return;
  }
  if (!shown) return;
  ++key->counter;
  if (key->counter >= kDebouncePolls) {
    OSD_StopImage(kOsdImageDoorOpen);
    key->state = closed_state;
    key->counter = 0;
  }
}
