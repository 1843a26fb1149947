// Web commands that end in a reboot: restart (20), restore of the settings
// (21) and restore of the factory state (22, also the restore flag at start-up).
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "CustomerConfig.h"
#include "Database/Database.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "Floor/FloorConfig.h"
#include "Global.h"
#include "NetWork.h"
#include "Startup.h"
#include "SystemInit.h"
#include "WebProc.h"
#include "WebUtil.h"
#include "orvi/OrviConfig.h"
#include "platform/Paths.h"

namespace {
constexpr int kRebootByWeb = 845;
constexpr int kRebootAfterRestore = 861;
constexpr int kRebootFactoryRestore = 900;

void RemoveDeviceFile(const char* path) {
  if (unlink(Plat_Path(path).c_str()) != 0 && errno != ENOENT) perror(path);
}

void Reboot(int reason) {
  LOG_ERROR("-R-E-B-O-O-T-%d", reason);
  RebootSystem();
}
}  // namespace

int WebRestart(const ProgressCommand* command) {
  WebReply(command, kWebSuccess);
  Reboot(kRebootByWeb);
  return 0;
}

int WebRestore(const ProgressCommand* command) {
  WebReply(command, kWebSuccess);
  WriteDefaultCustomerConfig();
  LoadCustomerConfig();
  ApplyCustomerConfig();
  RemoveDeviceFile("/DeviceInfo/UserSetting.conf");
  RemoveDir("/DeviceInfo/orvi.cfgs");
  // The settings are restored from their defaults: the old values in memory
  // are not written back over the restored file.
  LoadUserSetting();
  Reboot(kRebootAfterRestore);
  return 0;
}

void WebRestoreFactory(const ProgressCommand* command) {
  LOG_INFO("Web restore to factory status!!!");
  if (command != nullptr) {
    WebReply(command, kWebSuccess);
    WebRestoreBeep();
  }
  if (IsMultiFloorMode()) RemoveDeviceFile(kFloorRoomInfoFile);
  uint32_t wiegand = GetCustomerConfig()->wiegand_output;
  WriteDefaultCustomerConfig();
  LoadCustomerConfig();
  ApplyCustomerConfig();
  // Both settings files are rewritten from their defaults, and nothing after
  // this point saves the values that were in memory before.
  RestoreDefaultSetting();
  RestoreNetworkDefault();
  ResetBindDevice();
  RemoveDeviceFile("/DeviceInfo/Wifi.conf");
  WebResetBoardStores();
  if (wiegand != 0) {
    DeleteCardDatabase(static_cast<int>(wiegand));
    WebCardHook(22);
  }
  WebResetPlcModem();
  Orvi_ClearCloudConfig();
  Reboot(kRebootFactoryRestore);
}
