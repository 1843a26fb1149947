// The device code's log front end: console echo plus zlog.
#include "DebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {
using LogTap = std::function<void(int, const char*, const char*)>;
// Each call holds its own reference to the tap it runs, so the tap can be
// replaced while threads log; a replaced one is waited for until no call
// holds it any more (tap_released), so its owner may go once the change
// returns. The counts are read and changed under tap_lock only.
std::mutex tap_lock;
std::condition_variable tap_released;
std::shared_ptr<const LogTap> log_tap;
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

  std::shared_ptr<const LogTap> tap;
  {
    std::lock_guard<std::mutex> guard(tap_lock);
    tap = log_tap;
  }
  if (!tap) return;
  (*tap)(level, func, message.c_str());
  std::lock_guard<std::mutex> guard(tap_lock);
  const bool replaced = tap != log_tap;
  tap.reset();
  if (replaced) tap_released.notify_all();
}
}  // namespace

void DebugLogSetCategory(zlog_category_t* new_category) { category = new_category; }

void DebugLogSetTap(std::function<void(int, const char*, const char*)> tap) {
  std::unique_lock<std::mutex> guard(tap_lock);
  std::shared_ptr<const LogTap> old = std::move(log_tap);
  log_tap = tap ? std::make_shared<const LogTap>(std::move(tap)) : nullptr;
  tap_released.wait(guard, [&old] { return old.use_count() <= 1; });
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
