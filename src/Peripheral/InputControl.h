// Keys, call buttons and inputs: the keyboard thread polls every key of the
// board's key table every 10 ms, debounces each input by counting consecutive
// polls, and dispatches call-button presses to the common ring handler, which
// rings the bound monitors, dials SIP, cancels a ring or call, or refuses.
// Also the exit button, the reset button, the tamper switch and the door sensor.
#pragma once

// Start-up: numbers the key rows and starts KeyBoardThread (with a key table).
int StartKeyBoardThread();
// One poll of KeyBoardThread without its sleep: read every key, dispatch each row.
void KeyBoardPollOnce();

// A press of call button (0-3).
int RingByButton(int button);
// A ring by room number (no caller on this board).
int RingByRoomNo(unsigned room);
// button, SIP talk slot or -1, whether the button has SIP accounts. Returns
// whether ring timer 11 runs afterwards, or -1 when the press was refused or
// ended a ring or call.
int CommonRingHandler(int button, int slot, int has_sip);

// Per-row handlers (the keyboard thread calls them each poll).
struct KeyInfo;
void CallButtonHandle(KeyInfo* key);
void ExitButtonHandle(KeyInfo* key);
void ResetButtonHandle(KeyInfo* key);
void AntiAlarmButtonHandle(KeyInfo* key);
void DoorSensorHandle(KeyInfo* key);

// Tamper state: 0 not yet installed, 1 armed, 2 alarm.
int GetTamperState();
// Tests: the tamper switch not installed, as at process start.
void InputControlResetForTest();
// The factory reset of the reset button; ends in a reboot (reason 283).
void ResetButtonFactoryRestore();
