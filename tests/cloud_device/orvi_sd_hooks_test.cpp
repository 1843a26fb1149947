// The SD-card hooks: mount probe, remount through the runner, capacity and
// the SDK's recording mode.
#include <gtest/gtest.h>

#include <string>

#include "TestRoot.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviSDCard.h"
#include "orvi/cloud/OrviSdHooks.h"
#include "platform/HostControl.h"

namespace {

class OrviSdHooks : public ::testing::Test {
 protected:
  // Every test starts from the whole-card node, with no shell answers and no cached space figures.
  void SetUp() override {
    Plat_ShellClearAnswers();
    Orvi_SdSpaceResetForTest();
    SetSDCardDevicePath("/dev/mmcblk0");
  }
  void TearDown() override {
    Plat_ShellClearAnswers();
    Orvi_SdSpaceResetForTest();
    Orvi_SetSDFormatting(0);
  }
  // Writes the card's nodes and the mount table into root; passing false leaves out a node.
  void Card(const char* mounts, bool node = true, bool partition = true) {
    if (node) root.WriteFile("/dev/mmcblk0", "");
    if (partition) root.WriteFile("/dev/mmcblk0p1", "");
    if (mounts != nullptr) root.WriteFile("/proc/mounts", mounts);
  }
  // The commands the hooks ran through the shell, in order.
  std::vector<std::string> Shell() { return root.Journal("shell.log"); }
  TestRoot root;
};

// The state follows the mount line of "/mnt/sdcard"; the device path is the
// card node that line names (a name that is no card node, or longer than 15
// characters, is refused and the node found on the card stays).
TEST_F(OrviSdHooks, MountStatusAndDeviceFollowTheMountLine) {
  struct Case {
    const char* mounts;
    bool node, partition;
    int status;
    const char* device;
  } cases[] = {
      {"/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n", true, true, 1, "/dev/mmcblk0p1"},
      {"/dev/mmcblk0p1 /mnt/sdcard exfat rw,relatime 0 0\n", true, true, 1, "/dev/mmcblk0p1"},
      {"/dev/mmcblk0 /mnt/sdcard vfat rw,relatime 0 0\n", true, true, 1, "/dev/mmcblk0"},     // whole card
      {"/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n", true, true, 2, "/dev/mmcblk0p1"},   // read-only
      {"/dev/mmcblk0p1 /mnt/sdcard ext4 rw,relatime 0 0\n", true, true, 2, "/dev/mmcblk0p1"},   // wrong file system
      {"/dev/mmcblk0p1 /mnt/other vfat rw,relatime 0 0\n", true, true, 2, "/dev/mmcblk0p1"},    // mounted elsewhere
      {"/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n", true, false, 2, "/dev/mmcblk0p1"},  // partition node gone
      {"/dev/mmcblk0p123456 /mnt/sdcard vfat rw 0 0\n", true, true, 2, "/dev/mmcblk0p1"},       // 19 characters
      {"/dev/mmcblk0;rm /mnt/sdcard vfat rw 0 0\n", true, false, 2, "/dev/mmcblk0"},            // no card node
      {"proc /proc proc rw 0 0\n", true, true, 2, "/dev/mmcblk0p1"},                            // not mounted
      {nullptr, false, false, 5, "/dev/mmcblk0"},                                               // no card: nothing read
  };
  // Each case gets its own tree and resets the device path, because the previous case may have
  // changed it. Status 1 is a normal mount, 2 an abnormal one, and 5 no card.
  for (const Case& c : cases) {
    TestRoot fresh;
    SetSDCardDevicePath("/dev/mmcblk0");
    if (c.node) fresh.WriteFile("/dev/mmcblk0", "");
    if (c.partition) fresh.WriteFile("/dev/mmcblk0p1", "");
    if (c.mounts != nullptr) fresh.WriteFile("/proc/mounts", c.mounts);
    EXPECT_EQ(c.status, IPC_APP_sd_get_mount_status()) << (c.mounts ? c.mounts : "no card");
    EXPECT_STREQ(c.device, GetSDCardDevicePath()) << (c.mounts ? c.mounts : "no card");
  }
}

// A normal mount runs nothing. Read-only runs umount and then mount on the node named. The journal
// keeps growing across the calls, so expected is extended rather than replaced.
TEST_F(OrviSdHooks, RemountRunsOnlyForAnAbnormalCardWithArgumentVectors) {
  Card("/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
  IPC_APP_sd_remount();
  EXPECT_TRUE(Shell().empty());

  Card("/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n");
  IPC_APP_sd_remount();
  std::vector<std::string> expected = {"umount /dev/mmcblk0p1", "mount -t auto /dev/mmcblk0p1 /mnt/sdcard"};
  EXPECT_EQ(expected, Shell());

  // A card mounted read-only from its second partition is remounted there.
  Card("/dev/mmcblk0p2 /mnt/sdcard vfat ro,relatime 0 0\n");
  root.WriteFile("/dev/mmcblk0p2", "");
  IPC_APP_sd_remount();
  expected.push_back("umount /dev/mmcblk0p2");
  expected.push_back("mount -t auto /dev/mmcblk0p2 /mnt/sdcard");
  EXPECT_EQ(expected, Shell());
}

TEST_F(OrviSdHooks, RemountTakesTheProbedNodeNeverTextFromTheMountTable) {
  // With no partition node, the probe falls back to /dev/mmcblk0, and that node, not the text of
  // the line, goes into both commands.
  Card("/dev/mmcblk0;reboot /mnt/sdcard vfat rw 0 0\n", true, false);
  EXPECT_EQ(2, IPC_APP_sd_get_mount_status());
  IPC_APP_sd_remount();
  std::vector<std::string> expected = {"umount /dev/mmcblk0", "mount -t auto /dev/mmcblk0 /mnt/sdcard"};
  EXPECT_EQ(expected, Shell());
}

// Total comes from the simulated card's 4096 KB. The 1 MiB recording is 1024 KB, and the upper
// bound of 1100 leaves room for folders and file-system rounding.
TEST_F(OrviSdHooks, CapacityInKilobytesOfTheSimulatedCard) {
  Card("/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
  root.WriteFile("/sim/sdcard.ini", "capacity_kb=4096\n");
  root.WriteFile("/mnt/sdcard/DVR/20260101/100000_100030.mp4", std::string(1024 * 1024, 'x'));
  uint32_t total = 1, used = 1, free_kb = 1;
  IPC_APP_sd_get_capacity(&total, &used, &free_kb);
  EXPECT_EQ(4096u, total);
  EXPECT_EQ(total, used + free_kb);
  EXPECT_GE(used, 1024u);
  EXPECT_LE(used, 1100u);
  EXPECT_STREQ("/mnt/sdcard", IPC_APP_sd_get_mount_path());
}

TEST_F(OrviSdHooks, RecordModeFromTheTwoSettings) {
  struct Case {
    int on, mode, expected;
  } cases[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 1, 2}, {1, 3, 2}};
  for (const Case& c : cases) {
    Orvi_WriteConfigNumber("orvi_sd_record_on_off", c.on);
    Orvi_WriteConfigNumber("orvi_sd_record_mode", c.mode);
    EXPECT_EQ(c.expected, IPC_APP_sd_get_record_mode()) << c.on << " " << c.mode;
  }
}

TEST_F(OrviSdHooks, StorageStartNamesThePartitionAndFormattingIsAFlag) {
  // Init swaps the whole-card path set in SetUp for the first partition, and it does not touch the
  // formatting flag, which changes only through its setter.
  EXPECT_EQ(0, IPC_APP_sd_storage_init("/mnt/sdcard"));
  EXPECT_STREQ("/dev/mmcblk0p1", GetSDCardDevicePath());
  EXPECT_EQ(0, Orvi_IsSDFormatting());
  Orvi_SetSDFormatting(1);
  EXPECT_EQ(1, Orvi_IsSDFormatting());
}

}  // namespace
