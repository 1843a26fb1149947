// The logger takes no lock: a line is written by two calls, and lines of two
// threads may interleave. The threshold is 0 until the library's
// initialisation raises it to INFO.
#include "util/orvi_p2p_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "util/orvi_p2p_misc.h"

namespace {

std::atomic<int> g_threshold{0};

struct LevelStyle {
  const char* name;
  int colour;
};

const LevelStyle kLevels[] = {
    {"TRACE", 94}, {"DEBUG", 36}, {"INFO", 32}, {"WARN", 33}, {"ERROR", 31}, {"FATAL", 35},
};

}  // namespace

void orvi_p2p_log_set_level(int level) { g_threshold.store(level); }

int orvi_p2p_log_get_level(void) { return g_threshold.load(); }

void orvi_p2p_log(int level, const char* file, int line, const char* fmt, ...) {
  if (level < g_threshold.load()) return;
  const LevelStyle& style = kLevels[level < 0 ? 0 : (level > 5 ? 5 : level)];
  fprintf(stderr, "%llu \x1b[%dm%-5s\x1b[0m \x1b[90m%s:%d:\x1b[0m ",
          static_cast<unsigned long long>(orvi_p2p_time_ms()), style.colour, style.name, file, line);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fflush(stderr);
}
