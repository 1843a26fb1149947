// PLC modems of the first family, driven through the outside tools in
// "/customer/PLCTools": detection and the modem's own MAC address.
#pragma once

constexpr const char* kPlcToolFolder = "/customer/PLCTools";

// Non-zero when exactly one first-family modem answered and it is usable; a
// modem whose MAC differs from "/DeviceInfo/PLCMac.conf" gets that one (or a
// fresh random one when the file holds none).
int QualcommCheckPlc();
// Writes new_mac into the parameter block of the modem at modem_mac. 0, or -1
// for a refused MAC or a failed tool.
int SetQualcommPlcMac(const char* new_mac, const char* modem_mac);
