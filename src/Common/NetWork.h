// Network set-up and supervision: interface choice, addresses, link state.
#pragma once

#include <stddef.h>

int NetworkInit();
const char* GetNetInterface();
// The interface's IPv4 address as text; 0, or -1 when it has none.
int GetIPAddr(char* output, size_t size);
int IsNetworkReady();
// The Ethernet MAC text kept in "/DeviceInfo/CustomerMac.conf" (preferred) or
// "/DeviceInfo/mac.conf"; 0, or -1 when neither holds one.
int GetDeviceMacText(char* output, size_t size);
// Factory network settings for the active interface.
int RestoreNetworkDefault();
// 1 while the wired interface eth0 is in use, 0 on Wi-Fi.
int GetNetworkMode();
void NetWarningTimerEvent();
// Restarts the 120 s port-silence count (a call-button press acknowledges the
// network warning).
void ResetPortActivityTime();
