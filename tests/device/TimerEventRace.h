// Whether a call that starts or stops a timer waits for that timer's event:
// the test holds the event (as if it ran now) while the call runs on a
// thread of its own. The call must neither act nor start (stop) the timer
// before the event has ended, and must once it has: then what it checked
// and what it did are one step against the event, never undone by it
// halfway (a blink re-armed over a stop, an idle set over a new view).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "Common/TimeTask.h"
#include "HeldWrites.h"
#include "NotedRun.h"
#include "WaitUntil.h"

// What the call leaves the timer as: started, stopped, or as it was (a call
// that changes only the state the event changes, named by acted).
enum class TimerAfterCall { kRunning, kStopped, kAsItWas };

inline testing::AssertionResult WaitsForTheTimersEvent(int timer, const std::function<void()>& call,
                                                       TimerAfterCall after,
                                                       std::function<bool()> acted = nullptr) {
  const bool starts = after == TimerAfterCall::kRunning;
  if (starts) {
    StopTimeTask(timer);
  } else {
    StartTimeTask(timer, 1000);
  }
  if (!acted) acted = [&] { return starts ? !IsTimeTaskStopped(timer) : IsTimeTaskStopped(timer); };
  auto event = HoldTimeTaskEventForTest(timer);
  test_support::NotedRun caller(call, [&] {
    if (event.owns_lock()) event.unlock();
  });
  if (!WaitUntil([&] { return caller.Done() || caller.Thread().WaitsOn(event.mutex()); })) {
    return testing::AssertionFailure() << "the call neither ended nor waited for the event";
  }
  bool waited = !caller.Done() && !acted();
  event.unlock();
  caller.Join();
  if (!waited) return testing::AssertionFailure() << "the call went on while the timer's event ran";
  if (!acted()) return testing::AssertionFailure() << "the call did not act after the event";
  return testing::AssertionSuccess();
}
