// On-screen regions (not built yet: no regions; only the initialised flag).
#include "Osd.h"

#include <atomic>

namespace {
std::atomic<int> osd_init{0};
}  // namespace

int OSDInit() {
  osd_init = 1;
  return 0;
}

void OSDDeInit() { osd_init = 0; }
int OSD_IsInit() { return osd_init; }
