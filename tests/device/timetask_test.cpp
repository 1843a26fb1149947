// Timer service slots, countdowns, the image countdowns it runs, and the time sync.
#include "Common/TimeTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BindEntries.h"
#include "Common/DeviceBind.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/WebCom.h"
#include "HeldWrites.h"
#include "JoiningThread.h"
#include "Media/OsdImage.h"
#include "OsdTestSupport.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/PCF8563.h"
#include "Peripheral/Peripheral.h"
#include "PrivateNetwork.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Clock.h"
#include "platform/HostControl.h"

namespace {
void Tick(int count) {
  for (int i = 0; i < count; ++i) TimeTaskTick();
}

time_t DeviceNow() { return Plat_Time(); }
}  // namespace

TEST(TimeTask, TableStartsStoppedExceptFloorDeviceAgeing) {
  for (int id = 0; id < kTimeTaskCount; ++id) {
    if (id == TIMER_FLOOR_DEV) {
      EXPECT_EQ(GetTimeTaskCountdown(id), 30000u);
    } else {
      EXPECT_TRUE(IsTimeTaskStopped(id)) << GetTimeTaskName(id);
    }
  }
  EXPECT_STREQ(GetTimeTaskName(TIMER_TAKEOFF), "Takeoff");
  EXPECT_STREQ(GetTimeTaskName(TIMER_NET_WARNING), "NetWarning");
}

TEST(TimeTask, IdsPastTheTableChangeNothing) {
  StartTimeTask(31, 5);
  EXPECT_EQ(StopTimeTask(31), 31);
  EXPECT_EQ(IsTimeTaskRunning(31), 0);
  EXPECT_EQ(IsTimeTaskStopped(31), 0);
  EXPECT_EQ(GetTimeTaskCountdown(31), kTimeTaskStopped);
}

TEST(TimeTask, StartingWithZeroRunsTheHandlerOnTheNextTick) {
  // The address-detect handler broadcasts the device information.
  if (!EnterPrivateNetwork("10.77.0.2/24")) GTEST_SKIP() << "needs root for a private network";
  TestRoot root;
  StartTimeTask(TIMER_IP_DETECT, 0);  // its handler re-arms itself with 600
  EXPECT_FALSE(IsTimeTaskRunning(TIMER_IP_DETECT));
  Tick(1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_IP_DETECT), 600u);
  StopTimeTask(TIMER_IP_DETECT);

  // A handler that neither stops nor re-arms is called again on every tick.
  StartTimeTask(TIMER_BEEP, 0);
  Tick(3);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_BEEP), 0u);
  StopTimeTask(TIMER_BEEP);
}

TEST(TimeTask, StoppedTimerNeverFires) {
  SetMediaStatus(MONITOR);
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 5);
  Tick(3);
  StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
  Tick(10);
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 5);
  Tick(5);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_AUTO_CLOSE_VIDEO));
}

// A start that comes after a countdown reached 0, but before its event ran,
// owns the timer: that expiry is over, and the event does not run for it.
TEST(TimeTask, AStartBeforeTheEventRunsEndsThatExpiry) {
  SetMediaStatus(MONITOR);
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 1);
  auto held = HoldTimeTaskEventForTest(TIMER_AUTO_CLOSE_VIDEO);
  test_support::NotedThread tick_thread;
  test_support::JoiningThread tick(
      [&] {
        tick_thread.Note();
        Tick(1);
      },
      [&] {
        if (held.owns_lock()) held.unlock();
      });
  ASSERT_TRUE(WaitUntil([&] {
    return GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO) == 0 && tick_thread.Sleeps();
  }));
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 500);  // the view goes on
  held.unlock();
  tick.Join();
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 500u);
  StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
  SetMediaStatus(NORMAL);
}

TEST(TimeTask, LongCountdownsStillExpire) {
  // 400 s of unlock: past what a signed 16-bit countdown could hold.
  LED_SetLockLight(1);
  StartTimeTask(TIMER_UNLOCK, 40000);
  Tick(39999);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 1u);
  EXPECT_NE(LED_GetLockLedValue(), 0);  // the lock LED blinks while the lock is open
  Tick(1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  EXPECT_EQ(LED_GetLockLedValue(), 0);
  // A countdown larger than any slot can hold is kept just below "stopped".
  StartTimeTask(TIMER_UNLOCK, kTimeTaskStopped);
  EXPECT_TRUE(IsTimeTaskRunning(TIMER_UNLOCK));
  StopTimeTask(TIMER_UNLOCK);
}

