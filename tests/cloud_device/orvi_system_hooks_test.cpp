// The system-control callbacks that need no cloud: the reset after the app
// removed the door (the customer configuration restored only without a bound
// monitor), and the cloud time with its zone and summer table.
#include "orvi/cloud/OrviSystemHooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Common/CardPlug.h"
#include "Common/DeviceBind.h"
#include "Common/TimeTask.h"
#include "Peripheral/PCF8563.h"
#include "Peripheral/Peripheral.h"
#include "TestRoot.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviSDCard.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "platform/Clock.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {

class OrviSystemHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    reboots = 0;
    Plat_SetRebootHook([] { ++reboots; });
    uni_time_reset();
  }
  void TearDown() override {
    Plat_SetRebootHook(nullptr);
    uni_time_reset();
    SetTimeSyncedByNtp(0);
    PCF8563_SetPresent(0);
    Orvi_SystemHooksResetForTest();
    CardPlugResetForTest();
    struct timeval tv;
    Plat_GetClock(&tv);
    tv.tv_sec -= Plat_ClockOffsetUs() / 1000000;
    Plat_SetClock(&tv);
  }
  static int reboots;
  TestRoot root;
};
int OrviSystemHooks::reboots = 0;

TEST_F(OrviSystemHooks, ResetRemovesTheStoreAndSettingsKeepsTheCloudFilesAndReboots40) {
  for (const char* name : {"orvi_user.db", "orvi_user.db_bak", "orvi_enckey.db", "orvi_ca.pem", "orvi_cloud.conf"}) {
    root.WriteFile(std::string("/DeviceInfo/orvi/") + name, name);
  }
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_sd_record_on_off", "1");
  root.WriteFile("/DeviceInfo/orvi.cfgs/sub/x", "1");
  IPC_APP_Reset_System_CB(1);
  EXPECT_EQ(1, reboots);
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_user.db"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_user.db_bak"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_enckey.db"));
  EXPECT_EQ("orvi_ca.pem", root.ReadFile("/DeviceInfo/orvi/orvi_ca.pem"));
  EXPECT_EQ("orvi_cloud.conf", root.ReadFile("/DeviceInfo/orvi/orvi_cloud.conf"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi.cfgs"));
}

// The customer configuration goes back to its defaults only when no indoor
// monitor is bound: a bound monitor keeps the settings it pushed.
TEST_F(OrviSystemHooks, ResetRestoresTheCustomerConfigurationOnlyWithoutABoundMonitor) {
  const std::string pushed = "{\"UnlockTime\":\"9\"}";
  struct Case {
    bool bound;
    const char* unlock_time;  // in the file after the reset
  } cases[] = {{false, "\"UnlockTime\":\"5\""}, {true, "\"UnlockTime\":\"9\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound ? "bound" : "not bound");
    root.WriteFile("/DeviceInfo/CustomerConfig.txt", pushed);
    BindInfo* ring = GetBindInfo(2);
    memset(ring, 0, sizeof(*ring));
    if (c.bound) ring->flags = kBindFlagBound;
    ASSERT_EQ(c.bound ? 1 : 0, GetBindDeviceCount());
    IPC_APP_Reset_System_CB(1);
    memset(ring, 0, sizeof(*ring));
    EXPECT_NE(std::string::npos, root.ReadFile("/DeviceInfo/CustomerConfig.txt").find(c.unlock_time));
  }
  EXPECT_EQ(2, reboots);
}

// The SDK's threads run on until the restart. A store write of theirs after
// the reset must not bring the store's files back.
TEST_F(OrviSystemHooks, AStoreWriteAfterTheResetLeavesNoStoreFile) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  root.WriteFile("/DeviceInfo/orvi/orvi_cloud.conf", "[Endpoints]\n");
  ASSERT_EQ(0, kvs_init(Plat_Path("/DeviceInfo/orvi/").c_str(), key, sizeof(key)));
  const uint8_t value[] = {'o', 'n'};
  ASSERT_EQ(0, kvs_write("gw_wsm", value, sizeof(value)));
  ASSERT_TRUE(root.Exists("/DeviceInfo/orvi/orvi_user.db_bak"));
  IPC_APP_Reset_System_CB(1);
  EXPECT_EQ(1, reboots);
  const uint8_t changed[] = {'o', 'f', 'f'};
  EXPECT_NE(0, kvs_write("gw_wsm", changed, sizeof(changed)));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_user.db"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_user.db_bak"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi/orvi_enckey.db"));
  kvs_uninit();
}

TEST_F(OrviSystemHooks, RestartRequestReboots48) {
  IPC_APP_Restart_Process_CB();
  EXPECT_EQ(1, reboots);
}

TEST_F(OrviSystemHooks, CloudTimeSetsClockAndClockChipUnlessNtpSynced) {
  const uint32_t now = 1797000000;  // 2026-12-11 14:40:00 UTC
  SumTimeRange summer{now - 100, now + 100};
  I2C_Init();
  for (bool ntp : {false, true}) {
    uni_time_reset();
    SetTimeSyncedByNtp(ntp ? 1 : 0);
    PCF8563_SetPresent(1);
    uni_set_posix_time(now, 1);
    uni_set_time_zone("+02:00");
    uni_set_summer_time_table(&summer, 1);
    struct timeval before;
    Plat_GetClock(&before);
    RtcTime old_chip = {2001, 1, 1, 0, 0, 0, 1};
    PCF8563_SetTime(&old_chip);
    ASSERT_EQ(0, IPC_APP_Sync_Utc_Time()) << ntp;
    EXPECT_EQ(2 * 3600 + 3600, Orvi_GetTimeZoneOffset());
    struct timeval after;
    Plat_GetClock(&after);
    RtcTime chip;
    ASSERT_EQ(0, PCF8563_GetTime(&chip));
    if (ntp) {
      EXPECT_LT(std::labs(after.tv_sec - before.tv_sec), 5);
      EXPECT_EQ(2001, chip.year);
    } else {
      // The system clock and the chip run on local time: 17:40 on 2026-12-11.
      EXPECT_LT(std::labs(static_cast<long>(after.tv_sec) - static_cast<long>(now + 3 * 3600)), 5);
      EXPECT_EQ(2026, chip.year);
      EXPECT_EQ(12, chip.month);
      EXPECT_EQ(11, chip.day);
      EXPECT_EQ(17, chip.hour);
    }
  }
  // Without summer time only the zone counts.
  uni_time_reset();
  uni_set_posix_time(now, 1);
  uni_set_time_zone("-05:00");
  ASSERT_EQ(0, IPC_APP_Sync_Utc_Time());
  EXPECT_EQ(-5 * 3600, Orvi_GetTimeZoneOffset());
}

}  // namespace

// The image goes to the card only once the card-plug supervision reported one;
// a card mounted outside the program does not count.
TEST_F(OrviSystemHooks, TheUpgradeImageGoesToTheCardOnlyOnceItsPresenceWasReported) {
  root.WriteFile("/sys/class/mmc_host/mmc0/uevent", "");
  root.WriteFile("/dev/mmcblk0", "");
  root.WriteFile("/dev/mmcblk0p1", "");
  mkdir(root.Host("/mnt").c_str(), 0755);
  mkdir(root.Host("/mnt/sdcard").c_str(), 0755);
  root.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
  ASSERT_EQ(SD_STATE_MOUNTED, CheckSDCardMount());
  EXPECT_STREQ("/dev/doorpanel.bin", Orvi_UpgradeImagePath());
  CheckSdCard();
  ASSERT_EQ(1, IsSdPresenceReported());
  EXPECT_STREQ("/mnt/sdcard/doorpanel.bin", Orvi_UpgradeImagePath());
}
