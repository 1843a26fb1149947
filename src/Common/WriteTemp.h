// The temporary files of whole-file rewrites. A rewrite writes the new text
// into "<target>.doorpanel-tmp.XXXXXX" beside its target (the X six letters or
// digits that mkstemp picks) and renames it over the target; a crash or a
// power cut in between leaves that file behind. The form names our writers,
// so the start-up clean-up removes only what they left and never a
// technician's "<file>.backup" or another program's "<file>.abc123". The
// device code and the cloud SDK's key-value store both make them here.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

// Creates the temporary file for the target path (as the file system sees
// it): the open descriptor (close-on-exec, mode 0600) and its path in *temp.
// -1 with errno set when it cannot be created.
int CreateWriteTemp(const std::string& target, std::string* temp);

// 1 when `name` (a file name without folder) is a temporary made for a file
// named `target_name`, else 0.
int IsWriteTempOf(const char* name, const char* target_name);

// 1 when `name` is a temporary made for any file ("<name>.doorpanel-tmp.XXXXXX"
// with a non-empty name), else 0.
int IsWriteTemp(const char* name);

// Replaces the file at target (as the file system sees it) with exactly len
// bytes: written into its temporary, synced, renamed over it and the folder
// synced, so a write the file system refuses or a crash at any point leaves
// the old file or the new one whole, never an empty or half-written one.
// 0, or a negative errno with the target untouched and no temporary left.
int ReplaceFileWhole(const std::string& target, const void* data, size_t len, mode_t mode);
