// A libuv loop run from the test thread until a condition holds, for the
// tests of the library's loop-driven modules. Close() lets pending close
// callbacks and thread-pool work finish and is 0 only when no handle
// outlived its owner.
#pragma once

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <functional>

#include "WaitUntil.h"

class UvTestLoop {
 public:
  UvTestLoop() {
    uv_loop_init(&loop_);
    uv_timer_init(&loop_, &guard_);
  }
  ~UvTestLoop() { EXPECT_EQ(Close(), 0) << "a handle outlived its owner"; }
  uv_loop_t* get() { return &loop_; }
  bool RunUntil(const std::function<bool()>& done, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(timeout_ms));
    uv_timer_start(&guard_, [](uv_timer_t*) {}, 5, 5);
    bool ok = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        ok = false;
        break;
      }
      uv_run(&loop_, UV_RUN_ONCE);
    }
    uv_timer_stop(&guard_);
    return ok;
  }
  // A name resolution or other work still in the thread pool keeps the loop
  // alive until it completes, however long a crowded machine makes that:
  // waits for it, up to close_timeout_ms on the time scale, woken by the
  // loop itself (the work's completion, a close callback) or by the limit.
  int Close(int close_timeout_ms = 10000) {
    if (closed_) return 0;
    closed_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&guard_), nullptr);
    // Unreferenced, so it bounds each blocking run without keeping the
    // loop alive itself.
    uv_timer_t limit;
    uv_timer_init(&loop_, &limit);
    uv_timer_start(&limit, [](uv_timer_t*) {}, ScaledTestMs(close_timeout_ms), 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(&limit));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(close_timeout_ms));
    while (uv_loop_alive(&loop_) && std::chrono::steady_clock::now() < end) uv_run(&loop_, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&limit), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    return uv_loop_close(&loop_);
  }

 private:
  uv_loop_t loop_;
  uv_timer_t guard_;
  bool closed_ = false;
};
