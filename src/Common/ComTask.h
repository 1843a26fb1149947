// Monitor-protocol transport and commands (UDP 13554 unicast, 13555 broadcast).
#pragma once

// Starts the two listener threads.
int ComTaskInit();
// Command 51: asks the monitors for the time.
int SendTimeSyncRequest();
// Broadcast of the bind information (heartbeat); non-zero when it failed.
int BroadcastBindInfo();
int GetHeartBeatCount();
// Broadcast of the device information; 0 when sent.
int BroadcastDeviceInfo();
// The call command to a ring's device list, and its broadcast to the bound monitors.
int SendCallToDeviceList(int ring);
int BroadcastCallCommand(int ring);
// Sends one monitor command with a JSON body to a monitor's address. 0 or -1.
int SendMonitorCommand(const char* ip, int command, const char* json);
