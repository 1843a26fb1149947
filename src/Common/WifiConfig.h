// Wi-Fi client and access point: the USB module and its driver, the stored
// credentials ("/DeviceInfo/Wifi.conf"), the WPA client run by
// ConnectWifiThread, the provisioning access point and the state the network
// supervision reads once a second.
#pragma once

#include <string>

constexpr const char* kWifiConfFile = "/DeviceInfo/Wifi.conf";
// The Wi-Fi module's MAC: the customer's, else the one made for it.
constexpr const char* kWifiCustomerMacFile = "/DeviceInfo/wifi_CustomerMac.conf";
constexpr const char* kWifiMacFile = "/DeviceInfo/wifi_mac.conf";
constexpr const char* kWpaConfFile = "/tmp/wpa.conf";
constexpr const char* kWpaSupplicantProgram = "/customer/wpa_supplicant";
constexpr const char* kHostapdConfFile = "/etc/hostapd_none.conf";
constexpr const char* kUdhcpdConfFile = "/etc/udhcpd.conf";

// Module kinds.
enum WifiModuleKind { kWifiModuleNone = 0, kWifiModuleRtl8188f = 1, kWifiModuleSsv6x5x = 2, kWifiModuleBuiltIn = 3 };

// The kind of the first USB device that is no root hub ("lsusb"); logs "WIFI_MOD: %d".
int CheckWifiModule();
// The kind when "/customer/wpa_supplicant" exists, else 0 (no module).
int CheckWifiModulePresence();
// 1 when a module is fitted and the WPA client exists, else 0.
int IsWifiModulePresent();
// Loads the kind's driver (kind 3: only the wlan0 MAC is set).
void LoadWifiDriver(int kind);
// wlan0's MAC from "/DeviceInfo/wifi_CustomerMac.conf" or "/DeviceInfo/wifi_mac.conf".
int SetWifiMac();

// Credentials: SSID and password of at most 63 printable characters each.
// Save: -1 for an empty or refused SSID or password, nothing written; -1 too
// when the file cannot be written, the records keeping what is stored.
int SaveWifiInfo(const char* ssid, const char* password);
// The stored station SSID and password ("" when none). 0.
int GetWifiInfo(char* ssid, size_t ssid_size, char* password, size_t password_size);
int LoadWifiInfo();
int DeleteWifiInfo();

// The WPA client.
int StartConnectWifiThread();
// After the cable was lost: restarts with reason 882 when no SSID is stored.
int ConnectByWifi();
// 0 when no wpa_supplicant runs afterwards, -1 when it survives even SIGKILL.
int StopWpaSupplicant();
int StartWPA_supplicant(const char* ssid, const char* password);
// Network start-up on Wi-Fi: the stored network, or the slow blink asking for one.
void StartWifiFromSettings();

// The provisioning access point with the cloud-supplied SSID. 0 or -1.
int StartWifiAP();
// The status thread's once-a-second refresh of the Wi-Fi state.
void RefreshWifiState();

// File texts. The SSID goes into wpa_supplicant's file in hex form; a
// password that is no WPA passphrase (8 to 63 printable characters, or 64
// hexadecimal digits) gives open-network entries.
std::string BuildWpaSupplicantConf(const char* ssid, const char* password);
std::string BuildHostapdConf(const char* ssid);
std::string BuildUdhcpdConf();
