// The eventfd that wakes a scheduler blocked in its descriptor wait.
#include "rtsp/WakeupPipe.h"

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace rtsp {

WakeupPipe::WakeupPipe() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupPipe::~WakeupPipe() {
  if (fd_ >= 0) close(fd_);
}

void WakeupPipe::Write() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t written = write(fd_, &one, sizeof(one));
  (void)written;
}

void WakeupPipe::Drain() {
  if (fd_ < 0) return;
  uint64_t count;
  ssize_t got = read(fd_, &count, sizeof(count));
  (void)got;
}

}  // namespace rtsp
