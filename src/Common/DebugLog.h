// The device code's log front end. Every log site echoes a coloured line on the
// console ("\033[31m" errors, "\033[33m" warnings, "\033[32m" information,
// "\033[36m" debug, then "[function] message\033[0m") and logs the same text
// through zlog's "my_cat" category once logging is set up.
#pragma once

#include <functional>

#include "LogThrottle.h"
#include "zlog.h"

void DebugLogPrint(int level, const char* file, const char* func, long line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The same for a line that stands out on the console: bold cyan
// ("\033[1;36m[function] message\033[0m") whatever its level.
void DebugLogPrintBold(int level, const char* file, const char* func, long line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The category that log lines go to (null: console only). Set by the logging set-up.
void DebugLogSetCategory(zlog_category_t* category);

// Observer of every log line after formatting (tests); an empty one removes
// it. Returns once no thread runs the observer it replaced, so what that one
// wrote into may go then. Not to be called from within an observer.
void DebugLogSetTap(std::function<void(int level, const char* func, const char* message)> tap);

// Printable stand-in for a secret in a log line: "***" for a non-empty secret, "" otherwise.
const char* LogMask(const char* secret);

#define LOG_ERROR(...) DebugLogPrint(ZLOG_LEVEL_ERROR, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) DebugLogPrint(ZLOG_LEVEL_WARN, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) DebugLogPrint(ZLOG_LEVEL_INFO, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) DebugLogPrint(ZLOG_LEVEL_DEBUG, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG_BOLD(...) DebugLogPrintBold(ZLOG_LEVEL_DEBUG, __FILE__, __func__, __LINE__, __VA_ARGS__)
// A line that any peer can set off at will, one per datagram, frame or
// connection: a flood of them would push the rest of the log out of its
// files. Said the first time, then at most once a period (10 s), with
// " (N more since this line last came)" after the message when some were
// held back. Each such line keeps its own count; tests set the period of all
// through LogThrottleSite.
#define LOG_ERROR_THROTTLED(format, ...) LOG_THROTTLE_SAY(LOG_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN_THROTTLED(format, ...) LOG_THROTTLE_SAY(LOG_WARN, format __VA_OPT__(, ) __VA_ARGS__)
// The same for information and debug lines that a refused message would set
// off: the board logs these levels too, so they fill the log files alike.
#define LOG_INFO_THROTTLED(format, ...) LOG_THROTTLE_SAY(LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG_THROTTLED(format, ...) LOG_THROTTLE_SAY(LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
// The information line of a message that any host can send: said as it is
// when the message is taken, once a period with a count when it is refused.
#define LOG_INFO_THROTTLED_IF(refused, format, ...)          \
  do {                                                       \
    if (refused) {                                           \
      LOG_INFO_THROTTLED(format __VA_OPT__(, ) __VA_ARGS__); \
    } else {                                                 \
      LOG_INFO(format __VA_OPT__(, ) __VA_ARGS__);           \
    }                                                        \
  } while (0)
#define LOG_ERROR_FOR_THROTTLED(caller, format, ...)                                      \
  do {                                                                                    \
    const char* log_caller_ = (caller);                                                   \
    LOG_THROTTLE_SAY(LOG_ERROR_FOR_CALLER_, format __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)
#define LOG_ERROR_FOR_CALLER_(...) LOG_ERROR_FOR(log_caller_, __VA_ARGS__)
// For shared helpers that log on behalf of their caller: the line carries the
// caller's name (pass __builtin_FUNCTION() as a default argument).
#define LOG_ERROR_FOR(caller, ...) DebugLogPrint(ZLOG_LEVEL_ERROR, __FILE__, caller, __LINE__, __VA_ARGS__)
