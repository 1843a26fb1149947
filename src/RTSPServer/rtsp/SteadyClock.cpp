// Monotonic time for timers, RTP time stamps and nonces.
#include "rtsp/SteadyClock.h"

#include <chrono>

namespace rtsp {

int64_t SteadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SteadyNowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace rtsp
