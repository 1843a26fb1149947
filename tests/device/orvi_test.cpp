// The device side of the cloud integration with the cloud switch off: fixed
// state answers, the one-value settings files and the SD-card helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Common/Global.h"
#include "Media/AlarmProc.h"
#include "PrivateMounts.h"
#include "PrivateNetwork.h"
#include "TestRoot.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviNet.h"
#include "orvi/OrviSDCard.h"

#if DOORPANEL_CLOUD
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#endif

// The switch is the build's; before any cloud start the answers are the same.
TEST(OrviCloud, BeforeTheCloudStartsTheAnswersAreFixed) {
  TestRoot root;
#ifdef DOORPANEL_CLOUD
  EXPECT_EQ(Orvi_IsCloudSupported(), 1);
#else
  EXPECT_EQ(Orvi_IsCloudSupported(), 0);
#endif
  EXPECT_EQ(Orvi_GetMqttStatus(), 0);
  EXPECT_EQ(Orvi_GetOnlineUserNum(), -1);
  EXPECT_EQ(Orvi_IsCloudBound(), 0);
  EXPECT_EQ(Orvi_IsSDRecordModeSet(), 0);
  EXPECT_EQ(Orvi_GetDetectResult(), 2);  // human filter off
  EXPECT_NE(IPC_APP_Sync_Utc_Time(), 0);
  EXPECT_EQ(Orvi_CheckDeviceBin(), 0);
  root.WriteFile("/DeviceInfo/device.bin", "id");
  EXPECT_EQ(Orvi_CheckDeviceBin(), 1);
}

#if DOORPANEL_CLOUD
// The stream pump's and audio capture's frames reach the cloud ring buffer.
TEST(OrviCloud, PutFrameAppendsToTheRingBuffer) {
  orvi_ipc_ring_buffer_release_all();
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  MediaFrame frame = {1, bytes, sizeof(bytes), 40, 0};
  EXPECT_EQ(Orvi_PutFrame(0, &frame), -1);  // not initialised yet
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);
  EXPECT_EQ(Orvi_PutFrame(0, &frame), 0);
  EXPECT_EQ(Orvi_PutFrame(16, &frame), -2);
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, RING_BUFFER_USER_STREAMER, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(node->data), node->size),
            std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  EXPECT_EQ(node->pts, 40u);
  EXPECT_EQ(node->type, 1u);
  orvi_ipc_ring_buffer_release_all();
}
#endif

TEST(OrviCloud, SpeakerVolumeMapsPercentToLevels) {
  TestRoot root;
  SetMediaStatus(NORMAL);
  SetToneMarker(kToneMarkerNone);
  // Levels through the talk row: 0 -121, 1 -16, 5 -8, 9 0.
  const std::pair<int, int> cases[] = {{0, -121}, {1, -16}, {10, -16}, {55, -8}, {99, 0}, {100, 0}};
  for (const auto& [volume, db] : cases) EXPECT_EQ(Orvi_SetSpeakerVolume(volume), db) << volume;
}

TEST(OrviConfig, VolumeSettingStartsAtFullAndIsStored) {
  TestRoot root;
  EXPECT_EQ(IPC_APP_get_Device_Volume(), 100);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/orvi.cfgs/VolPresent"), "100");
  root.WriteFile("/DeviceInfo/orvi.cfgs/VolPresent", "40\n");
  EXPECT_EQ(IPC_APP_get_Device_Volume(), 40);
}

