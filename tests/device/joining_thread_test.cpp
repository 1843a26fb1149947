// The tests' own thread owner (tests/support/JoiningThread.h): a case that
// fails while its thread runs fails alone, its thread stopped and joined,
// where a std::thread left joinable would end the whole program and every
// later case of a whole run would go unreported.
#include "JoiningThread.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_ended{false};

// A thread that runs until stopped, then a failed assertion: the return it
// makes leaves the thread behind but for its owner.
void FailWhileAThreadRuns() {
  test_support::JoiningThread worker(
      [] {
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_ended = true;
      },
      [] { g_stop = true; });
  ASSERT_TRUE(false) << "failed on purpose";
}

TEST(JoiningThread, ACaseFailingWhileItsThreadRunsFailsAloneWithTheThreadJoined) {
  g_stop = false;
  g_ended = false;
  EXPECT_FATAL_FAILURE(FailWhileAThreadRuns(), "failed on purpose");
  EXPECT_TRUE(g_ended);
}

// A call that only its stop ends (a listener, a blocked read): its result
// when it returned by itself; left early, the stop comes before the join.
TEST(JoiningThread, ABlockedCallIsStoppedBeforeTheJoinAndItsResultKept) {
  std::atomic<bool> released{false};
  {
    test_support::JoiningThread call(
        [&released] {
          while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 7;
        },
        [&released] { released = true; });
  }
  EXPECT_TRUE(released);

  // Joined by the test, it is not stopped again: a stop may undo what the
  // case set up next.
  int stops = 0;
  test_support::JoiningThread call([] { return 42; }, [&stops] { ++stops; });
  EXPECT_EQ(call.get(), 42);
  call.Stop();
  EXPECT_EQ(stops, 0);
}

}  // namespace
