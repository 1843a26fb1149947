// Watchdog feeding: one WdtCheckOnce is one second of WdtThread; the simulated
// "/dev/watchdog" records every feed.
#include "Common/wdt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/TimeTask.h"
#include "LogLines.h"
#include "Media/Video.h"
#include "TestRoot.h"

namespace {
int Feeds(const TestRoot& root) {
  std::vector<std::string> record = root.Record("/dev/watchdog");
  return static_cast<int>(std::count(record.begin(), record.end(), "keepalive"));
}

// An armed watchdog with no feeding thread of its own.
void OpenWatchdog(const TestRoot& root, bool pump_started, bool timer_started) {
  root.WriteFile("/dev/watchdog", "");
  SetVideoInitStateForTest(pump_started);
  SetTimerThreadAliveForTest(timer_started);
  ASSERT_EQ(WdtOpen(), 0);
}

void Report(int id) { WdtRegisterThread(id, 0); }
}  // namespace

TEST(Watchdog, FeedingStopsWhileALivenessBitStaysSet) {
  struct Case {
    const char* what;
    bool pump_started, timer_started;
    std::vector<int> reporting;  // threads that report every second
    uint8_t mask;                // the bits that stay set
    const char* line;
  };
  const Case cases[] = {
      {"pump stuck, timer reports", true, true, {1}, 0x01, "Watchdog feeding blocked by conditions: 0x01"},
      {"timer stuck, pump reports", true, true, {0}, 0x02, "Watchdog feeding blocked by conditions: 0x02"},
      {"both stuck", true, true, {}, 0x03, "Watchdog feeding blocked by conditions: 0x03"},
      {"pump not started, timer stuck", false, true, {}, 0x02, "Watchdog feeding blocked by conditions: 0x02"},
      {"timer not started, pump stuck", true, false, {}, 0x01, "Watchdog feeding blocked by conditions: 0x01"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TestRoot root;
    LogLines log;
    OpenWatchdog(root, test.pump_started, test.timer_started);
    // Both threads alive: one feed, then both must report again.
    Report(0);
    Report(1);
    WdtCheckOnce();
    ASSERT_EQ(Feeds(root), 1);
    EXPECT_EQ(WdtGetBlockMask(), 0x03);

    for (int second = 1; second <= 15; ++second) {
      for (int id : test.reporting) Report(id);
      WdtCheckOnce();
      EXPECT_EQ(Feeds(root), 1) << "second " << second;
      EXPECT_EQ(WdtGetBlockMask(), test.mask) << "second " << second;
      // Logged once a second from the 12th blocked second on.
      EXPECT_EQ(log.CountLines(test.line), std::max(0, second - 11)) << "second " << second;
    }

    // The stuck thread reports again: fed at once, and the blocked count starts over.
    Report(0);
    Report(1);
    WdtCheckOnce();
    EXPECT_EQ(Feeds(root), 2);
    WdtCheckOnce();
    EXPECT_EQ(log.CountLines(test.line), 4);
    WdtDisable();
  }
}

TEST(Watchdog, CountdownExcusesAThreadForItsSeconds) {
  TestRoot root;
  OpenWatchdog(root, true, true);
  // The timer thread announces a 2 s pause; a later, longer wish keeps the running countdown.
  WdtRegisterThread(1, 2);
  WdtRegisterThread(1, 5);
  Report(0);
  WdtCheckOnce();
  EXPECT_EQ(Feeds(root), 0);
  Report(0);
  WdtCheckOnce();  // the countdown passes from 1 to 0: the bit clears
  EXPECT_EQ(Feeds(root), 1);

  // Blocking a thread drops its countdown.
  WdtRegisterThread(0, 2);
  WdtBlock(0);
  for (int second = 0; second < 3; ++second) {
    Report(1);
    WdtCheckOnce();
  }
  EXPECT_EQ(Feeds(root), 1);
  EXPECT_EQ(WdtGetBlockMask(), 0x01);
  WdtDisable();
}

TEST(Watchdog, ThreadsThatNeverStartedAreNotWaitedFor) {
  TestRoot root;
  OpenWatchdog(root, false, false);
  for (int second = 0; second < 3; ++second) WdtCheckOnce();
  EXPECT_EQ(Feeds(root), 3);
  WdtDisable();
  WdtCheckOnce();  // closed: nothing more is written
  EXPECT_EQ(Feeds(root), 3);
  std::vector<std::string> record = root.Record("/dev/watchdog");
  EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 3),
            (std::vector<std::string>{"open", "settimeout 20", "setoptions enablecard"}));
  EXPECT_EQ(record.back(), "close");
}
