// Wall clock. Device code reads and sets the time only through here. On the
// host the machine's clock is never set: the seam keeps an offset instead.
#pragma once

#include <sys/time.h>
#include <time.h>

// The clock runs past January 2038: a 32-bit build asks for a 64-bit time_t
// (_TIME_BITS=64, set by the build), or every time after that wraps.
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

int Plat_SetClock(const struct timeval* tv);   // 0 or -1
void Plat_GetClock(struct timeval* tv);
time_t Plat_Time();
