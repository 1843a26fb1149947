// SD-card plug supervision driven through the simulated sysfs, device nodes
// and mount table; mount commands are read from the shell journal.
#include "Common/CardPlug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestRoot.h"
#include "platform/HostControl.h"

namespace {
// Each remount appears in the shell journal as these two lines in this order: first the unmount of
// the mount point, then the vfat mount of the partition node.
const char* const kUmount = "umount /mnt/sdcard";
const char* const kMountVfat = "mount -t vfat -o usefree /dev/mmcblk0p1 /mnt/sdcard";
// A mount-table line with "rw" options counts as a normal mount; the test that follows with "ro"
// treats that case as abnormal.
const char* const kNormal = "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n";

// Builds a card slot inside the TestRoot simulation: the mmc host's uevent, the whole-disk and
// partition nodes, and an existing mount point.
struct CardSlot {
  TestRoot root;
  CardSlot() {
    root.WriteFile("/sys/class/mmc_host/mmc0/uevent", "");
    root.WriteFile("/dev/mmcblk0", "");
    root.WriteFile("/dev/mmcblk0p1", "");
    // The parent is made first because mkdir creates only one level.
    mkdir(root.Host("/mnt").c_str(), 0755);
    mkdir(root.Host("/mnt/sdcard").c_str(), 0755);
  }
  std::vector<std::string> Shell() const { return root.Journal("shell.log"); }
  // Empties the journal so the next check sees only the commands of the next CheckSdCard call.
  void ClearShell() const { root.WriteFile("/sim/shell.log", ""); }
};
}  // namespace

TEST(CardPlug, InsertedCardIsReportedOnceAndMountedAfresh) {
  CardSlot slot;
  slot.root.WriteFile("/proc/mounts", kNormal);
  // A fresh insertion is remounted even though the table already shows a normal mount, and
  // presence is then reported.
  CheckSdCard();
  EXPECT_EQ(IsSdPresenceReported(), 1);
  EXPECT_EQ(IsSdMounted(), 1);
  EXPECT_EQ(slot.Shell(), (std::vector<std::string>{kUmount, kMountVfat}));
  slot.ClearShell();
  // With the card unchanged, a second check runs no shell command, so the remount happens once per
  // insertion.
  CheckSdCard();
  EXPECT_TRUE(slot.Shell().empty());

  // The card goes: presence is reported gone and the empty mount point removed.
  remove(slot.root.Host("/dev/mmcblk0").c_str());
  CheckSdCard();
  EXPECT_EQ(IsSdPresenceReported(), 0);
  EXPECT_EQ(IsSdMounted(), 0);
  EXPECT_FALSE(slot.root.Exists("/mnt/sdcard"));
  EXPECT_TRUE(slot.Shell().empty());
}

TEST(CardPlug, AbnormalMountIsRemountedUnlessHeld) {
  CardSlot slot;
  slot.root.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n");
  CheckSdCard();
  EXPECT_EQ(slot.Shell(), (std::vector<std::string>{kUmount, kMountVfat}));
  EXPECT_EQ(IsSdMounted(), 0);
  EXPECT_EQ(IsSdPresenceReported(), 0);
  slot.ClearShell();
  SetSdAbnormalHold(1);
  CheckSdCard();
  EXPECT_TRUE(slot.Shell().empty());
  SetSdAbnormalHold(0);
}

TEST(CardPlug, UnreadableMountTableRemountsAndMarksMounted) {
  CardSlot slot;
  // With no mount table to read, the remount path is taken and the card is still counted as
  // mounted, with the mount point kept.
  CheckSdCard();  // no "/proc/mounts"
  EXPECT_EQ(slot.Shell(), (std::vector<std::string>{kUmount, kMountVfat}));
  EXPECT_EQ(IsSdMounted(), 1);
  EXPECT_TRUE(slot.root.Exists("/mnt/sdcard"));
}

// There is no mmc_host uevent here, so no slot exists: a card node and a normal mount line still
// lead to no report and no command.
TEST(CardPlug, WithoutACardSlotNothingIsMounted) {
  TestRoot root;
  root.WriteFile("/dev/mmcblk0", "");
  root.WriteFile("/proc/mounts", kNormal);
  CheckSdCard();
  EXPECT_EQ(IsSdPresenceReported(), 0);
  EXPECT_TRUE(root.Journal("shell.log").empty());
}

TEST(CardPlug, DeviceNodeAndFileSystemFallback) {
  TestRoot root;
  char device[32];
  // With no node, the call fails. Once both nodes exist, the partition node is chosen over the
  // whole disk.
  EXPECT_EQ(GetMmcDevice(device, sizeof(device)), -1);
  root.WriteFile("/dev/mmcblk0", "");
  ASSERT_EQ(GetMmcDevice(device, sizeof(device)), 0);
  EXPECT_STREQ(device, "/dev/mmcblk0");
  root.WriteFile("/dev/mmcblk0p1", "");
  ASSERT_EQ(GetMmcDevice(device, sizeof(device)), 0);
  EXPECT_STREQ(device, "/dev/mmcblk0p1");

  // Every vfat mount command now exits with 255, so MountSdCard falls back to an exfat mount,
  // which has no usefree option.
  Plat_ShellAnswer("mount -t vfat *", 255, "");
  EXPECT_EQ(MountSdCard("/dev/mmcblk0p1"), 0);
  EXPECT_EQ(root.Journal("shell.log"),
            (std::vector<std::string>{kMountVfat, "mount -t exfat /dev/mmcblk0p1 /mnt/sdcard"}));
  // Nothing but a card node reaches the mount command.
  EXPECT_EQ(MountSdCard("/dev/sda1"), -1);
  // A name carrying a shell separator is refused before any command runs, so the journal still
  // holds just the two mount lines.
  EXPECT_EQ(MountSdCard("/dev/mmcblk0;reboot"), -1);
  EXPECT_EQ(root.Journal("shell.log").size(), 2u);
}
