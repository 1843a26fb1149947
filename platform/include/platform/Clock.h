// Wall clock. Device code reads and sets the time only through here. On the
// host the machine's clock is never set: the seam keeps an offset instead.
#pragma once

#include <sys/time.h>
#include <time.h>

int Plat_SetClock(const struct timeval* tv);   // 0 or -1
void Plat_GetClock(struct timeval* tv);
time_t Plat_Time();
