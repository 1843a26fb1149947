// AT-command channel to a USB modem (vendor "1782", product "4d13"): finds the
// modem's serial node through sysfs, sends one command line and collects the
// answer. Nothing on this board calls it.
#pragma once

#include <stddef.h>

// The tty name of the modem's interface 2 (e.g. "ttyUSB2"); 0, or -1 when
// there is no modem, no interface 2 or no tty entry.
int UsbAtFindTty(char* output, size_t size);
// Sends command + "\r\n" and collects the answer: with a prefix, the text after
// it, else the whole text, cut at the first line end. 0 when an answer line
// was received before "OK" or the timeout, else -1.
int UsbAtCommand(const char* command, const char* prefix, int timeout_ms, char* answer, size_t size);
