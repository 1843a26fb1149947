// Every log line the device code writes while a LogLines object lives, for the
// tests that check what was logged (and what was not). Lines may come from the
// module's own threads, so every access takes the lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/DebugLog.h"

class LogLines {
 public:
  LogLines() {
    DebugLogSetTap([this](int, const char*, const char* message) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.emplace_back(message);
        threads_.push_back(std::this_thread::get_id());
      }
      added_.notify_all();
    });
  }
  ~LogLines() { DebugLogSetTap(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // A line that is exactly this text.
  bool Has(const std::string& line) const { return CountLines(line) > 0; }
  // A line that contains this text.
  bool Mentions(const std::string& text) const { return Count(text) > 0; }
  // How many lines contain the text.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), Containing(text)));
  }
  // How many lines are exactly this text.
  int CountLines(const std::string& line) const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // The last line containing the text ("" when none).
  std::string Last(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto line = std::find_if(lines_.rbegin(), lines_.rend(), Containing(text));
    return line == lines_.rend() ? "" : *line;
  }
  // Waits until a line contains the text; false after the time limit.
  bool WaitFor(const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> guard(lock_);
    return added_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return std::any_of(lines_.begin(), lines_.end(), Containing(text)); });
  }
  // How many lines the given thread wrote (other threads of a test program
  // may log at any time).
  int CountFrom(std::thread::id thread) const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count(threads_.begin(), threads_.end(), thread));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
    threads_.clear();
  }

 private:
  static std::function<bool(const std::string&)> Containing(const std::string& text) {
    return [&text](const std::string& line) { return line.find(text) != std::string::npos; };
  }

  mutable std::mutex lock_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;  // the writer of each line
};

// The lines logged while the action runs.
inline std::vector<std::string> LinesLoggedBy(const std::function<void()>& action) {
  LogLines log;
  action();
  return log.Lines();
}

// The codes of the reboots asked for so far (each reboot logs "-R-E-B-O-O-T-<code>").
inline std::vector<std::string> RebootCodes(const LogLines& log) {
  std::vector<std::string> codes;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("-R-E-B-O-O-T-", 0) == 0) codes.push_back(line.substr(13));
  }
  return codes;
}
