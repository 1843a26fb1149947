// Waiting helpers for the rtsp tests: wait on a condition with a deadline,
// never on a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "WaitUntil.h"

namespace rtsp_test {

constexpr auto kDeadline = std::chrono::seconds(5);

// Polls a condition that another thread makes true; false at the deadline.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = kDeadline) {
  return WaitUntil(condition, static_cast<int>(deadline.count()));
}

template <typename T>
bool Ready(std::future<T>& future, std::chrono::milliseconds deadline = kDeadline) {
  return future.wait_for(deadline) == std::future_status::ready;
}

}  // namespace rtsp_test
