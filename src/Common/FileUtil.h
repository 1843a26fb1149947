// Whole-file reads and safe whole-file rewrites of device files. Settings are
// rewritten by writing a temporary file beside the target, syncing it and
// renaming it over the target, so a crash leaves either the old or the new
// file, never half of one. Paths are device paths (mapped with Plat_Path).
#pragma once

#include <stddef.h>

#include <string>

// Replaces the file with exactly len bytes of data; creates missing parent
// folders. 0, or -1 (logged) when nothing was replaced. The temporary file is
// "<path>.doorpanel-tmp.XXXXXX" (WriteTemp.h); a crash may leave one behind.
int WriteFileAtomic(const char* path, const void* data, size_t len);
int WriteFileAtomic(const char* path, const std::string& text);

// Removes the temporaries that interrupted rewrites of the file left beside
// it: regular files named "<name>.doorpanel-tmp.XXXXXX" as WriteFileAtomic
// makes them, and, when old_suffix is given, the one file "<name><old_suffix>"
// (the fixed name an earlier writer of that file used). One log line each;
// the number removed. Other files beside it are never touched, whatever
// they are named.
int RemoveWriteLeftovers(const char* path, const char* old_suffix = nullptr);
// The same for a folder that holds only our own one-value files: every
// "<name>.doorpanel-tmp.XXXXXX", and "<name><old_suffix>" where the name has no
// dot of its own.
int RemoveFolderWriteLeftovers(const char* folder, const char* old_suffix = nullptr);

// Reads at most max_bytes of the file into text. 0, or -1 when it cannot be opened.
int ReadFileLimited(const char* path, size_t max_bytes, std::string* text);

// Removes a device folder with everything in it (symbolic links are removed,
// never followed), or a single file. 0, or -1 when something stayed.
int RemoveDeviceTree(const char* path);

// 1 when the device file exists, else 0.
int DeviceFileExists(const char* path);
