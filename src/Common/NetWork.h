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

// Needed by the web and maintenance commands (not built yet below).
// (Re)configures the active interface from its stored settings. 0 or -1.
int LanNetworkCfg();
// Stores "IP", "Netmask", "Gateway", "DNS", "DNS1" and "DHCP" ("true"/"false")
// of a JSON text in the settings file of the active interface; they take
// effect at the next LanNetworkCfg. 0 or -1.
int SaveNetInfo(const char* json);
// 1 when the active interface takes its address by DHCP.
int IsDhcpEnabled();
// Configured network type: 2 Wi-Fi client, 3 access point, anything else wired.
int GetNetworkType();
// The Wi-Fi connection thread (started detached).
void* ConnectWifiThread(void* arg);
