// Program start-up, main loop, reboot and factory restore.
#include "Startup.h"

#include <unistd.h>

#include <cstdio>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceConfig.h"
#include "Global.h"
#include "Log.h"
#include "NetWork.h"
#include "ProgressCom.h"
#include "StaleFiles.h"
#include "SystemInit.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "WebProc.h"
#include "wdt.h"
#include "Database/Database.h"
#include "Database/OperationLog.h"
#include "Floor/FloorComtask.h"
#include "Floor/FloorConfig.h"
#include "Media/AlarmProc.h"
#include "Media/Audio.h"
#include "Media/Capture.h"
#include "Media/QRDetect.h"
#include "Media/Video.h"
#include "Media/mp4Encode.h"
#include "Media/sip/SIPCall.h"
#include "Peripheral/InputControl.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "platform/Paths.h"
#include "platform/Reboot.h"
#include "platform/Shell.h"

// Each step is logged from the start-up function itself.
#define Step(number, what) LOG_INFO("startup %d: %s", number, what)

namespace {
void RemoveDeviceFile(const char* path) { unlink(Plat_Path(path).c_str()); }

void WriteProcValue(const char* path, const char* value) {
  FILE* file = fopen(Plat_Path(path).c_str(), "w");
  if (file == nullptr) return;
  fputs(value, file);
  fclose(file);
}
}  // namespace

void DoorpanelStartup() {
  Step(1, "remove SD-card upgrade leftovers");
  RemoveDeviceFile("/mnt/sdcard/doorpanel.bin");
  RemoveDeviceFile("/mnt/sdcard/UpgradeSD_QM502.txt");

  Step(2, "static hardware description");
  LoadStaticConfig();
  Per_LoadBoardFlags();

  Step(3, "logging");
  LogInit();
  // Before any settings file is read: what an interrupted rewrite left goes.
  RemoveStaleWriteTemporaries();
  // Before anything opens the card database (the web configuration document
  // is first built with the network): an existing file is brought up to date
  // and counted, and one that a first registration cut off by a full flash or
  // a power cut left without its tables is made usable again. This is the
  // start's one repair: what only reads the file changes nothing in it. A
  // missing file waits for the first card.
  CardDBStart();

  Step(4, "peripherals");
  Per_Init();

  Step(5, "call-button LEDs on");
  for (int led = 0; led < 4; ++led) LED_SetLight(led, 1);

  if (Orvi_IsCloudSupported()) {
    Step(6, "cloud LEDs");  // the board's cloud-LED hooks are empty
  }

  Step(7, "tcp_retries2");
  WriteProcValue("/proc/sys/net/ipv4/tcp_retries2", "5\n");

  Step(8, "floor mode");
  FloorModeJudge();

  Step(9, "media system");
  SysInit();

  Step(10, "watchdog");
  WdtInit();

  Step(11, "network");
  NetworkInit();

  Step(12, "media status");
  SetMediaStatus(NORMAL);

  Step(13, "maintenance flags");
  ClearMaintenanceFlags();

  Step(14, "settings");
  LoadDeviceSetting();
  ResetRuntimeState();
  RebuildWebConfig();
  IPC_APP_get_alarm_zone_onoff();
  IPC_APP_get_alarm_zone_draw();
  Orvi_LoadAlarmSettings();
  // Unlock records are kept from here on: every door opener (cloud, monitors,
  // keys, web, SIP) starts after this point.
  OperationLogInit();

  Step(15, "RTSP server");
  RTSPServerStart();

  Step(16, "video");
  VideoInit();

  if (IsVideoOnDemandEnabled()) {
    Step(17, "video status thread");
    StartVideoStatusThread();
  }

  Step(18, "audio");
  AudioInit();

  if (Orvi_IsCloudSupported()) {
    Step(19, "cloud");
    Orvi_CloudStart();
  }

  Step(20, "monitor protocol and floor bus");
  ComTaskInit();
  FloorComtaskInit();

  Step(21, "timer and NTP threads");
  StartTimeTaskThreads();

  Step(22, "keyboard");
  StartKeyBoardThread();

  Step(23, "LEDs off");
  LED_SetBlinkMode(0);
  for (int led = 0; led < 4; ++led) LED_SetLight(led, 0);

  if (GetStartupCloudEventFlag() && Orvi_IsCloudSupported()) {
    Step(24, "cloud event");
    IPC_APP_Notify_Event(3);
  }

  Step(25, "web and maintenance bridge");
  ProgressComInit();

  Step(26, "SIP");
  SIP_Init();

  Step(27, "settle");
  SetToneMarker(kToneMarkerNone);
  SleepMs(5000);

  Step(28, "alarm and QR-code threads");
  AlarmThreadStart();
  QRCodeDetectStart();
  LOG_INFO("startup complete");
}

int MainLoopCheckOnce() {
  if (!GetAlarmRestartFlag()) return 0;
  SetAlarmRestartFlag(0);
  AlarmThreadStop();
  AlarmThreadStart();
  return 1;
}

void MainLoop() {
  for (;;) {
    MainLoopCheckOnce();
    sleep(1);
  }
}

void RebootSystem() {
  Plat_Exec({"killall", "-9", "onvif"}, nullptr);
  if (IsMP4Recording()) MP4RecordStop();
  WdtDisable();
  Plat_Reboot();
}

void RestoreDefaultSetting() {
  RemoveDeviceFile("/DeviceInfo/DeviceSetting.conf");
  RemoveDeviceFile("/DeviceInfo/UserSetting.conf");
  LoadDoorStationPara();
  LoadUserSetting();
  RTSPSetAuthInfo();
  SendToolRtspInfo();
  SendToolAccountInfo();
}
