// Online monitors per call button (not built yet: none online).
#include "MonitorList.h"

int GetOnlineMonitorCount() { return 0; }
int IsMonitorIPInList(int ring, const char* address) {
  (void)ring;
  (void)address;
  return 0;
}
