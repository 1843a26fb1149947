// Device events from monitors; keeps the address of the talking monitor.
#pragma once

#include <stdint.h>

// IPv4 address in network byte order; 0 when no monitor talks.
void SetTalkingMonitor(uint32_t address);
uint32_t GetTalkingMonitor();
void ClearTalkingMonitor();

// Sends the detection zone to the bound monitors.
void SendSetZoneEventFeedback();
