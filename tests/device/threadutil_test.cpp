// Thread helpers: sleeps skipped on the calling thread only (the fuzz
// targets run the web handlers without their pauses).
#include "Common/ThreadUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(ThreadUtil, SkippedSleepsAreTheCallingThreadsOnly) {
  auto start = std::chrono::steady_clock::now();
  SkipSleepsOnThisThread(true);
  // Ten minutes, skipped: a broken skip runs into the test's time limit.
  SleepMs(600000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  std::chrono::steady_clock::duration other{};
  std::thread([&] {
    auto begin = std::chrono::steady_clock::now();
    SleepMs(50);
    other = std::chrono::steady_clock::now() - begin;
  }).join();
  EXPECT_GE(other, std::chrono::milliseconds(45));
  SkipSleepsOnThisThread(false);
  start = std::chrono::steady_clock::now();
  SleepMs(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}
