// Process-wide logger of the rtsp classes: time-stamped lines to standard
// output and, once a file is opened, to that file as well.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <mutex>

#include "Common/LogThrottle.h"

namespace rtsp {

enum class Priority : uint32_t { kDebug = 0, kConfig, kInfo, kWarning, kError };

class Logger {
 public:
  static Logger& Instance();

  void OpenLogFile(const char* path);
  void CloseLogFile();
  // "[date time][PRIORITY][file:function:line] message"
  void Log(Priority priority, const char* file, const char* function, int line,
           const char* format, ...) __attribute__((format(printf, 6, 7)));
  // "[date time][PRIORITY] message"
  void LogPlain(Priority priority, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

 private:
  Logger() = default;
  void WriteLine(const char* text);

  std::mutex mutex_;
  std::ofstream file_;
};

}  // namespace rtsp

#define RTSP_LOG(priority, ...) \
  ::rtsp::Logger::Instance().Log(priority, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RTSP_LOG_DEBUG(...) RTSP_LOG(::rtsp::Priority::kDebug, __VA_ARGS__)
#define RTSP_LOG_INFO(...) RTSP_LOG(::rtsp::Priority::kInfo, __VA_ARGS__)
#define RTSP_LOG_WARNING(...) RTSP_LOG(::rtsp::Priority::kWarning, __VA_ARGS__)
#define RTSP_LOG_ERROR(...) RTSP_LOG(::rtsp::Priority::kError, __VA_ARGS__)
// Lines any client can set off at will (one per connection): once a period
// with a count of those held back.
#define RTSP_LOG_WARNING_THROTTLED(format, ...) LOG_THROTTLE_SAY(RTSP_LOG_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
#define RTSP_LOG_ERROR_THROTTLED(format, ...) LOG_THROTTLE_SAY(RTSP_LOG_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
#define RTSP_LOG_DEBUG_THROTTLED(format, ...) LOG_THROTTLE_SAY(RTSP_LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
// A plain line to standard output, the way the service prints its socket
// buffer size and client counts (format without the line end); the second
// once a period with a count.
#define RTSP_PRINT_LINE(format, ...) printf(format "\n" __VA_OPT__(, ) __VA_ARGS__)
#define RTSP_PRINT_THROTTLED(format, ...) LOG_THROTTLE_SAY(RTSP_PRINT_LINE, format __VA_OPT__(, ) __VA_ARGS__)
