// Repeating millisecond timers of one task scheduler. Callbacks run on the
// scheduler thread between descriptor waits; a callback ends its timer by
// returning false. Any thread, and any callback, may add and remove timers.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "rtsp/Timer.h"

namespace rtsp {

class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Ids run 1, 2, 3, ... and are not reused. An empty callback is refused (0).
  TimerId AddTimer(TimerCallback callback, uint32_t interval_ms);
  void RemoveTimer(TimerId id);
  // Milliseconds to the earliest deadline, never negative; -1 with no timer.
  int64_t TimeUntilNextTimer();
  // Runs every timer due now, in deadline order, then id order.
  void HandleTimers();

 private:
  using Key = std::pair<int64_t, TimerId>;

  std::mutex mutex_;
  std::unordered_map<TimerId, std::shared_ptr<Timer>> timers_;
  std::map<Key, std::shared_ptr<Timer>> schedule_;
  TimerId last_id_ = 0;
};

}  // namespace rtsp
