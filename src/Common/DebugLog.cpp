// The device code's log front end: console echo plus zlog.
#include "DebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex tap_lock;
std::function<void(int, const char*, const char*)> log_tap;
std::atomic<zlog_category_t*> category{nullptr};

const char* Colour(int level) {
  if (level >= ZLOG_LEVEL_ERROR) return "\033[31m";
  if (level >= ZLOG_LEVEL_WARN) return "\033[33m";
  if (level >= ZLOG_LEVEL_INFO) return "\033[32m";
  return "\033[36m";
}

__attribute__((format(printf, 6, 0))) void Print(int level, const char* colour, const char* file, const char* func,
                                                 long line, const char* format, va_list args) {
  char stack_text[1024];
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(stack_text, sizeof(stack_text), format, args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  std::string message;
  if (static_cast<size_t>(needed) < sizeof(stack_text)) {
    message.assign(stack_text, static_cast<size_t>(needed));
  } else {
    message.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(message.data(), message.size(), format, again);
    message.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  // Messages often carry their own line ends; the echo ends every line once.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();

  fprintf(stdout, "%s[%s] %s\033[0m\n", colour, func, message.c_str());
  fflush(stdout);

  zlog_category_t* target = category.load();
  if (target) zlog(target, file, strlen(file), func, strlen(func), line, level, "%s", message.c_str());

  std::function<void(int, const char*, const char*)> tap;
  {
    std::lock_guard<std::mutex> guard(tap_lock);
    tap = log_tap;
  }
  if (tap) tap(level, func, message.c_str());
}
}  // namespace

void DebugLogSetCategory(zlog_category_t* new_category) { category = new_category; }

void DebugLogSetTap(std::function<void(int, const char*, const char*)> tap) {
  std::lock_guard<std::mutex> guard(tap_lock);
  log_tap = std::move(tap);
}

const char* LogMask(const char* secret) { return (secret && secret[0]) ? "***" : ""; }

void DebugLogPrint(int level, const char* file, const char* func, long line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(level, Colour(level), file, func, line, format, args);
  va_end(args);
}

void DebugLogPrintBold(int level, const char* file, const char* func, long line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(level, "\033[1;36m", file, func, line, format, args);
  va_end(args);
}