TEST(OrviConfig, AlarmZoneIsReadFromItsFiles) {
  TestRoot root;
  EXPECT_EQ(IPC_APP_get_alarm_zone_onoff(), 0);
  root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off", "1");
  EXPECT_EQ(IPC_APP_get_alarm_zone_onoff(), 1);
  EXPECT_EQ(Orvi_GetAlarmZoneEnable(), 1);
  root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone",
                 "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":130,\"ylen\":40}}");
  EXPECT_STREQ(IPC_APP_get_alarm_zone_draw(), "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":130,\"ylen\":40}}");
  EXPECT_EQ(root.ReadFile("/DeviceInfo/orvi.cfgs/alarm_zone_cloud"),
            "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":130,\"ylen\":40}}");
  AlarmZone zone = Orvi_GetAlarmZone();
  EXPECT_EQ(zone.x, 10);
  EXPECT_EQ(zone.y, 20);
  EXPECT_EQ(zone.width, 100);  // percentages are capped
  EXPECT_EQ(zone.height, 40);
}

TEST(OrviConfig, ZoneDataPointsArePersistedAndBrokenOnesRefused) {
  // A zone change is broadcast to the monitors: keep it off the machine's network.
  if (!EnterPrivateNetwork("10.77.1.2/24")) GTEST_SKIP() << "needs root for a private network";
  TestRoot root;
  SetAlarmRestartFlag(0);
  handle_DP_ALARM_ZONE_ONOFF(nullptr);
  handle_DP_ALARM_ZONE_DRAW(nullptr);
  DpValue broken{2, 0, "{\"num\":1,\"region0\":{\"x\":\"ten\"}}"};
  handle_DP_ALARM_ZONE_DRAW(&broken);
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi.cfgs/alarm_zone"));
  EXPECT_EQ(GetAlarmRestartFlag(), 0);

  DpValue onoff{0, 1, nullptr};
  handle_DP_ALARM_ZONE_ONOFF(&onoff);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off"), "1");
  const char* text = "{\"num\":1,\"region0\":{\"x\":5,\"y\":5,\"xlen\":50,\"ylen\":50}}";
  DpValue draw{2, 0, text};
  handle_DP_ALARM_ZONE_DRAW(&draw);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/orvi.cfgs/alarm_zone"), text);
  EXPECT_EQ(GetAlarmRestartFlag(), 1);
  SetAlarmRestartFlag(0);

  Orvi_ClearCloudConfig();
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi.cfgs"));
}

// With the flash full, a zone or zone switch that cannot be stored changes
// nothing the detector runs with, and restarts nothing.
TEST(OrviConfig, ZoneChangesTheFileSystemCannotKeepChangeNothing) {
  if (!InPrivateMounts()) return;
  // The answer is broadcast to the monitors: keep it off the machine's network.
  if (!EnterPrivateNetwork("10.77.1.2/24")) GTEST_SKIP() << "needs root for a private network";
  TestRoot root;
  SmallFileSystem flash(root.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  Orvi_AlarmZoneResetForTest();
  SetAlarmRestartFlag(0);
  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo")), 0);

  DpValue onoff{0, 1, nullptr};
  EXPECT_EQ(handle_DP_ALARM_ZONE_ONOFF(&onoff), -1);
  DpValue draw{2, 0, "{\"num\":1,\"region0\":{\"x\":5,\"y\":5,\"xlen\":50,\"ylen\":50}}"};
  EXPECT_EQ(handle_DP_ALARM_ZONE_DRAW(&draw), -1);
  EXPECT_EQ(Orvi_GetAlarmZoneEnable(), 0);
  EXPECT_EQ(Orvi_GetAlarmZone().x, 0);
  EXPECT_EQ(Orvi_GetAlarmZone().width, 100);
  EXPECT_EQ(GetAlarmRestartFlag(), 0);
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi.cfgs/alarm_zone"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/orvi.cfgs/alarm_zone_on_off"));
}

struct MountCase {
  const char* name;
  bool card;
  const char* mounts;  // null: /proc/mounts missing
  bool partition;
  int expected;
  const char* device;  // the device path found (null: the card's own, not looked at)
};

