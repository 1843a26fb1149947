// Private to the bind module's files: the lock over the bind table. Hold it
// only for table reads and writes, never across calls into other modules
// nor across a file write: the media threads read the table for every frame.
#pragma once

#include <mutex>

#include "DeviceBind.h"

std::mutex& BindTableLock();
// A change that stores bind.conf before it is applied (bind, unbind, the
// stored time-sync host) holds this lock from its look at the table to the
// table's change, so another thread's change comes wholly before or after it
// and the file never drops what another thread applied meanwhile. Taken
// before the table lock, never while holding it; it is held across the file
// write and may be across the RTSP glue's stream changes, never across a
// call that may wait on the timer service.
std::mutex& BindStoreLock();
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
// Marks one ring as time-sync host in a table (a copy, or the table itself
// under the lock); any other number marks none.
void MarkSyncTimeHost(BindInfo table[kBindEntries], int ring);
// Unbinding: when no bound ring is time-sync host, the highest bound ring
// becomes it, stored and asked for the time; the ring, or -1 (nothing done).
int ChooseSyncTimeHost();
