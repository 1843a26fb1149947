// A call on a thread of its own, as a race test runs it against another
// thread held inside a step: its kernel id is noted, so the test can see it
// sleep or wait on a lock (Thread().Sleeps(), Thread().WaitsOn(lock)), and
// its end is seen (Done). release lets a held step go, so that a test that
// fails early still ends: it runs, once, when the run is joined unless it
// was joined already.
//
//   test_support::NotedRun end([] { TimeTaskTick(); }, [&] { held.Release(); });
//   ASSERT_TRUE(WaitUntil([&] { return held.Holding() && end.Thread().Sleeps(); }));
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "HeldWrites.h"
#include "JoiningThread.h"

namespace test_support {

class NotedRun {
 public:
  NotedRun(std::function<void()> call, std::function<void()> release)
      : thread_(
            [this, call = std::move(call)] {
              noted_.Note();
              call();
              done_ = true;
            },
            std::move(release)) {}

  const NotedThread& Thread() const { return noted_; }
  bool Done() const { return done_; }
  // Done, or as far as it goes: asleep in the kernel (on a lock, in a
  // fifo's open).
  bool DoneOrAsleep() const { return done_ || noted_.Sleeps(); }
  // Joins a call that ends by itself.
  void Join() { thread_.Join(); }

 private:
  NotedThread noted_;
  std::atomic<bool> done_{false};
  JoiningThread<> thread_;  // last: started once the rest is there
};

}  // namespace test_support
