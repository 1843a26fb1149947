// MAC address texts: the one check that every MAC file, setting and modem MAC
// passes before it reaches a command or a modem, and fresh locally assigned
// addresses for the Ethernet, Wi-Fi and PLC interfaces.
#pragma once

#include <stddef.h>

constexpr size_t kMacTextLength = 17;  // "xx:xx:xx:xx:xx:xx"

// 0 for 17 characters of hexadecimal pairs separated by ':' other than the
// all-zero address; 9 for "00:00:00:00:00:00"; -1 for anything else.
int IsValidMacText(const char* text);
// A random locally assigned unicast address (first byte: bit 0 clear, bit 1
// set) from the system's CSPRNG as "%02X:%02X:%02X:%02X:%02X:%02X". 0 or -1.
int MakeRandomMacText(char* output, size_t size);
// 1 when both are the same 17-character MAC text ignoring case, else 0.
int MacTextEquals(const char* a, const char* b);
