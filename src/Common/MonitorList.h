// Online monitors per ring: which indoor monitors currently watch or talk,
// filled by open-video and leave-message commands and emptied by close-video,
// offline broadcasts and the loss of the ring's RTSP clients.
#pragma once

#include <stdint.h>

constexpr int kMonitorSlots = 32;

// Addresses are IPv4 in network order; rings above 3 are ignored.
void SetOnlineDevice(int ring, uint32_t address);
// 1 when the address was listed for the ring, else 0.
int ClearOnlineDevice(int ring, uint32_t address);
// Announces the monitor's going offline (command 67) and removes it.
void SetMonitorOffline(uint32_t address);
int GetOnlineMonitorCount();
int GetRingMonitorCount(int ring);
// 1 when the dotted address is in the ring's list, else 0.
int IsMonitorIPInList(int ring, const char* address);
// Writes the lists as text for the log export; 0 or -1.
int DumpMonitorListToFile(const char* path);
// Empties every list (start-up).
void ResetMonitorList();
