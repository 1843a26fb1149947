// Device events from monitors: the monitor commands that change the door
// station's view and call state or its panel settings (live video open and
// close, panel options, detection zone, doorbell feedback, password event,
// QR-code exchange), and the call state they share: the talking monitor, the
// call ring and the current ring. Handlers run on the monitor listeners.
#pragma once

#include <stdint.h>

constexpr int kNoRing = 255;

// IPv4 address in network byte order; 0 when no monitor talks.
void SetTalkingMonitor(uint32_t address);
uint32_t GetTalkingMonitor();
void ClearTalkingMonitor();
// Clears the talking monitor only while it is that address (a monitor gone
// offline); 1 when cleared.
int ClearTalkingMonitorIf(uint32_t address);

// The call ring: the ring of the last call-button press.
void SetCallRing(int ring);
int GetCallRing();
// The current ring: the ring whose monitor took the call up (255 none).
void SetCurrentRing(int ring);
int GetCurrentRing();

// Command 19 after a valid evidence: the monitor at address views the ring.
void HandleOpenVideoEvent(int ring, uint32_t address);
// Command 20: the monitor stops viewing; the last viewer closes the video.
void HandleCloseVideoEvent(int ring, uint32_t address);

// Command 92: {"BindEvidence", "DoorGateSel", "QRAvailable"} (decimal texts).
void HandleSetPanelConfigEvent(const char* json, uint32_t address);
// Command 96: {"BindEvidence", "ZoneEn", "x", "y", "width", "height"}.
void HandleSetZoneEvent(const char* json);
// Sends the detection zone to the monitors of every bind entry (command 97).
void SendSetZoneEventFeedback();
// Command 107: {"result"}: a busy tone while ringing when the monitor refused.
void HandleDoorBellFeedbackEvent(const char* json);
// Command 110: the answer byte of command 111 (0 refused, 1 accepted).
int HandlePasswordEvent(const char* json);
// Command 98 (reserved): does nothing.
void HandleCmd98Event(const char* json);

// A read QR code to the ring's bound monitors (command 116), then a 100 ms pause.
void SendQRCodeToMonitor(int ring, const char* text);
// Command 117: {"Result", "BindEvidence"}: one beep per second at most.
void HandleQRCodeResultEvent(const char* json);