TEST(TimeTask, RingTimeoutEndsTheRingWhenNoClientWatches) {
  SetMediaStatus(RING);
  LED_SetAllLights(1);
  StartTimeTask(TIMER_TAKEOFF, 2);
  Tick(2);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF));
}

TEST(TimeTask, HeartBeatPeriodFollowsTheBindState) {
  ClearBindTable();
  ResetHeartBeatTimer();
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_HEART_BEAT), 6000u);
  SetBindEntry(1, "0f1e2d3c-aaaa-bbbb-cccc-000000000001", "", 0, kBindFlagBound);
  ResetHeartBeatTimer();
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_HEART_BEAT), 6000u);
  StopTimeTask(TIMER_HEART_BEAT);
}

TEST(TimeTask, ImageCountdownsBlinkAndHold) {
  TestRoot root;
  WriteIconFiles(root);
  ASSERT_TRUE(BringUpOsd());
  OSD_ShowImage(kOsdImageLock, 50, 120);
  Tick(49);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 1);
  Tick(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 0);
  Tick(50);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 1);
  Tick(20);
  OsdImageItem image = OSD_GetImageState(kOsdImageLock);
  EXPECT_EQ(image.shown, 0);
  EXPECT_EQ(image.blink, kOsdCountdownStopped);
  EXPECT_EQ(image.hold, kOsdCountdownStopped);
}

