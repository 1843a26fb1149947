// The bind table (kept in memory until the bind file is built).
#include "DeviceBind.h"

#include <cstring>

namespace {
BindInfo bind_table[kBindEntries];
}  // namespace

BindInfo* GetBindInfo(int ring) { return (ring < 0 || ring >= kBindEntries) ? nullptr : &bind_table[ring]; }

int LoadBindInfomation() { return 0; }

int IsAnyRingBound() {
  for (const BindInfo& entry : bind_table) {
    if (entry.flags & kBindFlagBound) return 1;
  }
  return 0;
}

void ExitConfigMode() {}

// (not built yet) the bound entries only; an empty evidence never matches.
int FindRingByBindEvidence(const char* evidence) {
  if (evidence == nullptr || evidence[0] == '\0') return -1;
  for (int ring = 0; ring < kBindEntries; ++ring) {
    const BindInfo& entry = bind_table[ring];
    if ((entry.flags & kBindFlagBound) && entry.evidence[0] &&
        strncmp(entry.evidence, evidence, sizeof(entry.evidence)) == 0) {
      return ring;
    }
  }
  return -1;
}

// (not built yet) every bound ring may.
int isMonitorConfigurable(int ring, const char* address) {
  (void)address;
  return (ring >= 0 && ring < kBindEntries) ? 1 : 0;
}
