// Runs an outside program (ffprobe, ffmpeg, faad, ...) for a test and takes
// what it prints.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] (looked up in PATH) with argv; returns its standard output, or
// its standard error with errors = true. *status gets waitpid's status.
std::string RunProgram(const std::vector<std::string>& argv, int* status, bool errors = false);
// Whether a program can be found in PATH.
bool HaveProgram(const std::string& name);
