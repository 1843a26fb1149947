// Online monitors per call button (not built yet: none online).
#include "MonitorList.h"

int GetOnlineMonitorCount() { return 0; }
