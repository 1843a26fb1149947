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
// Puts the bind fields (evidence, MAC, flags, room) of a copy back into the
// table; the RTSP glue's fields stay as they are (takes the lock).
void RestoreBindFields(const BindInfo table[kBindEntries]);
// Writes bind.conf from a table (the one in memory, or the one it is about to
// become). A table without a bound ring that cannot be written is stored by
// removing the file, which loads as the same empty table. 0, or -1 (logged)
// when the file still holds the old table.
int SaveBindTable(const BindInfo table[kBindEntries]);
