// Online monitors per call button, the room-device lists and the skill record.
#pragma once

int GetOnlineMonitorCount();
// The four per-ring device lists (start-up). 0 or -1.
int Device_ListInit();
// Writes the online monitors of every ring to a device file.
int DumpMonitorListToFile(const char* path);
