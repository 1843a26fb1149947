// Thread helpers of the device code: detached threads, thread names, sleeping
// with select() as every device thread does.
#pragma once

#include <pthread.h>

// Starts a detached thread; 0, or -1 (logged) when it could not start.
int CreateDetachedThread(void* (*body)(void*), void* arg, const char* what);
// Names the calling thread (at most 15 characters are kept).
void SetThreadName(const char* name);
void SleepMs(long ms);
// Fuzzing: SleepMs returns at once on the calling thread (a handler's pauses
// between its steps cost nothing); other threads still sleep.
void SkipSleepsOnThisThread(bool skip);
