// JPEG snapshots from the simulated camera (checked by ffprobe and ffmpeg),
// saving them on the card, the timer-driven capture, and the video status
// manager's steps behind its build switch.
#include "Media/Capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common/Global.h"
#include "LogLines.h"
#include "Media/Video.h"
#include "RunProgram.h"
#include "TestRoot.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"
#include "mi/mi_sys.h"
#include "platform/Clock.h"

namespace {
bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("/sim/camera.ini", "scale=2\nfps=10\n");
    root_.WriteFile("/tmp/.keep", "");
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  }
  // A test that brought the pipeline up takes it down again, once every
  // capture thread it started is done: one left running would write under
  // the next case's root.
  void TearDown() override {
    EXPECT_EQ(WaitCaptureThreads(ScaledTestMs(10000)), 0) << "a capture thread outlived its case";
    VideoUnInit();
    VideoPipelineResetForTest();
  }
  void InsertCard() {
    root_.WriteFile("/dev/mmcblk0", "");
    root_.WriteFile("/dev/mmcblk0p1", "");
    root_.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
    root_.WriteFile("/sim/sdcard.ini", "capacity_kb=8388608\n");
    root_.WriteFile("/mnt/sdcard/.keep", "");
  }
  TestRoot root_;
};
}  // namespace

TEST_F(Snapshot, IsAJpegOfTheSnapshotSizeAndLeavesTheStreamsAlone) {
  ASSERT_EQ(VideoInit(), 0);
  for (int shot = 0; shot < 2; ++shot) {
    ASSERT_EQ(VideoSnapshot("/tmp/shot.jpg", 0), 0) << shot;
    EXPECT_EQ(IsSnapshotRunning(), 0);
    int status = -1;
    std::string probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                    "csv=p=0", root_.Host("/tmp/shot.jpg")},
                                   &status);
    EXPECT_EQ(status, 0);
    // 640 x 360 at the camera's half-size setting.
    EXPECT_EQ(probe, "mjpeg,320,180\n");
    std::string errors =
        RunProgram({"ffmpeg", "-v", "error", "-i", root_.Host("/tmp/shot.jpg"), "-f", "null", "-"}, &status, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    unlink(root_.Host("/tmp/shot.jpg").c_str());
  }
  // Channel 3 made for the pictures at quality 90, and taken down again.
  std::vector<std::string> mi = root_.Journal("mi.log");
  for (const char* line : {"venc 3 created: codec 4 640x360", "bind 7/0/0/2 -> 2/1/3/0 type 1",
                           "venc 3 JPEG quality 90", "unbind 7/0/0/2 -> 2/1/3/0", "venc 3 destroyed"})
    EXPECT_TRUE(Contains(mi, line)) << line;
  EXPECT_FALSE(Contains(mi, "venc 1 destroyed")) << "the 720p stream keeps its encoder";
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DCIM"));
}

// The encoder's first picture is read and dropped; the snapshot is the
// second one. The camera's tap keeps every picture the program took, in order.
TEST_F(Snapshot, ReturnsTheSecondPictureNeverTheFirst) {
  root_.WriteFile("/sim/camera.ini", "scale=2\nfps=10\ntap=1\n");
  ASSERT_EQ(VideoInit(), 0);
  ASSERT_EQ(VideoSnapshot("/tmp/shot.jpg", 0), 0);
  const std::string shot = root_.ReadFile("/tmp/shot.jpg");
  const std::string taken = root_.ReadFile("/sim/venc3.mjpeg");
  ASSERT_GT(shot.size(), 4u);
  ASSERT_GT(taken.size(), shot.size());
  const std::string first = taken.substr(0, taken.size() - shot.size());
  EXPECT_EQ(taken.substr(first.size()), shot);  // the last picture taken
  EXPECT_EQ(first.substr(0, 2), "\xFF\xD8");   // one whole picture before it
  EXPECT_EQ(first.substr(first.size() - 2), "\xFF\xD9");
  EXPECT_NE(first, shot);
}

