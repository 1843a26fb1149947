// Whether a call that starts a timer waits for that timer's event: the test
// holds the event (as if it ran now) while the call runs on a thread of its
// own. The call must neither act nor start the timer before the event has
// ended, and must once it has: then what it checked and what it did are
// one step against the event, never undone by it halfway.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "Common/TimeTask.h"
#include "HeldWrites.h"
#include "JoiningThread.h"
#include "WaitUntil.h"

inline testing::AssertionResult StartsOnlyAfterTheTimersEvent(int timer, const std::function<void()>& call) {
  StopTimeTask(timer);
  auto event = HoldTimeTaskEvent(timer);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  test_support::JoiningThread caller(
      [&] {
        tid = gettid();
        call();
        done = true;
      },
      [&] {
        if (event.owns_lock()) event.unlock();
      });
  if (!WaitUntil([&] { return done || (tid != 0 && test_support::ThreadWaitsOn(tid, event.mutex())); })) {
    return testing::AssertionFailure() << "the call neither ended nor waited for the event";
  }
  bool waited = !done && IsTimeTaskStopped(timer);
  event.unlock();
  caller.Join();
  if (!waited) return testing::AssertionFailure() << "the call went on while the timer's event ran";
  if (!IsTimeTaskRunning(timer)) return testing::AssertionFailure() << "the call did not start the timer after";
  return testing::AssertionSuccess();
}
