// Main loop, reboot, factory restore and the watchdog.
#include "Common/Startup.h"

#include <gtest/gtest.h>

#include "Common/wdt.h"
#include "Media/AlarmProc.h"
#include "TestRoot.h"
#include "platform/HostControl.h"

TEST(MainLoop, AlarmThreadRestartsOncePerRequest) {
  TestRoot root;  // the alarm thread looks for its detector's model files
  ASSERT_EQ(AlarmThreadStart(), 0);
  int starts = GetAlarmThreadStartCount();
  EXPECT_EQ(MainLoopCheckOnce(), 0);
  SetAlarmRestartFlag(1);
  SetAlarmRestartFlag(1);  // twice within one second
  EXPECT_EQ(MainLoopCheckOnce(), 1);
  EXPECT_EQ(MainLoopCheckOnce(), 0);
  EXPECT_EQ(GetAlarmThreadStartCount(), starts + 1);
  EXPECT_EQ(IsAlarmThreadRunning(), 1);
  AlarmThreadStop();
  EXPECT_EQ(IsAlarmThreadRunning(), 0);
}

TEST(Reboot, StopsOnvifAndTheWatchdogBeforeTheBoardResets) {
  TestRoot root;
  root.WriteFile("/dev/watchdog", "");
  ASSERT_EQ(WdtInit(), 0);
  int reboots = 0;
  Plat_SetRebootHook([&] { ++reboots; });
  RebootSystem();
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(root.Journal("shell.log"), (std::vector<std::string>{"killall -9 onvif"}));
  std::vector<std::string> record = root.Record("/dev/watchdog");
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2], "setoptions disablecard");
  EXPECT_EQ(record.back(), "close");
}

TEST(RestoreDefaults, SettingsFilesAreRemovedFirst) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/DeviceSetting.conf", "[DeviceSetting]\nDoorVol=2\n");
  root.WriteFile("/DeviceInfo/UserSetting.conf", "[UserSetting]\nDoorRingEn=0\n");
  RestoreDefaultSetting();
  EXPECT_NE(root.ReadFile("/DeviceInfo/DeviceSetting.conf"), "[DeviceSetting]\nDoorVol=2\n");
  EXPECT_NE(root.ReadFile("/DeviceInfo/UserSetting.conf"), "[UserSetting]\nDoorRingEn=0\n");
}

TEST(Watchdog, FeedsWhileNoSupervisedThreadIsBlocked) {
  TestRoot root;
  root.WriteFile("/dev/watchdog", "");
  ASSERT_EQ(WdtInit(), 0);
  // Neither the stream pump nor the timer thread runs here: nothing blocks.
  // (WdtThread checks too, so there may be more than one feed.)
  WdtCheckOnce();
  std::vector<std::string> record = root.Record("/dev/watchdog");
  ASSERT_GE(record.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 4),
            (std::vector<std::string>{"open", "settimeout 20", "setoptions enablecard", "keepalive"}));
  for (size_t i = 4; i < record.size(); ++i) EXPECT_EQ(record[i], "keepalive");
  EXPECT_EQ(WdtGetBlockMask(), 0x03);  // both must report before the next feed
  WdtDisable();
}

TEST(Watchdog, RegisteringACountdownKeepsOneThatRuns) {
  WdtBlock(1);
  WdtRegisterThread(1, 3);
  WdtRegisterThread(1, 9);  // ignored: a countdown runs
  WdtRegisterThread(5, 0);  // no such thread
  EXPECT_EQ(WdtGetBlockMask() & 0x02, 0x02);
  WdtRegisterThread(1, 0);
  EXPECT_EQ(WdtGetBlockMask() & 0x02, 0);
}

TEST(Watchdog, MissingDeviceIsReported) {
  TestRoot root;
  EXPECT_EQ(WdtInit(), -1);
}
