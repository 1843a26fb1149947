// Thread helpers of the device code.
#include "ThreadUtil.h"

#include <sys/prctl.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>

#include "DebugLog.h"

// Detached, so the thread frees itself on exit and is never joined. pthread_create returns its
// error code rather than setting errno, hence strerror(result).
int CreateDetachedThread(void* (*body)(void*), void* arg, const char* what) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    LOG_ERROR("create %s failed: %s", what, strerror(result));
    return -1;
  }
  return 0;
}

void SetThreadName(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

namespace {
thread_local bool skip_sleeps = false;
}  // namespace

void SkipSleepsOnThisThread(bool skip) { skip_sleeps = skip; }

void SleepMs(long ms) {
  // The flag is thread_local, so only the thread that set it skips its sleeps.
  if (skip_sleeps) return;
  struct timeval wait;
  // Splits milliseconds for select's timeval: 2500 ms becomes 2 s and 500000 µs.
  wait.tv_sec = ms / 1000;
  wait.tv_usec = (ms % 1000) * 1000;
  // select() may return early on a signal; the callers loop anyway.
  select(0, nullptr, nullptr, nullptr, &wait);
}
