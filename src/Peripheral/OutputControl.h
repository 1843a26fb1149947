// Relay outputs and door openers: the lock, gate and ring-bell relays with
// their pulses (timers 2 "Unlock", 3 "Gate" and 4 "DingDong" switch them off),
// and the exit button's door opening. Every opener of the system (keys,
// monitors, SIP, web, cloud) drives the relays only through these calls.
#pragma once

#include <stdint.h>

// Largest pulse lengths the web and monitor settings can ask for. Longer
// requests are cut to these, so a relay is always switched off again.
constexpr uint32_t kMaxUnlockMs = 255000;  // monitor lock time: one byte of seconds
constexpr uint32_t kMaxGateTenths = 255;   // monitor gate time: one byte of tenths
constexpr uint32_t kMaxRingBellMs = 7000;  // web ring-bell table

// Writes value to every output row of that role.
void Per_SetLockOutput(int value);
void Per_SetGateOutput(int value);
// The ring bell never drives a pin that the enabled gate also uses: ringing
// must not open the gate.
void Per_SetRingBellOutput(int value);

// Opens the lock for ms: 1 when opened, 0 when a lock pulse already runs.
int UnlockHandle(uint32_t ms);
// Opens the gate for gate_time tenths of a second (a running pulse restarts):
// 1 when opened, 0 when the board has no gate relay.
int GateUnlockHandle(uint32_t gate_time);
// Pulses the ring-bell relay for ms (nothing for 0 or without a ring bell).
void Per_RingBellHandle(uint32_t ms);
// The exit button: opens the gate when it is enabled and selected, else the lock.
void ExitButtonUnlock();
// Tests: no pin remembered as switched on, as at process start.
void OutputControlResetForTest();
