// Online monitors per call button, the room-device lists and the skill record.
#pragma once

int GetOnlineMonitorCount();
// 1 when the dotted IPv4 address is in the ring's online monitor list, else 0.
int IsMonitorIPInList(int ring, const char* address);
