// Network set-up and supervision: interface choice, addresses, link state.
#pragma once

#include <netinet/in.h>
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

// Settings commands of the monitors (not built yet below).
// (Re)configures the active interface from its stored settings. 0 or -1.
int LanNetworkCfg();
// Merges {"IP", "Netmask", "Gateway", "DNS", "DNS1", "DHCP"} into the settings
// file of the active interface; they take effect at the next LanNetworkCfg. 0 or -1.
int SaveNetInfo(const char* json);
// 1 when the active interface takes its address by DHCP.
int IsDhcpEnabled();
// Monitor command 70: answers command 71 to the requester with the network
// settings as JSON. 0, or -1 when nothing was sent.
int HandleGetNetInfoEvent(const struct sockaddr_in* requester);
// Monitor command 81: the TFTP file drop, started once per boot. 0.
int StartTftpServer();
// Wi-Fi credentials of the network record: -1 for an empty SSID, else 0.
int SaveWifiInfo(const char* ssid, const char* password);
// The stored SSID and password ("" when none). 0.
int GetWifiInfo(char* ssid, size_t ssid_size, char* password, size_t password_size);
