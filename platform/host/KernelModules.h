// Kernel modules of the simulated board: the shell runner notes every insmod
// and rmmod it answers with success, so the simulated drivers (the image
// sensor) know whether their module is loaded.
#pragma once

#include <string>

// Called by the shell runner for each answered command line.
void HostNoteModuleCommand(const std::string& command, int status);
// Whether a module file "<name>.ko" is loaded.
bool HostModuleLoaded(const std::string& name);
