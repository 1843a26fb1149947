// Host-only controls of the simulated board, for tests and the simulation tools.
// Nothing of the device code includes this header.
#pragma once

#include <functional>
#include <string>

// Overrides DOORPANEL_ROOT (tests make a fresh root per case).
void Plat_SetRoot(const std::string& root);

// Shell answer table: the first entry whose glob pattern matches the whole
// command line answers it. When file is given, the output is written to that
// (device) path instead of being returned, as a program writing its log would.
// Entries can also come from "sim/shell.answers", one per line:
//   <pattern>\t<status>\t<output, \n escaped>[\t<file>]
void Plat_ShellAnswer(const std::string& pattern, int status, const std::string& output,
                      const std::string& file = "");
void Plat_ShellClearAnswers();

// The simulated kernel as after a boot: no module loaded.
void Plat_UnloadAllModules();

// Replaces the process exit of Plat_Reboot (the hook runs instead; Plat_Reboot returns).
void Plat_SetRebootHook(std::function<void()> hook);

// Makes transfers to an i2c chip fail as if it did not acknowledge: those whose
// first written byte (the register) is reg, or all of them for reg -1.
void Plat_I2cSetFault(int bus, int address, int reg, bool failing);

// The clock offset the host keeps in place of setting the machine's clock.
long long Plat_ClockOffsetUs();
