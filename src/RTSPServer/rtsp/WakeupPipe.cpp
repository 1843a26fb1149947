// The self-pipe that wakes a scheduler blocked in its descriptor wait.
#include "rtsp/WakeupPipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace rtsp {

WakeupPipe::WakeupPipe() {
  if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) < 0) {
    fds_[0] = -1;
    fds_[1] = -1;
  }
}

WakeupPipe::~WakeupPipe() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

void WakeupPipe::Write() {
  if (fds_[1] < 0) return;
  char byte = 1;
  ssize_t written = write(fds_[1], &byte, 1);
  (void)written;
}

void WakeupPipe::Drain() {
  if (fds_[0] < 0) return;
  char chunk[10];
  while (read(fds_[0], chunk, sizeof(chunk)) > 0) {
  }
}

}  // namespace rtsp
