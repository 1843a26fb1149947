// Cases that mount a file system (a small, full one standing in for a full
// flash or SD card) run in a copy of the test program started in a mount
// namespace of its own: nothing is ever mounted where the machine sees it,
// and the mounts end with that copy. Mounting needs root (CI runs as root).
//
// In such a case: `if (!InPrivateMounts()) return;` first. It is true in the
// copy, which then runs the case; in the first process it runs the copy for
// this one case and makes the copy's result the case's.
#pragma once

#include <string>

bool InPrivateMounts();

// A tmpfs of `kilobytes` (whole pages, and as many files) mounted on a host
// folder (made when missing) for the life of the object; only in the copy (a test failure
// otherwise). Declare it after the test root, so that it is unmounted before
// the root is removed.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& host_folder, unsigned kilobytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};
// Fills the file system of a host folder to its last byte with
// "<host_folder>/filler", and with files_too to its last file with empty
// "filler.<n>": afterwards every write (and every new file) there fails with
// ENOSPC. 0, or -1 with a test failure.
int FillFileSystem(const std::string& host_folder, bool files_too = true);
