// The one shell runner. The device code never calls system() or popen() itself.
// On the board these run the command; on the host a command is never executed:
// it is appended to the journal "sim/shell.log" and answered from a table that
// tests fill (see HostControl.h), default exit status 0 and no output. A
// harness may let a few address commands on "eth0" run for real inside a
// network namespace (opt-in, platform/host/RealNetCommands.h).
#pragma once

#include <string>
#include <vector>

// Runs a command line; returns its exit status (0..255), or -1 when it could not run.
int Plat_System(const char* command);

// Runs a command line and collects its standard output; returns the exit status.
int Plat_Popen(const char* command, std::string* output);

// Runs a program with an argument vector (no shell involved); output may be null.
int Plat_Exec(const std::vector<std::string>& argv, std::string* output);
