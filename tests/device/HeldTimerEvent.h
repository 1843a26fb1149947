// Holds a thread at a point of a timer's event until Release: at a log line
// it says (HeldLogLine), or at the event's start, once it holds its step and
// found its countdown still at 0 (HeldEventEntry). Meanwhile the test runs
// another thread against the held event. Holding() tells that a thread has
// come as far as the point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "Common/DebugLog.h"
#include "Common/TimeTask.h"

namespace test_support {

class HoldingPoint {
 public:
  bool Holding() const { return holding_; }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    released_changed_.notify_all();
  }

 protected:
  void Hold() {
    std::unique_lock<std::mutex> guard(lock_);
    holding_ = true;
    released_changed_.wait(guard, [this] { return released_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::atomic<bool> holding_{false};
};

class HeldLogLine : public HoldingPoint {
 public:
  explicit HeldLogLine(std::string line) : line_(std::move(line)) {
    DebugLogSetTap([this](int, const char*, const char* message) {
      if (line_ == message) Hold();
    });
  }
  ~HeldLogLine() {
    Release();
    DebugLogSetTap(nullptr);
  }

 private:
  const std::string line_;
};

class HeldEventEntry : public HoldingPoint {
 public:
  explicit HeldEventEntry(int timer) : timer_(timer) {
    SetTimeTaskEventEntryForTest([this](int id) {
      if (id == timer_) Hold();
    });
  }
  ~HeldEventEntry() {
    Release();
    SetTimeTaskEventEntryForTest(nullptr);
  }

 private:
  const int timer_;
};

}  // namespace test_support
