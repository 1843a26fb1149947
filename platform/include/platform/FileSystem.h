// File-system statistics of device paths. On the host, a simulated SD card of
// a chosen size can be set in "sim/sdcard.ini" (capacity_kb=N): the card's
// free space is then that capacity less the sizes of the files on it.
#pragma once

#include <sys/vfs.h>

int Plat_StatFs(const char* path, struct statfs* out);   // as statfs()
