// The reset button: a short press (0.11-2 s) deletes the card database on a
// Wiegand board; held 3-5 s together with a call button held over 2 s it
// unbinds that button; held past 5 s it restores the factory state and reboots.
#include <unistd.h>

#include "Common/ComTask.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/Log.h"
#include "Common/NetWork.h"
#include "Common/Startup.h"
#include "Common/unicomsemi/UnicomPlcConfig.h"
#include "Database/Database.h"
#include "Database/OperationLog.h"
#include "Floor/FloorConfig.h"
#include "InputControl.h"
#include "Peripheral.h"
#include "RF433.h"
#include "SerialKeyboard.h"
#include "orvi/OrviConfig.h"
#include "platform/Paths.h"

namespace {
constexpr uint16_t kShortPressFrom = 11;      // 0.11 s
constexpr uint16_t kShortPressTo = 300;       // 3 s
constexpr uint16_t kUnbindTo = 500;           // 5 s
constexpr uint16_t kCardDeleteBelow = 200;    // released before 2 s
constexpr uint16_t kCallHeldForUnbind = 200;  // a call button held over 2 s
constexpr int kRebootFactoryReset = 283;

enum { kResetIdle = 0, kResetShort = 1, kResetDone = 3 };

void RemoveDeviceFile(const char* path) { unlink(Plat_Path(path).c_str()); }

void UnbindButton(int button) {
  char evidence[48] = "";
  SendUnbindToMonitor(button);
  BeepHandler(BEEP_OK);
  if (GetBindEvidence(button, evidence, sizeof(evidence)) == 0) UnBindDevice(evidence);
}

// 3-5 s: unbind the serial keyboard's selection, or a call button held with the reset button.
void UnbindHeldButton(KeyInfo* reset) {
  uint8_t selected = GetSerialUnbindBtn();
  if (selected != 255 && IsRingBound(selected)) {
    UnbindButton(selected);
    ClearSerialUnbindBtn();
    return;
  }
  KeyInfo* keys = Per_GetKeyTable();
  for (int i = 0; i < Per_GetKeyCount(); ++i) {
    if (keys[i].type != kKeyCall || keys[i].counter <= kCallHeldForUnbind) continue;
    UnbindButton(static_cast<int>(keys[i].index));
    reset->state = kResetDone;
    return;
  }
}
}  // namespace

void ResetButtonFactoryRestore() {
  uint32_t wiegand = GetCustomerConfig()->wiegand_output;
  ResetCustomerConfig();
  if (IsMultiFloorMode()) RemoveDeviceFile("/DeviceInfo/MultiFloorRoomInfo.conf");
  RestoreDefaultSetting();
  ResetBindDevice();
  ResetLogSettings();
  if (wiegand <= 1) {
    RemoveOperationLogFile();
  } else {
    ClearOperationLog();
  }
  RemoveDeviceFile("/DeviceInfo/Wifi.conf");
  RF433_Reset();
  RestoreNetworkDefault();
  if (wiegand != 0) DeleteCardDatabase(static_cast<int>(wiegand));
  if (IsUnicomPlcPresent()) UnicomIntegrityCheck(1);
  Orvi_ClearCloudConfig();
  LOG_ERROR("-R-E-B-O-O-T-%d", kRebootFactoryReset);
  RebootSystem();
}

void ResetButtonHandle(KeyInfo* key) {
  if (key->value == 0) {
    if (key->state == kResetDone) return;
    ++key->counter;
    if (key->counter >= kShortPressFrom && key->counter <= kShortPressTo) {
      ClearSerialUnbindBtn();
      key->state = kResetShort;
    } else if (key->counter > kShortPressTo && key->counter <= kUnbindTo) {
      UnbindHeldButton(key);
    } else if (key->counter > kUnbindTo) {
      LOG_WARN("Restore to factory status by key!!!");
      BeepHandler(BEEP_OK);
      key->state = kResetDone;
      ResetButtonFactoryRestore();
    }
    return;
  }
  uint32_t wiegand = GetCustomerConfig()->wiegand_output;
  if (key->state == kResetShort && key->counter >= kShortPressFrom && key->counter < kCardDeleteBelow && wiegand != 0) {
    DeleteCardDatabase(static_cast<int>(wiegand));
  }
  key->counter = 0;
  key->state = kResetIdle;
}
