// PLC modems of the second family, managed with HomePlug AV management
// messages: detection, the modem's own MAC address, its role and the integrity
// of its configuration file "/rufa.conf", which carries the network
// membership key (a setting here, see PlcSettingStep).
#pragma once

#include <stdint.h>

// The modem's local management address, and the second family's other
// factory address; neither is ever given to a modem.
constexpr const char* kUnicomModemAddress = "00:b0:52:00:00:01";
constexpr const char* kUnicomModemAddress2 = "00:13:D7:00:00:01";
constexpr const char* kRufaBackupFile = "/customer/conf/rufa_bak.conf";
constexpr const char* kPlcNetworkKeyFile = "/DeviceInfo/PlcNetworkKey.conf";

enum UnicomRole { kUnicomRoleSta = 0, kUnicomRoleCco = 1, kUnicomRoleAuto = 2 };

// 1 when a second-family modem answered, else 0. An unconfigured modem gets
// the automatic role and a MAC of its own, then the board restarts (reasons
// 143, 253 or 243) - only once the modem has confirmed the change.
int UnicomCheckPlc();
// Checks the modem's "/rufa.conf" (not for a modem the device configured
// already) and rewrites it from "/customer/conf/rufa_bak.conf" when it is
// broken; strict also requires the network membership key. 0, or -1 when the
// modem did not answer.
int UnicomIntegrityCheck(int strict);
// Sets "cp"."force_role" of the modem's "/rufa_update.conf" and restarts (143)
// when the modem took it. 0 when nothing needed changing, -1 otherwise.
int UnicomSetRole(int role);
// Up to 3 tries: a random MAC, stored in "/DeviceInfo/PLCMac.conf", set with
// the product command. 0 when the modem confirmed one, else -1.
int UnicomPLCSetMac(const char* modem_mac);
int UnicomSetMacUseProductCommand(const char* new_mac, const char* modem_mac);
// Sends the default configuration to the modem as "/rufa.conf" and resets it. 0 or -1.
int ReWriteRufaConf(const char* modem_mac);

// The second-family present flag.
int IsUnicomPlc();
void SetUnicomPlcPresent(int present);

// Network membership key of "/rufa.conf": four 32-bit numbers. The setting
// file holds "NMK=<n>,<n>,<n>,<n>" (decimal); without it the default key is used.
struct PlcNetworkKey {
  uint32_t words[4];
};
PlcNetworkKey GetPlcNetworkKey();
// The PLC step of the start-up settings load: reads the key setting. 0, or -1
// when the file holds a refused key (the default stays).
int PlcSettingStep();
// Rewrites the modem's configuration when it is damaged (strict: also when it
// lacks the network key); 0.
int UnicomIntegrityCheck(int strict);
