// A libuv loop run from the test thread until a condition holds, for the
// tests of the library's loop-driven modules. Close() lets pending close
// callbacks run and is 0 only when no handle outlived its owner.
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
  int Close() {
    if (closed_) return 0;
    closed_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&guard_), nullptr);
    for (int i = 0; i < 50 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
    return uv_loop_close(&loop_);
  }

 private:
  uv_loop_t loop_;
  uv_timer_t guard_;
  bool closed_ = false;
};
