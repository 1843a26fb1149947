// SDK log lines that any client of a network port can set off at will, one
// per frame, datagram or connection: a flood of them would push the rest of
// the log out. Said the first time, then at most once a period (10 s), with
// " (N more since this line last came)" after the message when some were held
// back. Each such line keeps its own count; tests set the period of all
// through LogThrottleSite.
#pragma once

#include <cstdint>

#include "Common/LogThrottle.h"
#include "orvi_base/log/uni_log.h"

#define SDK_LOG_THROTTLED(level, fmt, ...)                                                                    \
  do {                                                                                                        \
    static LogThrottleSite log_site_;                                                                         \
    uint64_t log_unsaid_ = 0;                                                                                 \
    if (!log_site_.Take(&log_unsaid_)) break;                                                                 \
    if (log_unsaid_ == 0) {                                                                                   \
      SDK_LOG(nullptr, level, fmt __VA_OPT__(, ) __VA_ARGS__);                                                \
    } else {                                                                                                  \
      SDK_LOG(nullptr, level, fmt " (%llu more since this line last came)" __VA_OPT__(, ) __VA_ARGS__,        \
              static_cast<unsigned long long>(log_unsaid_));                                                  \
    }                                                                                                         \
  } while (0)
#define PR_ERR_THROTTLED(fmt, ...) SDK_LOG_THROTTLED(LOG_LEVEL_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_NOTICE_THROTTLED(fmt, ...) SDK_LOG_THROTTLED(LOG_LEVEL_NOTICE, fmt __VA_OPT__(, ) __VA_ARGS__)
