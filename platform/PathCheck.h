// The ".." rule of the device path mapping, shared by the board and the host.
// Reached by the platform's path seams only; device code calls Plat_Path.
#pragma once

// True when a component of the path is "..".
bool PlatPathClimbs(const char* path);

// PlatPathClimbs, with one line on standard error when it is true.
bool PlatPathRefused(const char* path);
