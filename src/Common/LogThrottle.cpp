// Once-a-period log lines with a count of what was held back.
#include "LogThrottle.h"

#include <time.h>

#include <set>

// Reads CLOCK_MONOTONIC, so changes to the wall clock neither shorten nor stretch a period, and
// dividing tv_nsec by 1000000 drops the sub-millisecond part.
int64_t LogThrottleNowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// For example, with a period of 10000 and events at 0, 3000, 9000 and 12000 ms: 0 is said with
// *unsaid 0, 3000 and 9000 are held back, and 12000 is said with *unsaid 2. With a period of 0 the
// difference is never below it, so every event is said.
bool LogThrottle::Take(int64_t now_ms, uint64_t* unsaid) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (said_ && now_ms - said_ms_ < period_ms_) {
    ++unsaid_;
    return false;
  }
  if (unsaid != nullptr) *unsaid = unsaid_;
  unsaid_ = 0;
  said_ = true;
  said_ms_ = now_ms;
  return true;
}

bool LogThrottle::Take(uint64_t* unsaid) { return Take(LogThrottleNowMs(), unsaid); }

// The clock is read before the lock is taken, and this event is not counted, so the returned
// number covers only the earlier held-back ones.
uint64_t LogThrottle::TakeNow() {
  const int64_t now_ms = LogThrottleNowMs();
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t unsaid = unsaid_;
  unsaid_ = 0;
  said_ = true;
  said_ms_ = now_ms;
  return unsaid;
}

void LogThrottle::SetPeriod(int64_t period_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  period_ms_ = period_ms;
}

int64_t LogThrottle::Period() {
  std::lock_guard<std::mutex> guard(mutex_);
  return period_ms_;
}

void LogThrottle::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  said_ = false;
  said_ms_ = 0;
  unsaid_ = 0;
}

namespace {
// Never destroyed: sites are function-local statics that leave at exit in
// any order.
struct SiteList {
  std::mutex mutex;
  std::set<LogThrottleSite*> sites;
  int64_t period_ms = LogThrottle::kDefaultPeriodMs;
};
// Allocated once and never freed, so a site destroyed late at exit can still erase itself from the
// list.
SiteList& Sites() {
  static SiteList* list = new SiteList;
  return *list;
}
}  // namespace

LogThrottleSite::LogThrottleSite() {
  SiteList& list = Sites();
  std::lock_guard<std::mutex> guard(list.mutex);
  // Under the list lock, a site made while SetPeriodOfAll runs still gets the common period before
  // it joins the list.
  SetPeriod(list.period_ms);
  list.sites.insert(this);
}

LogThrottleSite::~LogThrottleSite() {
  SiteList& list = Sites();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.sites.erase(this);
}

void LogThrottleSite::SetPeriodOfAll(int64_t period_ms) {
  SiteList& list = Sites();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.period_ms = period_ms;
  // Each SetPeriod takes the site's own mutex while the list mutex is held, so the locks are
  // always taken list first, then site.
  for (LogThrottleSite* site : list.sites) site->SetPeriod(period_ms);
}

void LogThrottleSite::ResetAll() {
  SiteList& list = Sites();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.period_ms = kDefaultPeriodMs;
  for (LogThrottleSite* site : list.sites) {
    site->SetPeriod(kDefaultPeriodMs);
    site->Reset();
  }
}