// The real TimeTaskThread, which sleeps through the ticks in which nothing is
// due. Each case starts a countdown while the thread is asleep (a timer just
// ended and nothing else is due for the next 300 s) and checks that the
// countdown still runs its whole length from its start.
class TimeTaskThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartTimeTaskThread(), 0); }
  void TearDown() override { StopTimeTaskThread(); }

  // A timer runs out; afterwards the thread has nothing due and sleeps.
  // Then 200 ms pass, well into that sleep.
  static void IntoTheThreadsSleep() {
    StartTimeTask(TIMER_MD_ALARM, 1);  // its handler stops it
    ASSERT_TRUE(WaitUntil([] { return IsTimeTaskStopped(TIMER_MD_ALARM) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sleep being tested, not a wait
  }

  static long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

TEST_F(TimeTaskThreadTest, ATimerStartedWhileTheThreadSleepsRunsItsWholeCountdown) {
  IntoTheThreadsSleep();
  auto started = std::chrono::steady_clock::now();
  StartTimeTask(TIMER_PUSH_WAIT, 10);  // 100 ms; its handler stops it
  EXPECT_GT(GetTimeTaskCountdown(TIMER_PUSH_WAIT), 8u);
  ASSERT_TRUE(WaitUntil([] { return IsTimeTaskStopped(TIMER_PUSH_WAIT) != 0; }));
  // A tick in progress may take one of the ten.
  EXPECT_GE(MsSince(started), 90);
}

TEST_F(TimeTaskThreadTest, AnImageShownWhileTheThreadSleepsBlinksOnTime) {
  TestRoot root;
  WriteIconFiles(root);
  ASSERT_TRUE(BringUpOsd());
  IntoTheThreadsSleep();
  auto started = std::chrono::steady_clock::now();
  OSD_ShowImage(kOsdImageLock, 20, 1000);  // hidden after 200 ms, shown again 500 ms later
  ASSERT_TRUE(WaitUntil([] { return OSD_GetImageState(kOsdImageLock).shown == 0; }));
  EXPECT_GE(MsSince(started), 190);
  ASSERT_TRUE(WaitUntil([] { return OSD_GetImageState(kOsdImageLock).shown == 1; }));
  EXPECT_GE(MsSince(started), 690);
  OSD_StopImage(kOsdImageLock);
}

TEST(TimeSync, MonitorTimeIsTakenOnlyFromTheBoundTimeHost) {
  TestRoot root;
  I2C_Init();
  PCF8563_SetPresent(1);  // start-up found the clock chip
  GetUserSetting()->Timezone = 14;  // +1 h
  SetBindEntry(3, "aaaa", "", 0, kBindFlagBound);                      // bound, not the time host
  SetBindEntry(2, "bbbb", "", 0, kBindFlagBound | kBindFlagTimeHost);  // the time host
  SetBindEntry(1, "", "", 0, kBindFlagBound | kBindFlagTimeHost);      // empty evidence never matches
  struct timeval start = {1700000000, 0};
  Plat_SetClock(&start);

  const char* refused[] = {"{\"Time\": 1800000000, \"BindEvidenceJson\": \"aaaa\"}",
                           "{\"Time\": 1800000000, \"BindEvidenceJson\": \"\"}",
                           "{\"Time\": 1800000000, \"BindEvidenceJson\": \"cccc\"}",
                           "{\"Time\": 1800000000}", "not json", ""};
  for (const char* json : refused) {
    HandleTimeSyncRequest(json);
    EXPECT_LT(DeviceNow(), 1700000000 + 60) << json;
  }
  EXPECT_FALSE(IsTimeSyncedByMonitor());

  HandleTimeSyncRequest("{\"Time\": 1800000000, \"BindEvidenceJson\": \"bbbb\"}");
  EXPECT_TRUE(IsTimeSyncedByMonitor());
  EXPECT_NEAR(static_cast<double>(DeviceNow()), 1800000000.0 + 3600, 2.0);
  // The clock chip holds the same local time.
  RtcTime rtc;
  ASSERT_EQ(PCF8563_GetTime(&rtc), 0);
  struct tm calendar = {};
  calendar.tm_year = rtc.year - 1900;
  calendar.tm_mon = rtc.month - 1;
  calendar.tm_mday = rtc.day;
  calendar.tm_hour = rtc.hour;
  calendar.tm_min = rtc.minute;
  calendar.tm_sec = rtc.second;
  EXPECT_NEAR(static_cast<double>(timegm(&calendar)), 1800000000.0 + 3600, 2.0);
  GetUserSetting()->Timezone = 0;
}

TEST(TimeSync, StartUpTakesTheClockChipOrFallsBackTo2024) {
  I2C_Init();
  {
    TestRoot root;
    root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x60\n");  // no clock chip
    SetSystemTimeFromRtc();
    EXPECT_EQ(IsRtcValid(), 0);
    EXPECT_EQ(GetUserSetting()->RtcPresent, 0);
    EXPECT_NEAR(static_cast<double>(DeviceNow()), 1704067200.0, 2.0);
  }
  {
    TestRoot root;
    RtcTime time = {1999, 12, 31, 23, 59, 50, 5};
    PCF8563_SetPresent(1);
    PCF8563_SetTime(&time);
    SetSystemTimeFromRtc();
    EXPECT_EQ(IsRtcValid(), 1);
    EXPECT_EQ(GetUserSetting()->RtcPresent, 1);
    EXPECT_NEAR(static_cast<double>(DeviceNow()), 946684790.0, 2.0);
  }
}

TEST(TimeSync, TimerPassAsksMonitorsUntilNtpHasSynced) {
  SetTimeSyncedByNtp(1);
  StartTimeTask(TIMER_TIME_SYNC, 1);
  Tick(1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TIME_SYNC), 6000u);
  SetTimeSyncedByNtp(0);
  StartTimeTask(TIMER_TIME_SYNC, 1);
  Tick(1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TIME_SYNC), 600u);
  StopTimeTask(TIMER_TIME_SYNC);
}

class NtpTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork("10.77.0.2/24")) GTEST_SKIP() << "needs root for a private network";
    SetNetworkReadyForTest(1);
    SetTimeSyncedByNtp(0);
    GetUserSetting()->SetTimeMode = 1;
    GetUserSetting()->Timezone = 13;  // UTC
    snprintf(GetUserSetting()->NTPServer, sizeof(GetUserSetting()->NTPServer), "ntp.example.org");
  }
  TestRoot root_;
};

