// File-system statistics of device paths. On the host, a simulated SD card of
// a chosen size can be set in "sim/sdcard.ini" (capacity_kb=N): the card's
// free space is then that capacity less the sizes of the files on it.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

// Recordings and cards pass 2 GiB: a 32-bit build asks for 64-bit offsets
// (_FILE_OFFSET_BITS=64, set by the build), or stat, seeks and statfs fail.
static_assert(sizeof(off_t) == 8 && sizeof(fsblkcnt_t) == 8, "build with _FILE_OFFSET_BITS=64");

int Plat_StatFs(const char* path, struct statfs* out);   // as statfs()
