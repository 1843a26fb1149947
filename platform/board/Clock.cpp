// The system clock on the board.
#include "platform/Clock.h"

int Plat_SetClock(const struct timeval* tv) { return settimeofday(tv, nullptr) == 0 ? 0 : -1; }
void Plat_GetClock(struct timeval* tv) { gettimeofday(tv, nullptr); }
time_t Plat_Time() { return time(nullptr); }