TEST_F(NtpTest, ChronydOffsetIsAppliedOnceAndItsFilesRemoved) {
  Plat_ShellAnswer("/customer/chronyd *", 0,
                   "2024-01-01T00:00:00Z System clock wrong by -3600.250000 seconds\n"
                   "2024-01-01T00:00:01Z System clock wrong by 2.5 seconds\n",
                   "/tmp/chrony.log");
  struct timeval start = {1700000000, 0};
  Plat_SetClock(&start);
  EXPECT_EQ(NtpSyncOnce(), 1);
  EXPECT_TRUE(IsNtpSynced());
  EXPECT_NEAR(static_cast<double>(DeviceNow()), 1700000000.0 - 3600 + 2, 2.0);
  EXPECT_FALSE(root_.Exists("/tmp/chrony.conf"));
  EXPECT_FALSE(root_.Exists("/tmp/chrony.log"));
  EXPECT_EQ(NtpSyncOnce(), 0);
  std::vector<std::string> shell = root_.Journal("shell.log");
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0], "/customer/chronyd -f /tmp/chrony.conf -Q -t 30 -l /tmp/chrony.log");
}

// Web time settings and NTP syncs one after another, in several zones: the
// zone goes onto the clock once, never once more per sync. The host's
// chronyd measures the board's clock against the host's (UTC).
TEST_F(NtpTest, TheZoneIsAppliedOnceOverSetTimesAndSyncs) {
  struct Zone {
    int index;
    long offset;
  } zones[] = {{0, -43200}, {13, 0}, {16, 10800}, {33, 50400}, {9, -12600}, {0, -43200}};
  const UserSetting saved = *GetUserSetting();
  int port = 1000;
  for (const Zone& zone : zones) {
    const std::string manual = R"({"SetTimeMode":"0","Time":"1600000000","Timezone":")" +
                               std::to_string(zone.index) + "\"}";
    HandleSetTime(manual.c_str(), 9);
    EXPECT_NEAR(static_cast<double>(DeviceNow()), 1600000000.0 + zone.offset, 2.0) << zone.index;
    EXPECT_EQ(NtpSyncOnce(), 0);  // manual mode: no sync
    for (int round = 0; round < 3; ++round) {
      // Each web save clears the synced mark; a new port makes the next pass run.
      const std::string ntp = R"({"SetTimeMode":"1","NTPServerPort":")" + std::to_string(++port) + "\"}";
      HandleSetTime(ntp.c_str(), 9);
      EXPECT_EQ(NtpSyncOnce(), 1) << zone.index << " round " << round;
      EXPECT_NEAR(static_cast<double>(DeviceNow()), static_cast<double>(time(nullptr) + zone.offset), 2.0)
          << zone.index << " round " << round;
    }
  }
  *GetUserSetting() = saved;
}

// A chronyd that ran but measured nothing leaves the clock where it is.
TEST_F(NtpTest, ARunWithoutAMeasurementKeepsTheClock) {
  Plat_ShellAnswer("/customer/chronyd *", 0, "2024-01-01T00:00:00Z no server reachable\n", "/tmp/chrony.log");
  const UserSetting saved = *GetUserSetting();
  GetUserSetting()->Timezone = 0;
  GetUserSetting()->NTPServerPort = 4242;  // settings no earlier pass used
  struct timeval start = {1700000000, 0};
  Plat_SetClock(&start);
  EXPECT_EQ(NtpSyncOnce(), 0);
  EXPECT_NEAR(static_cast<double>(DeviceNow()), 1700000000.0, 2.0);
  EXPECT_TRUE(IsNtpSynced());
  *GetUserSetting() = saved;
}

TEST_F(NtpTest, FailedRunLeavesTheClockAndTriesAgain) {
  Plat_ShellAnswer("/customer/chronyd *", 1, "");
  struct timeval start = {1700000000, 0};
  Plat_SetClock(&start);
  SetMonotonicSecForTest(1000);
  EXPECT_EQ(NtpSyncOnce(), 0);
  EXPECT_EQ(NtpSyncOnce(), 0);  // held back for a while
  EXPECT_EQ(root_.Journal("shell.log").size(), 1u);
  SetMonotonicSecForTest(1004);
  EXPECT_EQ(NtpSyncOnce(), 0);
  EXPECT_FALSE(IsNtpSynced());
  EXPECT_NEAR(static_cast<double>(DeviceNow()), 1700000000.0, 2.0);
  EXPECT_EQ(root_.Journal("shell.log").size(), 2u);
}

