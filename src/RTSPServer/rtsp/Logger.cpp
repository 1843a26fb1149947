// Process-wide logger of the rtsp classes.
#include "rtsp/Logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <iostream>

namespace rtsp {

namespace {
// The names are indexed by Priority's value. PriorityName returns "UNKNOWN" for any value past the
// five names.
const char* const kPriorityNames[] = {"DEBUG", "CONFIG", "INFO", "WARNING", "ERROR"};

const char* PriorityName(Priority priority) {
  auto index = static_cast<uint32_t>(priority);
  return index < 5 ? kPriorityNames[index] : "UNKNOWN";
}
}  // namespace

Logger& Logger::Instance() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static Logger logger;
  return logger;
}

void Logger::OpenLogFile(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null path leaves any open file untouched.
  if (path == nullptr) return;
  if (file_.is_open()) file_.close();
  // An existing file is truncated. A later call closes the current file and starts the new one
  // empty.
  file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file_.is_open()) std::cerr << "Failed to open logfile." << std::endl;
}

void Logger::CloseLogFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
}

void Logger::Log(Priority priority, const char* file, const char* function, int line,
                 const char* format, ...) {
  std::lock_guard<std::mutex> lock(mutex_);
  char text[2048];
  // snprintf returns the length it needed, which can reach the buffer size when the file and
  // function names are long.
  int used = snprintf(text, sizeof(text), "[%s][%s:%s:%d] ", PriorityName(priority),
                      file ? file : "", function ? function : "", line);
  if (used < 0) return;
  // The message is appended only when the prefix fit; otherwise the line holds just the truncated
  // prefix.
  if (static_cast<size_t>(used) < sizeof(text)) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message to the room left, so a line never exceeds 2047 characters.
    vsnprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
  }
  WriteLine(text);
}

void Logger::LogPlain(Priority priority, const char* format, ...) {
  std::lock_guard<std::mutex> lock(mutex_);
  char text[4096];
  int used = snprintf(text, sizeof(text), "[%s] ", PriorityName(priority));
  // The prefix is at most "[WARNING] ", ten characters, so it always fits and no check on used is
  // made.
  if (used < 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(text + used, sizeof(text) - used, format, args);
  va_end(args);
  WriteLine(text);
}

// Called with the mutex held, so lines of different threads never interleave.
void Logger::WriteLine(const char* text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local;
  // If localtime_r fails, the stamp stays empty and the line begins with "[]".
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%F %T", &local);
  if (file_.is_open()) {
    file_ << "[" << stamp << "]" << text << "\n";
    // The file is flushed after each line, so it is current after every call.
    file_.flush();
  }
  // Standard output gets every line, whether or not a file is open.
  printf("[%s]%s\n", stamp, text);
  fflush(stdout);
}

}  // namespace rtsp
