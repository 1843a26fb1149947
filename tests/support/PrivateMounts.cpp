// Runs a case in a private mount namespace (a copy of this program under
// "unshare -m") and makes small full file systems there.
#include "PrivateMounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CaseCopy.h"

namespace {
// The same mark is handed to IsCaseCopy and RunCaseInCopy, so InPrivateMounts and SmallFileSystem
// agree on whether this process is the private copy.
constexpr const char* kCopyMark = "DOORPANEL_PRIVATE_MOUNTS";

// Writes chunk-sized blocks until a write fails. A short write just goes round again, and EINTR is
// retried. The result is 0 only when the failure is ENOSPC; any other error, or a write of zero
// bytes, gives -1.
int WriteAll(int fd, size_t chunk) {
  std::vector<char> block(chunk, 'f');
  for (;;) {
    ssize_t wrote = write(fd, block.data(), block.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 && errno == ENOSPC ? 0 : -1;
  }
}
}  // namespace

// In the copy it is true at once. In the first process it runs the case in a copy and returns
// false, so the caller's case body is skipped there.
bool InPrivateMounts() {
  if (test_support::IsCaseCopy(kCopyMark)) return true;
  if (geteuid() != 0) {
    ADD_FAILURE() << "mounting a file system needs root (CI runs as root)";
    return false;
  }
  // Private propagation keeps the copy's mounts from reaching the machine's namespace.
  EXPECT_EQ(test_support::RunCaseInCopy(kCopyMark, {"unshare", "-m", "--propagation", "private"}), 0)
      << "the case failed in its private mount namespace (its output is above)";
  return false;
}

SmallFileSystem::SmallFileSystem(const std::string& host_folder, unsigned kilobytes) : folder_(host_folder) {
  if (!test_support::IsCaseCopy(kCopyMark)) {
    ADD_FAILURE() << "mount only in the private copy (InPrivateMounts)";
    return;
  }
  // For example, 64 kilobytes gives "size=64k,nr_inodes=64,mode=0755", so the file count is capped
  // as tightly as the space.
  std::string options = "size=" + std::to_string(kilobytes) + "k,nr_inodes=" + std::to_string(kilobytes) + ",mode=0755";
  // An existing folder is accepted. The errno reported comes from whichever of mkdir or mount
  // failed.
  if ((mkdir(host_folder.c_str(), 0755) != 0 && errno != EEXIST) ||
      mount("doorpanel-test", host_folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "cannot mount a tmpfs on " << host_folder << ": " << strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // A detached unmount goes through even while files there are still open.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

int FillFileSystem(const std::string& host_folder, bool files_too) {
  std::string filler = host_folder + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Whole pages first, then single bytes for what is left.
  bool full = fd >= 0 && WriteAll(fd, 4096) == 0 && WriteAll(fd, 1) == 0;
  if (fd >= 0) close(fd);
  // O_EXCL makes each name new. Only ENOSPC counts as full; an existing "filler.<n>" (EEXIST) or
  // any other error fails the fill.
  for (int n = 0; full && files_too; ++n) {
    int made = open((filler + "." + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made >= 0) {
      close(made);
      continue;
    }
    if (errno != ENOSPC) full = false;
    break;
  }
  if (!full) {
    ADD_FAILURE() << "cannot fill the file system of " << host_folder << ": " << strerror(errno);
    return -1;
  }
  return 0;
}
