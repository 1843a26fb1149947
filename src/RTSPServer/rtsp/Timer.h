// One repeating millisecond timer of a TimerQueue.
#pragma once

#include <stdint.h>

#include <functional>

namespace rtsp {

// Returns true to fire again after its interval, false to end.
using TimerCallback = std::function<bool()>;
using TimerId = uint32_t;  // 0 means no timer

struct Timer {
  Timer(TimerCallback cb, uint32_t interval_ms)
      : callback(std::move(cb)), interval(interval_ms == 0 ? 1 : interval_ms) {}

  TimerCallback callback;
  uint32_t interval;
  int64_t next_deadline = 0;  // steady clock, ms
};

}  // namespace rtsp
