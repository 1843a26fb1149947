// Web command handlers (not built yet).
#include "WebProc.h"

int RebuildWebConfig() { return 0; }
// (not built yet)
void WebRestoreFactory(const char* message) { (void)message; }
void ShiftWebLoginFiles(long offset) { (void)offset; }
