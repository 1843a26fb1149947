// The log front end's tap, replaced while another thread is inside it.
#include "Common/DebugLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "HeldWrites.h"
#include "JoiningThread.h"
#include "WaitUntil.h"

namespace {

// Whoever replaces a tap may free what it wrote into once the replacement
// returns: a thread still inside the old tap holds the replacement until its
// call is over. The old tap is held in its call until the replacing thread
// has either returned or gone to sleep after putting the new tap in place.
TEST(DebugLogTap, AReplacementReturnsOnlyOnceTheOldTapsCallIsOver) {
  constexpr const char* kHeld = "a line the old tap holds";
  constexpr const char* kProbe = "is the new tap in place";
  std::atomic<bool> entered{false}, release{false}, call_over{false};
  std::atomic<bool> new_in_place{false}, returned{false}, over_at_return{false};
  test_support::NotedThread replacer_thread;
  auto open = [&] {
    release = true;
    release.notify_all();
  };
  struct TapRemoved {
    ~TapRemoved() { DebugLogSetTap(nullptr); }
  } tap_removed;
  DebugLogSetTap([&](int, const char*, const char* message) {
    if (strcmp(message, kHeld) != 0) return;  // other threads of the program log too
    entered = true;
    release.wait(false);
    call_over = true;
  });
  test_support::JoiningThread logger([&] { LOG_INFO("%s", kHeld); }, open);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  test_support::JoiningThread replacer(
      [&] {
        replacer_thread.Note();
        DebugLogSetTap([&](int, const char*, const char* message) {
          if (strcmp(message, kProbe) == 0) new_in_place = true;
        });
        over_at_return = call_over.load();
        returned = true;
      },
      open);
  ASSERT_TRUE(WaitUntil([&] {
    if (returned) return true;
    if (!new_in_place) {
      LOG_DEBUG("%s", kProbe);
      return false;
    }
    return replacer_thread.Sleeps();
  }));
  open();
  replacer.Join();
  logger.Join();
  EXPECT_TRUE(over_at_return) << "the replacement returned while the old tap was still in its call";
  EXPECT_TRUE(call_over);
}

}  // namespace
