// The door station's radio operations for Wi-Fi provisioning: access-point
// scan with "iwlist", channel set and read, the raw 802.11 sniffer on
// "wlan0" and the interface addresses; and the readers of their outside
// text and frames, kept apart so tests and fuzzing reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvi_iot_sdk/wifi/wf_radio.h"

constexpr int kScanMax = 20;
// The access point's address, as StartWifiAP sets it.
constexpr const char* kApAddress = "192.168.1.1";

// Hands the radio operations to the cloud link.
void Orvi_RegisterWifiRadio();
// "iwlist wlan0 scan" output into at most max entries; the count. An SSID is
// the text between its quotes, blanks included.
int Orvi_ParseScan(const std::string& text, ApInfo* table, int max);
// The offset of the 802.11 frame behind a radiotap header in a captured
// packet of len bytes; -1 when the version is not 0, the header length is
// below 8 or the header leaves no frame.
int Orvi_RadiotapFrameOffset(const uint8_t* packet, size_t len);
// "ifconfig <if>" output into ip, mask and gateway (broadcast) fields; 0, or
// -1 when it has no IPv4 address (the record is left untouched).
int Orvi_ParseIfconfig(const std::string& text, NwIp* ip);
// 1 while the sniffer thread runs.
int Orvi_SnifferRunning();
// Set when the sniffer was switched off; a station connect clears it.
int Orvi_TakeSnifferDisabled();
