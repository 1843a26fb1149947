// Network set-up and supervision: at start-up the choice between the wired
// interface and Wi-Fi, the MAC address, the PLC modem, the address (static,
// DHCP or a self-chosen fallback), then NetStatusDetThread, which once a second
// watches the cable, the port's receive traffic, Wi-Fi and address conflicts.
// Also the interface name and address that the monitor protocol, SIP and RTSP
// bind to, and the network-settings files of the monitor and web commands.
//
// Every address, netmask, gateway and DNS text is checked (IsValidIPv4Text)
// before a command or a file carries it; commands run with argument vectors.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

constexpr const char* kNetConfigFile = "/DeviceInfo/Network.conf";  // eth0
constexpr const char* kWlanConfigFile = "/DeviceInfo/Wlan.conf";    // wlan0
// The wired interface's MAC: the customer's, else the one made for it.
constexpr const char* kCustomerMacFile = "/DeviceInfo/CustomerMac.conf";
constexpr const char* kEthMacFile = "/DeviceInfo/mac.conf";
constexpr const char* kFallbackAddressFile = "/DeviceInfo/ip.conf";
constexpr const char* kEtherNameFile = "/tmp/Ether";
constexpr const char* kResolvConfFile = "/etc/resolv.conf";

// Configured network type of the mode record.
enum NetworkType { kNetTypeWired = 0, kNetTypeWifiClient = 2, kNetTypeAccessPoint = 3 };
// Wi-Fi states of the mode record.
enum WifiState { kWifiStateScanning = 4, kWifiStateConnected = 6 };

// The settings of the active interface as loaded (texts of at most 31 characters).
struct NetworkSettings {
  uint8_t dhcp;  // 1 on
  char ip[32];
  char netmask[32];
  char gateway[32];
  char dns[32];
  char dns1[32];
};

// Start-up (once): MAC, medium, Wi-Fi driver, PLC modem, address, "/tmp/Ether",
// the web document, then NetStatusDetThread. 0.
int NetworkInit();
// Ends the supervision thread that NetworkInit started and waits for it
// (a pass under way is finished first).
void NetworkStopSupervision();
// Tests: the network and mode records as at process start (supervision
// stopped, the TFTP drop not started).
void NetworkResetForTest();

// The network mutex (recursive): the status thread holds it for each pass,
// the Wi-Fi connection and the settings commands take it too.
void NetworkLock();
void NetworkUnlock();

// "eth0" or "wlan0".
const char* GetNetInterface();
// IPv4 address of an interface as dotted text (output of at least 16 bytes);
// 0, or -1 with the output unchanged. The two-argument form reads the active interface.
int GetIPAddr(const char* ifname, char* output, size_t size);
int GetIPAddr(char* output, size_t size);
int GetLocalNetMask(const char* ifname, char* output, size_t size);
// The first "default" route's gateway of "ip route"; 0, or -1 without one.
int GetDefaultGateway(char* output, size_t size);
// 1 once the first configuration was made.
int IsNetworkReady();
// 1 while the wired interface eth0 is in use, 0 on Wi-Fi.
int GetNetworkMode();
int IsDhcpEnabled();
// The loaded settings of the active interface.
NetworkSettings GetNetworkSettings();

// The Ethernet MAC text kept in "/DeviceInfo/CustomerMac.conf" (preferred) or
// "/DeviceInfo/mac.conf"; 0, or -1 when neither holds one.
int GetDeviceMacText(char* output, size_t size);

// (Re)configures the active interface from its settings file: static
// addresses, or DHCP with the self-chosen fallback. 0, or -1 when the settings
// were refused or the network is not set up yet.
int LanNetworkCfg();
// Reads the settings file of the active interface into the record; values
// missing from the file come from the interface. 0, or -1 when a value of the
// file was refused (it is not used, and LanNetworkCfg leaves the static
// configuration alone).
int LoadNetConfig();
// Monitor and web commands: {"IP", "Netmask", "Gateway", "DNS", "DNS1", "DHCP"}
// merged into the stored settings and written to the active interface's file.
// 0, or -1 for a text that is no JSON object or holds a refused value.
int SaveNetInfo(const char* json);
// Writes the record's six keys to the active interface's settings file.
int WriteNetConfigFile();
// Removes both settings files, reloads (DHCP on) and reconfigures. 0 or -1.
int RestoreNetworkDefault();
// "/etc/resolv.conf": "nameserver %s\n" for each valid address. 0 or -1.
int WriteResolvConf(const char* dns, const char* dns1);
// The first two nameserver addresses ("" when absent). 0, or -1 without the file.
int ReadResolvConf(char* dns, size_t dns_size, char* dns1, size_t dns1_size);
// 1 for a dotted-decimal IPv4 text of four parts (no blanks, signs or other
// characters), else 0.
int IsValidIPv4Text(const char* text);

// Fallback addresses after a DHCP failure.
int SetIPAddr();
int GenerateFloorStaticIP();
// 0 when no other host answers for the address, -1 when it is taken (or no address).
int IsIpConflict(const char* address);

// Ethernet port supervision.
int RestartEthernetPort();
// 1 receive traffic since the last call, 2 quiet (under 2 minutes), 0 quiet
// for over 2 minutes or unreadable.
int CheckPortDataActivity();
// Timer 30 "NetWarning": the front LEDs blink 1 s on / 1 s off.
void NetWarningBlink();
// Configured network type: kNetTypeWired, kNetTypeWifiClient or kNetTypeAccessPoint.
int GetNetworkType();
// The cloud link's Wi-Fi hooks: the station connection status (the mode
// record's Wi-Fi state: 0 before the first refresh, kWifiStateScanning,
// kWifiStateConnected), the remembered Wi-Fi channel (0 none), and the
// access point's stop, after which the configured type is the Wi-Fi client.
int GetWifiStationStatus();
void SetWifiChannel(int channel);
int GetWifiChannel();
void NetworkAccessPointStopped();

// A call-button press while the warning blinks: the 2-minute silence count
// starts again, timer 30 stops and the front LEDs go off.
void NetWarningAcknowledge();

// Monitor command 70: answers command 71 to the requester with the network
// settings as JSON. 0, or -1 when nothing was sent.
int HandleGetNetInfoEvent(const struct sockaddr_in* requester);
// Monitor command 81: the TFTP file drop, started once per boot. 0.
int StartTftpServer();
// Tests: the TFTP drop not started yet, as after boot.
void TftpServerResetForTest();

// One pass of NetStatusDetThread's work (the thread runs it once a second).
void NetStatusDetPass();

// Tests: the waits of the network set-up (not the status thread's pace) and the
// random bytes of the fallback addresses. Null restores the real ones.
void SetNetworkSleepHook(void (*hook)(long ms));
void SetNetworkRandomByteHook(int (*hook)());
// Tests that give the process an "eth0" themselves: network-ready as after NetworkInit.
void SetNetworkReadyForTest(int ready);
