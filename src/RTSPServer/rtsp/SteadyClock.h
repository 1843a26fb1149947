// Monotonic time for timers, RTP time stamps and nonces.
#pragma once

#include <stdint.h>

namespace rtsp {

int64_t SteadyNowMs();
int64_t SteadyNowUs();

}  // namespace rtsp
