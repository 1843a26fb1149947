// Kept-open GPIO value files.
#include "GpioValueFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace {
// Lines 0..255 are kept (the key table's GPIO numbers are bytes); others are
// opened for each read.
constexpr int kKeptLines = 256;

struct KeptFiles {
  std::mutex lock;
  int fd[kKeptLines];
  KeptFiles() {
    for (int& each : fd) each = -1;
  }
};
// Never destroyed: a line may still be read while the process exits.
KeptFiles& kept = *new KeptFiles();

int ReadOnce(const std::string& path, char* out, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, out, size);
  close(fd);
  return got < 0 ? -2 : static_cast<int>(got);
}
}  // namespace

int GpioReadValueFile(const GpioValueFiles& files, int gpio, char* out, size_t size) {
  if (gpio < 0 || gpio >= kKeptLines) return ReadOnce(files.path(gpio), out, size);
  std::lock_guard<std::mutex> guard(kept.lock);
  int* fd = &kept.fd[gpio];
  if (*fd >= 0 && files.stale != nullptr && files.stale(*fd)) {
    close(*fd);
    *fd = -1;
  }
  if (*fd < 0) {
    *fd = open(files.path(gpio).c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) return -1;
  }
  ssize_t got = pread(*fd, out, size, 0);
  if (got < 0) {
    close(*fd);
    *fd = -1;
    return -2;
  }
  return static_cast<int>(got);
}

void GpioForgetValueFiles() {
  std::lock_guard<std::mutex> guard(kept.lock);
  for (int& fd : kept.fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}
