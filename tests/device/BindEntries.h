// Bind-table entries written directly, for tests that need rings bound (or
// free) without going through the monitor's bind commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Common/DeviceBind.h"

// Replaces a ring's whole entry.
inline BindInfo* SetBindEntry(int ring, const char* evidence, const char* mac, uint32_t room, uint8_t flags) {
  BindInfo* entry = GetBindInfo(ring);
  memset(entry, 0, sizeof(*entry));
  snprintf(entry->evidence, sizeof(entry->evidence), "%s", evidence);
  snprintf(entry->mac, sizeof(entry->mac), "%s", mac);
  entry->room = room;
  entry->flags = flags;
  return entry;
}

inline void ClearBindTable() {
  for (int ring = 0; ring < kBindEntries; ++ring) SetBindEntry(ring, "", "", 0, 0);
}

// A ring bound under an evidence of its own, or a free ring.
inline void SetRingBound(int ring, bool bound) {
  char evidence[40];
  snprintf(evidence, sizeof(evidence), "0f1e2d3c-aaaa-4bbb-8ccc-00000000000%d", ring);
  SetBindEntry(ring, bound ? evidence : "", "", 0, bound ? kBindFlagBound : 0);
}
