// PLC modem on eth0: network start-up and every Ethernet-port restart find
// out which of the two modem families answers and give the modem a MAC
// address of its own (remembered in "/DeviceInfo/PLCMac.conf").
#pragma once

constexpr const char* kPlcMacFile = "/DeviceInfo/PLCMac.conf";
constexpr const char* kPlcInterface = "eth0";

// Logs "QualcommIsConnect(%d)  UnicomIsConnect(%d)"; a second-family modem
// alone gets its configuration checked. 0.
int PlcModuleInit();
