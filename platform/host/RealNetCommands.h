// Opt-in real address commands of the simulated board. With the environment
// variable DOORPANEL_REAL_ADDRESS_COMMANDS=1, and only while the process runs
// in a network namespace other than the machine's (the kernel's first one,
// and that of process 1), the
// shell runner really runs a short whitelist of address and route commands on
// "eth0" (they are still journalled); everything else stays journal-only.
//   ifconfig eth0 <ipv4> [netmask <ipv4>]
//   route del default
//   route add default gw <ipv4> [dev eth0]
//   route add -net 255.255.255.255/32 dev eth0
//   ip route                 (read only)
//   ip route flush <ipv4>/<bits>
//   ip route add <ipv4>/<bits> dev eth0 metric <n>
#pragma once

#include <string>
#include <vector>

// True when the command was run for real (status and output set).
bool HostRunRealNetCommand(const std::vector<std::string>& argv, std::string* output, int* status);
// Whether the argument vector is on the whitelist (tests).
bool HostIsRealNetCommand(const std::vector<std::string>& argv);
