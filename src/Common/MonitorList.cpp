// Online monitors per call button (not built yet: none online).
#include "MonitorList.h"

int GetOnlineMonitorCount() { return 0; }
// (not built yet)
int Device_ListInit() { return 0; }
// (not built yet)
int DumpMonitorListToFile(const char* path) {
  (void)path;
  return 0;
}