// The device path is the node that the mount line of "/mnt/sdcard" names,
// else the partition when it exists, else the whole card.
TEST(SDCard, MountProbe) {
  const MountCase cases[] = {
      {"no card", false, "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n", true, SD_STATE_NO_CARD, nullptr},
      {"mounts unreadable", true, nullptr, true, SD_STATE_NO_READ, "/dev/mmcblk0p1"},
      {"not mounted", true, "/dev/root / squashfs ro 0 0\n", true, SD_STATE_NOT_MOUNTED, "/dev/mmcblk0p1"},
      {"not mounted, no partition", true, "/dev/root / squashfs ro 0 0\n", false, SD_STATE_NOT_MOUNTED,
       "/dev/mmcblk0"},
      {"read-only", true, "/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n", true, SD_STATE_NOT_MOUNTED,
       "/dev/mmcblk0p1"},
      {"wrong file system", true, "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n", true, SD_STATE_NOT_MOUNTED,
       "/dev/mmcblk0p1"},
      {"node missing", true, "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n", false, SD_STATE_NOT_MOUNTED,
       "/dev/mmcblk0p1"},
      {"vfat", true, "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n", true, SD_STATE_MOUNTED, "/dev/mmcblk0p1"},
      {"whole card", true, "/dev/mmcblk0 /mnt/sdcard vfat rw,relatime 0 0\n", true, SD_STATE_MOUNTED, "/dev/mmcblk0"},
      {"exfat", true, "tmpfs /tmp tmpfs rw 0 0\n/dev/mmcblk0p1 /mnt/sdcard exfat rw 0 0\n", true, SD_STATE_MOUNTED,
       "/dev/mmcblk0p1"},
  };
  for (const MountCase& c : cases) {
    TestRoot root;
    if (c.card) root.WriteFile("/dev/mmcblk0", "");
    if (c.partition) root.WriteFile("/dev/mmcblk0p1", "");
    if (c.mounts) root.WriteFile("/proc/mounts", c.mounts);
    EXPECT_EQ(CheckSDCardMount(), c.expected) << c.name;
    if (c.device != nullptr) {
      EXPECT_STREQ(GetSDCardDevicePath(), c.device) << c.name;
    }
  }
  SetSDCardDevicePath("/dev/mmcblk0");
}

class FreeSizeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("/dev/mmcblk0", "");
    root_.WriteFile("/dev/mmcblk0p1", "");
    root_.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n");
  }
  // A file that takes its size on the simulated card but no disk space.
  void Make(const std::string& device_path, long long kb) {
    root_.WriteFile(device_path, "");
    ASSERT_EQ(truncate(root_.Host(device_path).c_str(), kb * 1024), 0);
  }
  TestRoot root_;
};

TEST_F(FreeSizeTest, OldestDayGoesFirstUntilEnoughIsFree) {
  root_.WriteFile("/sim/sdcard.ini", "capacity_kb=1000000\n");
  Make("/mnt/sdcard/DVR/20240101/080000_080059.mp4", 200000);
  Make("/mnt/sdcard/DVR/20240101/090000_090059.mp4", 200000);
  Make("/mnt/sdcard/DVR/20240101/note.txt", 1);
  Make("/mnt/sdcard/DVR/20240102/080000_080059.mp4", 200000);
  Make("/mnt/sdcard/DVR/20240103/080000_080059.mp4", 200000);
  // Free: 199999 KB; 307200 wanted: names that are no recordings go first,
  // then the oldest recording.
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240101/note.txt"));
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240101/080000_080059.mp4"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DVR/20240101/090000_090059.mp4"));
  // Another 300000 KB of recordings: the rest of the oldest day, then the next day.
  Make("/mnt/sdcard/DVR/20240104/080000_080059.mp4", 300000);
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240101"));
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240102/080000_080059.mp4"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DVR/20240103/080000_080059.mp4"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DVR/20240104/080000_080059.mp4"));
}

