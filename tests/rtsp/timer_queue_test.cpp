// Timer queue: deadlines, order, one-shot and repeating timers.
#include <gtest/gtest.h>

#include <vector>

#include "TestWait.h"
#include "rtsp/SteadyClock.h"
#include "rtsp/TimerQueue.h"

using rtsp::TimerId;
using rtsp::TimerQueue;
using rtsp_test::WaitFor;

namespace {
// Polls until the queue reports its earliest deadline as 0, meaning due now. It returns false if
// WaitFor gives up, which is why callers ASSERT on it before HandleTimers, so a pass is never run
// while nothing is due.
bool WaitUntilDue(TimerQueue& queue) {
  return WaitFor([&] { return queue.TimeUntilNextTimer() == 0; });
}
}  // namespace

// -1 is the "no deadline" answer. Running a pass on an empty queue and removing an id that was
// never added must both leave it at -1.
TEST(TimerQueue, EmptyQueueHasNoDeadline) {
  TimerQueue queue;
  EXPECT_EQ(queue.TimeUntilNextTimer(), -1);
  queue.HandleTimers();
  queue.RemoveTimer(7);
  EXPECT_EQ(queue.TimeUntilNextTimer(), -1);
}

// Ids start at 1 and rise with each add. A null callback is answered with 0, which no timer gets,
// and adds nothing, so the earliest deadline is still one of the 1000 ms timers.
TEST(TimerQueue, IdsCountFromOneAndEmptyCallbackIsRefused) {
  TimerQueue queue;
  EXPECT_EQ(queue.AddTimer([] { return true; }, 1000), 1u);
  EXPECT_EQ(queue.AddTimer([] { return true; }, 1000), 2u);
  EXPECT_EQ(queue.AddTimer(nullptr, 1000), 0u);
  // The window 900..1000 allows up to 100 ms between the add and this read.
  int64_t wait = queue.TimeUntilNextTimer();
  EXPECT_GT(wait, 900);
  EXPECT_LE(wait, 1000);
}

TEST(TimerQueue, OneShotTimerFiresOnceAndIsForgotten) {
  TimerQueue queue;
  int fired = 0;
  // A callback that returns false is one-shot: after it runs, the timer is dropped, so the queue
  // is empty again and its id no longer refers to anything.
  TimerId id = queue.AddTimer([&] { ++fired; return false; }, 1);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(queue.TimeUntilNextTimer(), -1);
  queue.RemoveTimer(id);  // unknown now: nothing happens
  queue.HandleTimers();
  EXPECT_EQ(fired, 1);
}

// A repeating timer (callback returns true) with interval 0 is due again at once, yet one
// HandleTimers pass runs it a single time. Afterwards it stays scheduled, shown by a deadline of 0
// or more rather than -1.
TEST(TimerQueue, ZeroIntervalFiresAtMostOncePerPass) {
  TimerQueue queue;
  int fired = 0;
  queue.AddTimer([&] { ++fired; return true; }, 0);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(fired, 1);
  EXPECT_GE(queue.TimeUntilNextTimer(), 0);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(fired, 2);
}

// B (1 ms) is added after A (40 ms) but fires first. The first pass comes long before A's 40 ms
// deadline, so it runs only B, and A waits for the second pass.
TEST(TimerQueue, EarlierDeadlineFiresFirstAndLateOneWaits) {
  TimerQueue queue;
  std::vector<char> order;
  queue.AddTimer([&] { order.push_back('A'); return false; }, 40);
  queue.AddTimer([&] { order.push_back('B'); return false; }, 1);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(order, std::vector<char>({'B'}));
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(order, std::vector<char>({'B', 'A'}));
}

TEST(TimerQueue, SameDeadlineFiresInIdOrder) {
  std::vector<int> order;
  TimerQueue queue;
  // Add both within one millisecond so that they share a deadline.
  for (int attempt = 0; attempt < 100; ++attempt) {
    TimerQueue candidate;
    int64_t before = rtsp::SteadyNowMs();
    candidate.AddTimer([&] { order.push_back(1); return false; }, 5);
    candidate.AddTimer([&] { order.push_back(2); return false; }, 5);
    // The clock ticked between the adds, so the deadlines may differ by 1 ms. This candidate is
    // destroyed without a pass, so its callbacks never touch order.
    if (rtsp::SteadyNowMs() != before) continue;
    ASSERT_TRUE(WaitUntilDue(candidate));
    candidate.HandleTimers();
    break;
  }
  EXPECT_EQ(order, std::vector<int>({1, 2}));
}

// A deadline already passed reports 0, never a negative wait.
TEST(TimerQueue, OverdueTimerReportsZero) {
  TimerQueue queue;
  queue.AddTimer([] { return true; }, 1);
  ASSERT_TRUE(WaitFor([&] { return queue.TimeUntilNextTimer() == 0; }));
  EXPECT_EQ(queue.TimeUntilNextTimer(), 0);
}

// The first pass runs the 1 ms callback, which removes the 30 ms repeating victim before it is due
// and adds a fresh 1 ms timer. The second wait needs that added timer to still be pending.
TEST(TimerQueue, CallbackMayAddAndRemoveTimersOfItsOwnQueue) {
  TimerQueue queue;
  int victim_fired = 0;
  int added_fired = 0;
  TimerId victim = queue.AddTimer([&] { ++victim_fired; return true; }, 30);
  queue.AddTimer(
      [&] {
        queue.RemoveTimer(victim);
        queue.AddTimer([&] { ++added_fired; return false; }, 1);
        return false;
      },
      1);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  EXPECT_EQ(added_fired, 1);
  EXPECT_EQ(victim_fired, 0);
  // -1 shows the victim is gone even though its callback would repeat.
  EXPECT_EQ(queue.TimeUntilNextTimer(), -1);
}

TEST(TimerQueue, TimerRemovedByItsOwnCallbackIsNotRescheduled) {
  TimerQueue queue;
  // The lambda captures self by reference. self is assigned when AddTimer returns, which is before
  // any pass, so the callback removes its own real id.
  TimerId self = 0;
  int fired = 0;
  self = queue.AddTimer([&] { ++fired; queue.RemoveTimer(self); return true; }, 1);
  ASSERT_TRUE(WaitUntilDue(queue));
  queue.HandleTimers();
  // The callback returned true, which would reschedule it, but removing itself during its run
  // wins, so the queue ends empty.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(queue.TimeUntilNextTimer(), -1);
}
