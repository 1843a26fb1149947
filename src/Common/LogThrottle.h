// How a log line that a peer can set off at will is said: at most once a
// period, with the number of times it happened meanwhile, so that a flood of
// connections or datagrams cannot push the rest of the log out. The device
// code, the RTSP server, the SIP stack's glue and the cloud SDK use it alike.
#pragma once

#include <stdint.h>

#include <mutex>

class LogThrottle {
 public:
  static constexpr int64_t kDefaultPeriodMs = 10000;
  explicit LogThrottle(int64_t period_ms = kDefaultPeriodMs) : period_ms_(period_ms) {}

  // Counts one event at now_ms (a monotonic clock). True when it is to be
  // said now: the first one, then the first one a period after the last one
  // said; *unsaid then gets how many were held back since that last one.
  bool Take(int64_t now_ms, uint64_t* unsaid);
  // The same on the process's monotonic clock.
  bool Take(uint64_t* unsaid);
  // Says it now, whatever the period: for a line that must not wait (the
  // last word of something that ends). Returns how many were held back.
  uint64_t TakeNow();
  void SetPeriod(int64_t period_ms);
  int64_t Period();
  // Forgets what was said and held back: the next event is said at once.
  void Reset();

 private:
  std::mutex mutex_;
  int64_t period_ms_;
  bool said_ = false;
  int64_t said_ms_ = 0;
  uint64_t unsaid_ = 0;
};

// Monotonic milliseconds, the clock of Take(unsaid).
int64_t LogThrottleNowMs();

// The throttle of one log line of the code, kept as a function-local static
// at the line (see the device code's LOG_*_THROTTLED). Every such site is
// listed, so that tests can give them all one period (0 says every line) and
// start them afresh between cases, whatever site a case sets off.
class LogThrottleSite : public LogThrottle {
 public:
  LogThrottleSite();
  ~LogThrottleSite();
  LogThrottleSite(const LogThrottleSite&) = delete;
  LogThrottleSite& operator=(const LogThrottleSite&) = delete;
  // The period of every site, and of those made later; what was held back
  // stays counted.
  static void SetPeriodOfAll(int64_t period_ms);
  // Every site forgets what it said and held back, at the default period.
  static void ResetAll();
};

// Says one log line through print, a function-like log macro that takes a
// format and its arguments (LOG_ERROR, PR_ERR, RTSP_LOG_WARNING...): the first
// time, then at most once a period, with " (N more since this line last
// came)" after the message when some were held back. Each place it stands
// keeps its own throttle.
#define LOG_THROTTLE_SAY(print, format, ...)                                  \
  do {                                                                        \
    static LogThrottleSite log_site_;                                         \
    LOG_THROTTLE_SAY_BY(log_site_, print, format __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
// The same through a throttle that the caller keeps (a LogThrottle or a
// LogThrottleSite), for a line with one throttle per stream, command...
#define LOG_THROTTLE_SAY_BY(throttle, print, format, ...)                               \
  do {                                                                                  \
    uint64_t log_unsaid_ = 0;                                                           \
    if (!(throttle).Take(&log_unsaid_)) break;                                          \
    if (log_unsaid_ == 0) {                                                             \
      print(format __VA_OPT__(, ) __VA_ARGS__);                                         \
    } else {                                                                            \
      print(format " (%llu more since this line last came)" __VA_OPT__(, ) __VA_ARGS__, \
            static_cast<unsigned long long>(log_unsaid_));                              \
    }                                                                                   \
  } while (0)