namespace {
// The NTP thread's passes, ten a second, over the held monotonic clock from
// `from` for `seconds`: the seconds at which chronyd ran (the first 64).
std::vector<time_t> NtpAttemptTimes(const TestRoot& root, time_t from, time_t seconds) {
  std::vector<time_t> attempts;
  size_t seen = root.Journal("shell.log").size();
  for (time_t now = from; now < from + seconds && attempts.size() < 64; ++now) {
    SetMonotonicSecForTest(now);
    for (int pass = 0; pass < 10; ++pass) NtpSyncOnce();
    for (size_t runs = root.Journal("shell.log").size(); seen < runs; ++seen) attempts.push_back(now);
  }
  return attempts;
}

std::vector<time_t> Gaps(const std::vector<time_t>& times) {
  std::vector<time_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}
}  // namespace

// A chronyd that fails at once (no route, no name resolution, no program) is
// not started again on every 100 ms pass: each failure in a row waits twice as
// long as the one before, from 4 s up to the update cycle.
TEST_F(NtpTest, FailedRunsWaitLongerEachTimeUpToTheUpdateCycle) {
  struct Case {
    uint16_t cycle_minutes;
    std::vector<time_t> gaps;  // seconds between chronyd runs
  } cases[] = {
      {10, {4, 8, 16, 32, 64, 128, 256, 512, 600, 600}},
      {60, {4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600}},
      {0, {4, 4, 4}},  // a cycle of 0 read from the file still waits
  };
  time_t from = 1000;
  for (const Case& c : cases) {
    TimeTasksResetForTest();
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("/customer/chronyd *", 1, "");
    GetUserSetting()->NTPUpdateCycle = c.cycle_minutes;
    time_t total = 0;
    for (time_t gap : c.gaps) total += gap;
    std::vector<time_t> attempts = NtpAttemptTimes(root_, from, total + 1);
    ASSERT_FALSE(attempts.empty()) << c.cycle_minutes;
    EXPECT_EQ(attempts.front(), from) << c.cycle_minutes;
    EXPECT_EQ(Gaps(attempts), c.gaps) << c.cycle_minutes;
    EXPECT_FALSE(IsNtpSynced());
    from += total + 1;
  }
}

// A success after failures goes back to the usual path: the next attempt
// comes a whole update cycle after it, and a failure then waits the shortest
// time again. Other settings end a wait at once.
TEST_F(NtpTest, ASuccessOrNewSettingsEndTheWaitsOfFailedRuns) {
  GetUserSetting()->NTPUpdateCycle = 10;
  Plat_ShellAnswer("/customer/chronyd *", 1, "");
  EXPECT_EQ(NtpAttemptTimes(root_, 1000, 30), (std::vector<time_t>{1000, 1004, 1012, 1028}));
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("/customer/chronyd *", 0, "2024-01-01T00:00:00Z System clock wrong by 0.5 seconds\n",
                   "/tmp/chrony.log");
  // The wait of 32 s after the fourth failure still holds.
  EXPECT_EQ(NtpAttemptTimes(root_, 1030, 40), (std::vector<time_t>{1060}));
  EXPECT_TRUE(IsNtpSynced());

  // The web time setting clears the synced mark; unchanged settings wait out
  // the cycle from the success.
  SetTimeSyncedByNtp(0);
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("/customer/chronyd *", 1, "");
  EXPECT_EQ(NtpAttemptTimes(root_, 1070, 600), (std::vector<time_t>{1660, 1664}));
  // Another port is tried at once, then waits from the start.
  GetUserSetting()->NTPServerPort = 1234;
  EXPECT_EQ(NtpAttemptTimes(root_, 1670, 13), (std::vector<time_t>{1670, 1674, 1682}));
  EXPECT_FALSE(IsNtpSynced());
}

TEST_F(NtpTest, ServerTextThatCouldAddADirectiveIsRefused) {
  snprintf(GetUserSetting()->NTPServer, sizeof(GetUserSetting()->NTPServer), "pool.ntp.org\nmakestep 1 -1");
  EXPECT_EQ(NtpSyncOnce(), 0);
  EXPECT_TRUE(root_.Journal("shell.log").empty());
  EXPECT_FALSE(root_.Exists("/tmp/chrony.conf"));
}

TEST_F(NtpTest, OnlyTheNtpTimeModeRuns) {
  GetUserSetting()->SetTimeMode = 0;
  EXPECT_EQ(NtpSyncOnce(), 0);
  EXPECT_TRUE(root_.Journal("shell.log").empty());
}