TEST_F(FreeSizeTest, BadNamesGoAndEmptiedDaysWithThem) {
  Make("/mnt/sdcard/DVR/20240101/080000.mp4", 1);        // never finished
  Make("/mnt/sdcard/DVR/20240101/250000_250059.mp4", 1); // no such hour
  Make("/mnt/sdcard/DVR/20240102/080000_080059.mp4", 1);
  Make("/mnt/sdcard/DVR/20240102/x.jpg", 1);
  Make("/mnt/sdcard/DVR/notaday/080000.mp4", 1);         // not a day folder: left alone
  ClearBadFile();
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240101"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DVR/20240102/080000_080059.mp4"));
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240102/x.jpg"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DVR/notaday/080000.mp4"));
}

TEST_F(FreeSizeTest, EnoughRoomDeletesNothingAndPicturesUseTheirOwnFolder) {
  root_.WriteFile("/sim/sdcard.ini", "capacity_kb=500000\n");
  Make("/mnt/sdcard/DVR/20240101/080000_080059.mp4", 100000);
  Make("/mnt/sdcard/DCIM/20240101/080000.jpg", 100000);
  Make("/mnt/sdcard/DCIM/20240102/080000.jpg", 250000);
  EXPECT_EQ(FreeSize(0), 0);  // 50000 free < 307200, but no day folder holds enough: all go
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DVR/20240101/080000_080059.mp4"));
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DCIM/20240101/080000.jpg"));
  EXPECT_EQ(FreeSize(1), 0);  // 150000 free >= 102400
  EXPECT_TRUE(root_.Exists("/mnt/sdcard/DCIM/20240101/080000.jpg"));
}

TEST_F(FreeSizeTest, AbnormalCardOrKindIsRefused) {
  EXPECT_EQ(FreeSize(2), -1);
  root_.WriteFile("/proc/mounts", "");
  EXPECT_EQ(FreeSize(0), -1);
}

// The SD state record: the card's total, used and free KB; a card that cannot
// be read keeps the last values.
TEST_F(FreeSizeTest, SpaceRecordFollowsTheCard) {
  root_.WriteFile("/sim/sdcard.ini", "capacity_kb=5000000\n");
  Make("/mnt/sdcard/DVR/20240101/080000.mp4", 1500000);
  SdSpace space{};
  ASSERT_EQ(Orvi_RefreshSdSpace(&space), 0);
  EXPECT_EQ(space.total_kb, 5000000u);
  EXPECT_EQ(space.used_kb, 1500000u);
  EXPECT_EQ(space.free_kb, 3500000u);
  std::filesystem::remove_all(root_.Host("/mnt/sdcard"));
  SdSpace kept{};
  EXPECT_EQ(Orvi_RefreshSdSpace(&kept), -1);
  EXPECT_EQ(kept.total_kb, 5000000u);
  EXPECT_EQ(Orvi_GetSdSpace().free_kb, 3500000u);
}

// The record-mode bit of the device flag byte counts only with the cloud on.
TEST(OrviCloud, RecordModeBitNeedsTheCloud) {
  EXPECT_EQ(Orvi_IsSDRecordModeSet(), 0);
  SetDeviceFlagBit(kDeviceFlagRecordMode, 1);
  EXPECT_EQ(GetDeviceFlags() & 0x02, 0x02);
  EXPECT_EQ(Orvi_IsSDRecordModeSet(), Orvi_IsCloudSupported());
  SetDeviceFlagBit(kDeviceFlagRecordMode, 0);
  EXPECT_EQ(Orvi_IsSDRecordModeSet(), 0);
}

TEST(OrviNet, EthernetLinkFollowsTheCable) {
  if (!EnterPrivateNetwork("10.77.1.2/24")) GTEST_SKIP() << "needs root for a private network";
  EXPECT_EQ(hwl_bnw_get_link_status(), 1);
  ASSERT_EQ(system("ip link set eth0peer down"), 0);  // the far end unplugged
  EXPECT_EQ(hwl_bnw_get_link_status(), 0);
  ASSERT_EQ(system("ip link del eth0"), 0);
  EXPECT_EQ(hwl_bnw_get_link_status(), -1);
}