TEST_F(Snapshot, SavedOnTheCardWhenAskedAndWhenThereIsACard) {
  InsertCard();
  ASSERT_EQ(VideoInit(), 0);
  struct timeval clock = {1700000000, 0};  // 2023-11-14 22:13:20
  Plat_SetClock(&clock);
  ASSERT_EQ(CloudSnapshot(), 0);
  std::string picture = root_.ReadFile("/dev/demo_snapshot.jpg");
  ASSERT_GT(picture.size(), 1024u);
  // Named by the clock when it is written, which under load can be seconds
  // later: the day's folder holds the one picture, named at or after 22:13:20.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_.Host("/mnt/sdcard/DCIM/20231114")))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_GE(names[0], "221320.BMP");
  EXPECT_EQ(names[0].substr(6), ".BMP");
  std::string saved = root_.ReadFile("/mnt/sdcard/DCIM/20231114/" + names[0]);
  EXPECT_EQ(saved.substr(0, 2), "\xFF\xD8") << "a JPEG picture";
  EXPECT_EQ(saved.size(), picture.size());

  const std::string small(1023, 'x'), enough(1024, 'y');
  EXPECT_EQ(SaveImageToSDCard(reinterpret_cast<const uint8_t*>(small.data()), small.size()), -1);
  EXPECT_EQ(SaveImageToSDCard(nullptr, 4096), -1);
  clock.tv_sec += 1;
  Plat_SetClock(&clock);
  EXPECT_EQ(SaveImageToSDCard(reinterpret_cast<const uint8_t*>(enough.data()), enough.size()), 0);
  EXPECT_EQ(root_.ReadFile("/mnt/sdcard/DCIM/20231114/221321.BMP"), enough);
  unlink(root_.Host("/dev/mmcblk0").c_str());
  clock.tv_sec += 1;
  Plat_SetClock(&clock);
  EXPECT_EQ(SaveImageToSDCard(reinterpret_cast<const uint8_t*>(enough.data()), enough.size()), -1);
  EXPECT_FALSE(root_.Exists("/mnt/sdcard/DCIM/20231114/221322.BMP"));
}

TEST_F(Snapshot, TheTimedCaptureReplacesThePictureOnlyWithANewOne) {
  ASSERT_EQ(VideoInit(), 0);
  root_.WriteFile("/tmp/Snapshot.jpg", "old");
  root_.WriteFile("/tmp/Snapshot-tmp.jpg", "stale");
  ASSERT_EQ(StartCaptureThread(), 0);
  ASSERT_EQ(WaitCaptureThreads(ScaledTestMs(5000)), 0);
  EXPECT_EQ(root_.ReadFile("/tmp/Snapshot.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_FALSE(root_.Exists("/tmp/Snapshot-tmp.jpg"));
}

TEST_F(Snapshot, WithoutPicturesItGivesUpAndKeepsTheOldFile) {
  root_.WriteFile("/sim/camera.ini", "sensor=none\n");
  ASSERT_EQ(VideoInit(), -1);
  LogLines log;
  root_.WriteFile("/tmp/Snapshot.jpg", "old");
  root_.WriteFile("/tmp/Snapshot-tmp.jpg", "stale");
  ASSERT_EQ(StartCaptureThread(), 0);
  EXPECT_TRUE(log.WaitFor("snapshot: no picture from the JPEG encoder", ScaledTestMs(6000)));
  // The snapshot released the pipeline lock and its encoder channel.
  LockVideoPipeline();
  UnlockVideoPipeline();
  EXPECT_TRUE(Contains(root_.Journal("mi.log"), "venc 3 destroyed"));
  ASSERT_EQ(WaitCaptureThreads(ScaledTestMs(5000)), 0);
  EXPECT_EQ(root_.ReadFile("/tmp/Snapshot.jpg"), "old");
}

TEST_F(Snapshot, TheVideoStatusManagerIsBuiltButSwitchedOff) {
  EXPECT_EQ(IsVideoOnDemandEnabled(), 0);
  EXPECT_EQ(VideoStatusManagerStart(), 0);
  EXPECT_EQ(ThreadsNamed("VideoStatusManagerThread"), 0);
  EXPECT_EQ(VideoStatusNotify(kVideoStatusUsed, nullptr, 0), -1);
  EXPECT_FALSE(root_.Exists("/tmp/Process/app.sock"));
  EXPECT_EQ(GetVideoConsumerCount(), 0);

  // Its steps: the pipeline goes down 5 s after the last user and comes back on request.
  const char* cpu = "/sys/devices/system/cpu/cpufreq/policy0/scaling_min_freq";
  root_.WriteFile(cpu, "");
  ASSERT_EQ(VideoInit(), 0);
  for (int step = 0; step < 49; ++step) VideoStatusIdleStep();
  EXPECT_EQ(IsVideoPipelineReady(), 1);
  EXPECT_EQ(GetVideoStatusCountdown(), 1);
  VideoStatusIdleStep();
  EXPECT_EQ(IsVideoPipelineReady(), 0);
  EXPECT_EQ(GetVideoStatusCountdown(), kVideoStatusNotCounting);
  EXPECT_EQ(root_.ReadFile(cpu), "400000");
  VideoStatusIdleStep();
  EXPECT_EQ(GetVideoStatusCountdown(), kVideoStatusNotCounting) << "nothing counts while the pipeline is down";

  const uint8_t idle[] = {kVideoStatusIdle};
  VideoStatusHandleMessage(idle, sizeof(idle));
  EXPECT_EQ(IsVideoPipelineReady(), 0);
  const uint8_t used[] = {kVideoStatusUsed};
  VideoStatusHandleMessage(used, sizeof(used));
  EXPECT_EQ(IsVideoPipelineReady(), 1);
  EXPECT_EQ(root_.ReadFile(cpu), "800000");
}
