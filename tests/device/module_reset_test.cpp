// The device modules' shared state goes back to what a fresh process has
// before every test of this program, so the tests pass run whole as well as
// one per process, and a state one test left cannot hide a fault in the next.
// The services that start once per process (listeners, servers, the stream
// pump and the other threads) are stopped first, through their own stop
// functions, so nothing of an earlier test runs on into the next.
// The simulated shell's answer table is cleared too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BindEntries.h"
#include "DeviceServices.h"
#include "LogLines.h"
#include "TestRoot.h"
#include "Common/ComTask.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceManage.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/Log.h"
#include "Common/LogThrottle.h"
#include "Common/MonitorList.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "Common/wdt.h"
#include "Database/Database.h"
#include "Database/OperationLog.h"
#include "Floor/FloorComtask.h"
#include "Floor/FloorConfig.h"
#include "Floor/FloorEvent.h"
#include "Media/AlarmProc.h"
#include "Media/Audio.h"
#include "Media/AudioState.h"
#include "Media/GopCache.h"
#include "Media/IRManage.h"
#include "Media/MotionDetect.h"
#include "Media/Osd.h"
#include "Media/OsdImage.h"
#include "Media/OsdRegion.h"
#include "Media/Video.h"
#include "Media/VideoSensor.h"
#include "Media/mp4Encode.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "mi/mi_sys.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/InputControl.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "Common/CardPlug.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviIpcCloud.h"
#include "orvi/OrviSDCard.h"
#include "platform/HostControl.h"

void StopDeviceServices() {
  VideoStopServices();
  AudioCaptureStop();
  MP4WriterStop();
  RTSPServerStop();
  ComTaskStop();
  FloorComtaskStop();
  OperationLogStop();
  LED_SetBlinkMode(0);  // ends the blink thread
  LED_ResetForTest();
  WdtStop();
  WdtDisable();
  OSDStopTimeStampThread();
  if (OSD_IsInit()) {
    OSDDeInit();
  } else {
    OSDRegionSystemDeInit();
  }
  // The SoC's media system down, as before the start-up's SysInit.
  MI_SYS_Exit();
}

namespace {

void ResetDeviceModules() {
  StopDeviceServices();
  SetStaticConfigDefaults(const_cast<StaticConfig*>(GetStaticConfig()));
  SetCustomerConfigDefaults(GetCustomerConfig());
  SetUserSettingDefaults(GetUserSetting());
  SetDeviceSettingDefaults(GetDeviceSetting());
  GlobalStateResetForTest();
  TimeTasksResetForTest();
  SetTimerThreadAliveForTest(0);
  Orvi_AlarmZoneResetForTest();
  Orvi_SdSpaceResetForTest();
  CardPlugResetForTest();
  Orvi_TransferModuleInit(0, nullptr);
#ifndef DOORPANEL_CLOUD
  Orvi_SetActivationStatus(0);
  Orvi_SetDataPointLayer(nullptr);
#endif
  ClearBindTable();
  // A one-button K model asks for a bind three times after start.
  SetBindRequestCounter(0);
  ExitConfigMode();
  SetConfigRing(0);
  ResetMonitorList();
  // The room devices of the rings: none known, as after start-up.
  Device_ListInit();
  ClearTalkingMonitor();
  NetworkResetForTest();
  // The remote log socket belongs to the network namespace it was made in,
  // which an earlier test may have left.
  LogResetForTest();
  Per_ResetForTest();
  InputControlResetForTest();
  AlarmProcResetForTest();
  MotionDetectResetForTest();
  FloorEventsResetForTest();
  FloorReceiverResetForTest();
  FloorDeviceListResetForTest();
  CardCounterResetForTest();
  GopCacheResetForTest();
  AEC_ResetForTest();
  AudioResetForTest();
  SetVideoEncodeType(1);
  VideoSensorResetForTest();
  IRManageResetForTest();
  OSD_ImageStateResetForTest();
  FwVersionResetForTest();
  FloorRoomsResetForTest();
  FloorAutoBindResetForTest();
  // The cloud's motion event waits for the cloud to take it; no test takes it.
  Orvi_ClearMotionEventFlag();
  Plat_ShellClearAnswers();
  // Lines that peers set off are said once a period: each test starts with
  // none said, at the shipped period.
  LogThrottleSite::ResetAll();
}

class ModuleReset : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { ResetDeviceModules(); }
};

const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ModuleReset);
  return true;
}();

}  // namespace

// What one test changes, the next does not see.
TEST(ModuleReset, TheNextTestSeesTheStartState) {
  ASSERT_TRUE(kInstalled);
  TestRoot root;
  LogLines logs;
  const_cast<StaticConfig*>(GetStaticConfig())->ring_button_count = 4;
  GetCustomerConfig()->gate_time = 77;
  SetMediaStatus(TALKING_MONITOR);
  StartTimeTask(TIMER_UNLOCK, 5);
  SetRingBound(2, true);
  HandleFloorEnterDebugModeEvent(R"({"SrcRoom":5})", "10.0.0.9");
  ASSERT_EQ(IsFloorDebugMode(), 1);
  Orvi_TriggerMotionEvent();
  SetBindRequestCounter(4);
  DeviceNode monitor{0x0100007f, "AA:BB:CC:DD:EE:01"};
  ASSERT_EQ(Device_Add(1, &monitor), 0);
  // Auto-bind gives up on a room after its tries: a room without a unit is
  // refused before anything goes on the wire, and each refusal is a try.
  root.WriteFile(kFloorRoomInfoFile,
                 std::string(R"({"AreaNo":1,"UnitNo":0,"Info":[{"RingButton":3,"RoomNo":304}]})") + '\0');
  FloorModeJudge();
  const std::string refused = "Dst Room error 1000304";
  for (int i = 0; i < 61; ++i) FloorAutoBindTimerEvent();
  ASSERT_EQ(logs.CountLines(refused), 60);
  StartTftpServer();
  ASSERT_EQ(SetRemoteLog(1, "127.0.0.1", 5140), 0);
  ResetDeviceModules();
  EXPECT_EQ(GetStaticConfig()->ring_button_count, 1);
  EXPECT_NE(GetCustomerConfig()->gate_time, 77u);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_FLOOR_DEV), 30000u);
  EXPECT_FALSE(IsRingBound(2));
  EXPECT_EQ(IsFloorDebugMode(), 0);
  EXPECT_EQ(Orvi_GetMotionEventFlag(), 0);
  EXPECT_EQ(GetHeartBeatCount(), 0);
  EXPECT_EQ(Device_GetCount(1), 0);
  LogSettings log = GetLogSettings();
  EXPECT_EQ(log.remote_en, 0);
  EXPECT_STREQ(log.server, "");
  StartTftpServer();
  std::vector<std::string> shell = root.Journal("shell.log");
  EXPECT_EQ(std::count(shell.begin(), shell.end(), "udpsvd -vE 0 69 tftpd -c /dev/ &"), 2);
  FloorModeJudge();
  FloorAutoBindTimerEvent();
  EXPECT_EQ(logs.CountLines(refused), 61);
}
