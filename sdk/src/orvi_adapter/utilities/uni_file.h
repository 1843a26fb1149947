// Whole-file rewrites of the cloud SDK's own small files (host paths). The
// new content goes to a temporary file beside the target, named like every
// rewrite's temporary (Common/WriteTemp.h) so the start-up sweep knows it, is
// synced and renamed over the target: a write the file system refuses, or a
// crash at any point, leaves the old file or the new one whole, never an
// empty or half-written file that would be read as a bad value.
#pragma once

#include <cstddef>

// 0, or a negative errno (the target untouched).
int uni_file_replace(const char* path, const void* data, size_t len);
