// Device path root. Every absolute device path ("/DeviceInfo/...", "/customer/...",
// "/mnt/sdcard/...", "/tmp/...", "/dev/...", "/sys/...", "/proc/mounts") goes through
// Plat_Path before it reaches the file system. On the board the root is empty; on
// the host it is DOORPANEL_ROOT, so a simulated device lives in one folder.
#pragma once

#include <sys/types.h>

#include <string>

// The mapped form of an absolute device path; relative paths are returned unchanged.
// A path with a ".." component is refused with a log line: the result is "",
// which every file call fails on.
std::string Plat_Path(const char* path);
std::string Plat_Path(const std::string& path);

// The root folder ("" on the board).
const std::string& Plat_Root();

// Path of a simulation journal or input under "<root>/sim/" (host only; the
// folder is created on first use).
std::string Plat_SimPath(const char* name);

// System V IPC key of a device queue: ftok("/dev", id) on the mapped path, so
// parallel simulated devices never share a queue.
key_t Plat_Ftok(int id);

// Creates every missing folder of a mapped path's parent (like "mkdir -p").
int Plat_MakeParentDirs(const std::string& mapped_path);
