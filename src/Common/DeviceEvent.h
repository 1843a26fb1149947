// Device events from monitors; keeps the address of the talking monitor and
// the ring whose call button was pressed.
#pragma once

#include <stdint.h>

// IPv4 address in network byte order; 0 when no monitor talks.
void SetTalkingMonitor(uint32_t address);
uint32_t GetTalkingMonitor();
void ClearTalkingMonitor();

// The call ring: the ring of the last call-button press.
void SetCallRing(int ring);
int GetCallRing();
// The current ring: the ring whose monitor took the call up; -1 when none.
void SetCurrentRing(int ring);
int GetCurrentRing();

// Sends the detection zone to the monitors of every bind entry (command 97).
void SendSetZoneEventFeedback();
// A read QR code to the ring's bound monitors (command 116), then a 100 ms pause.
void SendQRCodeToMonitor(int ring, const char* text);
