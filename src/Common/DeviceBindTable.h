// Private to the bind module's files: the lock over the bind table. Hold it
// only for table reads and writes, never across calls into other modules.
#pragma once

#include <mutex>

#include "DeviceBind.h"

std::mutex& BindTableLock();
// The entry of a ring 0..3 (the caller holds the lock).
BindInfo& BindEntry(int ring);
// A consistent copy of the whole table.
void SnapshotBindTable(BindInfo out[kBindEntries]);
// Clears an entry to all zero (takes the lock).
void ClearBindEntry(int ring);
