// Shared set-up of the cloud SDK tests: the memory pool and the log manager
// made once per process, every log line captured so tests can wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

namespace sdktest {

// Heap-allocated and never destroyed: SDK threads may still log while the
// test program exits.
struct LogCapture {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool echo = std::getenv("SDK_TEST_LOG") != nullptr;
  // Called with each line on the logging thread, inside the logging call:
  // a test looks there at what that thread is in the middle of.
  std::function<void(const std::string&)> tap;
};

inline LogCapture& Capture() {
  static LogCapture* capture = new LogCapture;
  return *capture;
}

// The last line the calling thread logged: the SDK's other threads (the
// thread reaper, timers, links an earlier case left) log at any time.
inline std::string& OwnLastLine() {
  thread_local std::string line;
  return line;
}

inline void CaptureOutput(const char* line) {
  OwnLastLine() = line;
  LogCapture& c = Capture();
  if (c.echo) fputs(line, stderr);
  std::lock_guard<std::mutex> lock(c.mutex);
  c.lines.emplace_back(line);
  if (c.tap) c.tap(c.lines.back());
  if (c.lines.size() > 20000) c.lines.pop_front();
  c.changed.notify_all();
}

// Pool and log manager (level 4, 1024-byte lines) once per process.
inline void EnsureBase() {
  static bool done = [] {
    mem_pool_setup();
    uni_log_init(LOG_LEVEL_DEBUG, 1024, CaptureOutput);
    return true;
  }();
  (void)done;
}

// For the tests of calls without a log manager: the process's manager goes,
// and comes back as EnsureBase made it.
inline void ReleaseBaseLog() { uni_log_release(); }
inline void RestoreBaseLog() { uni_log_init(LOG_LEVEL_DEBUG, 1024, CaptureOutput); }

inline void ClearLog() {
  std::lock_guard<std::mutex> lock(Capture().mutex);
  Capture().lines.clear();
}

// Sets the tap (an empty function removes it); the tap must not log.
inline void SetLogTap(std::function<void(const std::string&)> tap) {
  std::lock_guard<std::mutex> lock(Capture().mutex);
  Capture().tap = std::move(tap);
}

inline std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(Capture().mutex);
  return {Capture().lines.begin(), Capture().lines.end()};
}

inline bool LogHas(const std::string& text) {
  for (const auto& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits until a captured line contains the text; false after the deadline.
inline bool WaitForLog(const std::string& text, int timeout_ms = 3000) {
  LogCapture& c = Capture();
  std::unique_lock<std::mutex> lock(c.mutex);
  return c.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& line : c.lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// A counter that SDK threads bump and tests wait on. Allocate with new and do
// not delete while an SDK thread may still touch it.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int value = 0;

  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    value += n;
    changed.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    value = 0;
  }
  bool WaitAtLeast(int n, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return value >= n; });
  }
};

}  // namespace sdktest
