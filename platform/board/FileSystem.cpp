// File-system statistics on the board.
#include "platform/FileSystem.h"

int Plat_StatFs(const char* path, struct statfs* out) { return statfs(path, out); }
