// The card monitor and space management: a vfat image loop-mounted in a
// private mount namespace (full, read-only and remounted), the oldest
// recordings deleted step by step, an undeletable event passed over after
// the fifth failure under its day, and links planted in the tree left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PrivateMounts.h"
#include "stream_storage_env.h"

namespace sstest {
namespace {

// The vfat tests run in a copy of this program started in a private mount
// namespace of its own (so that nothing is mounted where the machine sees
// it). True in that copy; in the parent the copy's result is the test's.
bool RunInPrivateMounts() { return InPrivateMounts(); }

void MakeEvent(const std::string& dcim, const std::string& day, uint32_t start, int files = 1) {
  std::string dir = dcim + "/" + day + "/" + std::to_string(start) + "_0010";
  Shell("mkdir -p " + dir);
  for (int i = 0; i < files; ++i) Shell("head -c 3000 /dev/urandom > " + dir + "/" + "000" + std::to_string(i) + ".media");
  Shell("echo '{\"version\":1}' > " + dir + "/.info");
}

// Lines of the log holding text, in order.
std::vector<std::string> LogWith(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : sdktest::LogLines()) {
    size_t at = line.find(text);
    if (at != std::string::npos) out.push_back(line.substr(at + text.size()));
  }
  return out;
}

class SdMonitorTest : public StreamStorageTest {
 protected:
  void SetUp() override {
    StreamStorageTest::SetUp();
    uni_set_posix_time(static_cast<uint32_t>(kBaseMs / 1000), 0);
  }
  void TearDown() override {
    orvi_ipc_ss_uninit();
    if (mounted_) Shell("umount " + root_ + " 2>&1");
    if (!image_.empty()) Shell("rm -f " + image_);
    StreamStorageTest::TearDown();
  }
  // A 40 MB vfat card mounted on the card directory; where the kernel has
  // no vfat, a tmpfs of that size with few inodes stands in for it.
  void MountVfat() {
    int status = 0;
    std::string out;
    if (ReadFile("/proc/filesystems").find("vfat") != std::string::npos) {
      image_ = root_ + ".img";
      Shell("truncate -s 40M " + image_ + " && mkfs.vfat " + image_ + " >/dev/null");
      out = Shell("mount -o loop -t vfat " + image_ + " " + root_ + " 2>&1", &status);
    }
    // Without vfat, or without a loop device for it, a tmpfs stands in.
    if (image_.empty() || status != 0) {
      tmpfs_ = true;
      out = Shell("mount -t tmpfs -o size=40m,nr_inodes=64 sdcard " + root_ + " 2>&1", &status);
    }
    ASSERT_EQ(0, status) << out;
    mounted_ = true;
  }
  // Fills the card's space (and, on the stand-in, its inodes) outside DCIM.
  void FillCard() {
    Shell("dd if=/dev/zero of=" + root_ + "/fill bs=1M 2>/dev/null; sync");
    if (tmpfs_) Shell("cd " + root_ + " && i=0; while touch f$i 2>/dev/null; do i=$((i+1)); done");
  }
  bool tmpfs_ = false;
  std::vector<int> Dp() {
    std::lock_guard<std::mutex> lock(card_.dp_mutex);
    return card_.dp;
  }
  std::string image_;
  bool mounted_ = false;
};

uint32_t Day(int y, int m, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 10;
  return static_cast<uint32_t>(timegm(&tm));
}

TEST_F(SdMonitorTest, FullCardIsReportedOnceAndTheOldestGoesFirst) {
  if (!RunInPrivateMounts()) return;
  MountVfat();
  if (HasFatalFailure()) return;
  std::string dcim = Dcim();
  MakeEvent(dcim, "2025/01/01", Day(2025, 1, 1) + 60);
  MakeEvent(dcim, "2025/01/01", Day(2025, 1, 1));
  MakeEvent(dcim, "2025/01/02", Day(2025, 1, 2));
  MakeEvent(dcim, "2025/02/01", Day(2025, 2, 1));
  card_.free_kb = -1;  // the image's own free space
  Start(25, SS_WRITE_NONE);
  // Taken out, filled up elsewhere, put back: the write test finds it full.
  card_.mount_status = SS_CARD_NONE;
  ASSERT_TRUE(WaitUntil([this] { return Dp().size() >= 2; }));
  FillCard();
  // Deleting the prepared events frees less than the low-space mark.
  sdktest::ClearLog();
  card_.mount_status = SS_CARD_NORMAL;
  ASSERT_TRUE(WaitUntil([] { return LogWith("remove empty dir ").size() >= 6; }, 20000));
  // Some more capacity rounds after everything went.
  size_t rounds = LogWith("open root dir:").size();
  ASSERT_TRUE(WaitUntil([rounds] { return LogWith("open root dir:").size() >= rounds + 3; }, 20000));
  // Normal, missing, full; the low-space report exactly once (the retest
  // may find the card writable again once events went).
  std::vector<int> dp = Dp();
  ASSERT_GE(dp.size(), 4u);
  EXPECT_EQ((std::vector<int>{SS_CARD_NORMAL, SS_CARD_NONE, SS_CARD_FULL}), std::vector<int>(dp.begin(), dp.begin() + 3));
  EXPECT_EQ(1, std::count(dp.begin(), dp.end(), SS_CARD_ABNORMAL));
  std::vector<std::string> removed;
  for (const auto& line : sdktest::LogLines()) {
    for (const char* key : {"remove dir ", "remove empty dir "}) {
      size_t at = line.find(key);
      if (at != std::string::npos && line.find("failed") == std::string::npos)
        removed.push_back(line.substr(at + strlen(key) + dcim.size() + 1, line.find_first_of("\r\n", at) - at - strlen(key) - dcim.size() - 1));
    }
  }
  std::vector<std::string> expected = {
      "2025/01/01/" + std::to_string(Day(2025, 1, 1)) + "_0010",
      "2025/01/01/" + std::to_string(Day(2025, 1, 1) + 60) + "_0010",
      "2025/01/01",
      "2025/01/02/" + std::to_string(Day(2025, 1, 2)) + "_0010",
      "2025/01/02",
      "2025/01",
      "2025/02/01/" + std::to_string(Day(2025, 2, 1)) + "_0010",
      "2025/02/01",
      "2025/02",
      "2025",
  };
  EXPECT_EQ(expected, removed);
  EXPECT_TRUE(List(dcim).empty());
}

// The low-space mark itself sends neither capacity report: the abnormal
// report needs less free space, the report of the normal state again more.
TEST_F(SdMonitorTest, TheLowSpaceMarkItselfSendsNeitherCapacityReport) {
  Start(25, SS_WRITE_NONE);
  struct Step {
    int64_t free_kb;
    std::vector<int> dp;  // every report so far
  } steps[] = {
      {20480, {SS_CARD_NORMAL}},
      {20479, {SS_CARD_NORMAL, SS_CARD_ABNORMAL}},
      {20480, {SS_CARD_NORMAL, SS_CARD_ABNORMAL}},
      {20481, {SS_CARD_NORMAL, SS_CARD_ABNORMAL, SS_CARD_NORMAL}},
  };
  for (const Step& s : steps) {
    card_.free_kb = s.free_kb;
    // Below 102400 KB free every capacity round also tries a deletion; the
    // second such round after the change has read the new free space.
    size_t rounds = LogWith("open root dir:").size();
    ASSERT_TRUE(WaitUntil([rounds] { return LogWith("open root dir:").size() >= rounds + 2; })) << s.free_kb;
    EXPECT_EQ(s.dp, Dp()) << s.free_kb;
  }
}

TEST_F(SdMonitorTest, ReadOnlyCardStopsTheRecordingUntilItIsRemounted) {
  if (!RunInPrivateMounts()) return;
  MountVfat();
  if (HasFatalFailure()) return;
  card_.probe_mounts = true;
  Start(25, SS_WRITE_ALL_TIME);
  Feed(75);
  ASSERT_EQ(SS_STATUS_RECORDING, __ss_get_stream_storage_status());
  Shell("mount -o remount,ro " + root_);
  ASSERT_TRUE(WaitUntil([this] {
    Feed(1);
    return __ss_get_stream_storage_status() == SS_STATUS_IDLE;
  }, 20000));
  EXPECT_EQ(SS_CARD_ABNORMAL, Dp().back());
  Feed(50);  // not recorded
  Shell("mount -o remount,rw " + root_);
  ASSERT_TRUE(WaitUntil([this] {
    Feed(1);
    return __ss_get_stream_storage_status() == SS_STATUS_RECORDING;
  }, 20000));
  EXPECT_EQ((std::vector<int>{SS_CARD_NORMAL, SS_CARD_ABNORMAL, SS_CARD_NORMAL}), Dp());
  Feed(75);
  Finish(1);
  std::vector<std::string> events = Events(Dcim());
  ASSERT_EQ(2u, events.size());
  // The first could not be renamed on the read-only card; the second holds
  // the frames from after the remount.
  EXPECT_EQ("_0000", events[0].substr(events[0].size() - 5));
  EXPECT_NE("_0000", events[1].substr(events[1].size() - 5));
  EXPECT_FALSE(ReadSlice(Dcim() + "/" + events[1] + "/0000.media").empty());
}

TEST_F(SdMonitorTest, UndeletableEventsPassOverTheirDayAfterTheFifthFailure) {
  std::string dcim = Dcim();
  // Day 1: five events with a directory inside (never removed: only files
  // are), then an ordinary one. Day 2: one ordinary event.
  for (int i = 0; i < 5; ++i) {
    MakeEvent(dcim, "2025/01/01", Day(2025, 1, 1) + i);
    Shell("mkdir " + dcim + "/2025/01/01/" + std::to_string(Day(2025, 1, 1) + i) + "_0010/keep");
  }
  MakeEvent(dcim, "2025/01/01", Day(2025, 1, 1) + 100);
  MakeEvent(dcim, "2025/01/02", Day(2025, 1, 2));
  Start(25, SS_WRITE_NONE);
  std::vector<int> codes;
  for (int i = 0; i < 6; ++i) codes.push_back(orvi_ipc_ss_delete_oldest_event());
  EXPECT_EQ((std::vector<int>{6, 6, 6, 6, 6, 4}), codes);
  EXPECT_TRUE(sdktest::LogHas("Can't remove! Skip dir happend!! deep-name : 2-1"));
  // The day-2 event went; day 1 keeps all six.
  EXPECT_EQ(6u, List(dcim + "/2025/01/01").size());
  EXPECT_TRUE(List(dcim + "/2025/01/02").empty());
  // An event begun within the longest event length before now stays.
  uint32_t now = static_cast<uint32_t>(kBaseMs / 1000);
  Shell("rm -rf " + dcim + "/2025");
  MakeEvent(dcim, "2026/03/14", now - 100);
  EXPECT_EQ(5, orvi_ipc_ss_delete_oldest_event());
}

TEST_F(SdMonitorTest, LinksPlantedInTheTreeLeaveTheirTargetsAlone) {
  std::string dcim = Dcim();
  std::string outside = root_ + "/outside";
  Shell("mkdir -p " + outside + "/2000/01/01/0000000001_0010 && echo keep > " + outside + "/precious");
  MakeEvent(dcim, "2025/01/01", Day(2025, 1, 1));
  std::string event = dcim + "/2025/01/01/" + std::to_string(Day(2025, 1, 1)) + "_0010";
  Shell("ln -s " + outside + "/precious " + event + "/0001.media");
  Shell("ln -s " + outside + "/2000 " + dcim + "/2000");  // an older "year"
  Shell("ln -s " + outside + " " + dcim + "/2025/01/00");
  Start(25, SS_WRITE_NONE);
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(orvi_ipc_ss_delete_oldest_event());
  // The event keeps the link and so cannot go; the linked "year" and "day"
  // are never chosen.
  EXPECT_EQ(6, codes[0]);
  EXPECT_EQ("keep\n", ReadFile(outside + "/precious"));
  EXPECT_EQ(1u, List(outside + "/2000/01/01").size());
  EXPECT_EQ((std::vector<std::string>{"0001.media"}), List(event));
}

}  // namespace
}  // namespace sstest
