// The bind table (kept in memory until the bind file is built).
#include "DeviceBind.h"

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
