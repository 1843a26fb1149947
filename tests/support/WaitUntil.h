// Polls a condition until it holds or the time limit has passed, for results
// a module's own thread leaves behind (files, rows, state) with no event to
// wait on.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

// A test's time limit stretched by DOORPANEL_TEST_TIME_SCALE (a whole number
// held to 1..20, default 1, as the Python tests and the whole runs' CTest
// limit read it): test.sh raises it where each core runs several tests of a
// sanitizer build at once. A limit only bounds the wait for what should
// happen, so a longer one costs nothing when it does.
inline int ScaledTestMs(int timeout_ms) {
  static const int scale = [] {
    const char* text = getenv("DOORPANEL_TEST_TIME_SCALE");
    int value = text != nullptr ? atoi(text) : 1;
    return value < 1 ? 1 : value > 20 ? 20 : value;
  }();
  return timeout_ms * scale;
}

inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(timeout_ms));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
