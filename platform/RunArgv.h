// Runs a program from its argument vector and collects its standard output,
// the same on the board and the host. Reached by the platform's shell runners
// only; device code goes through platform/Shell.h.
#pragma once

#include <string>
#include <vector>

// argv[0] is looked up on PATH; output (may be null) receives the whole
// standard output. Returns the exit status, 127 when the program could not be
// started, -1 when it could not be forked or did not exit normally.
int PlatRunArgv(const std::vector<std::string>& argv, std::string* output);
