// Wall clock of the simulated board: the host clock plus an offset of our own.
#include "platform/Clock.h"

#include <atomic>

#include "platform/HostControl.h"

namespace {
// Microseconds the simulated clock runs ahead of the host clock, shared by every thread; 0 until
// the clock is set.
std::atomic<long long> offset_us{0};

long long HostNowUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_usec;
}
}  // namespace

int Plat_SetClock(const struct timeval* tv) {
  if (tv == nullptr || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return -1;
  long long wanted = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec;
  // Setting a time 10 s past the host's now stores 10000000; every later read adds it.
  offset_us = wanted - HostNowUs();
  return 0;
}

void Plat_GetClock(struct timeval* tv) {
  long long now = HostNowUs() + offset_us.load();
  tv->tv_sec = static_cast<time_t>(now / 1000000LL);
  tv->tv_usec = static_cast<suseconds_t>(now % 1000000LL);
  // Division truncates toward zero, so -1500000 us gives -1 s and -500000 us; this turns it into
  // -2 s and 500000 us.
  if (tv->tv_usec < 0) {
    tv->tv_usec += 1000000;
    tv->tv_sec -= 1;
  }
}

time_t Plat_Time() {
  struct timeval tv;
  Plat_GetClock(&tv);
  return tv.tv_sec;
}

long long Plat_ClockOffsetUs() { return offset_us.load(); }
