// Web command handlers (not built yet).
#include "WebProc.h"

int RebuildWebConfig() { return 0; }
void ShiftWebLoginFiles(long offset) { (void)offset; }
