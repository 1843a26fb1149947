// What wakes a scheduler blocked in its descriptor wait: an eventfd, so that
// any number of wake-ups is cleared by one read.
#pragma once

namespace rtsp {

class WakeupPipe {
 public:
  WakeupPipe();  // non-blocking, close-on-exec; IsOpen() tells whether it worked
  ~WakeupPipe();
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int ReadFd() const { return fd_; }
  // Makes the descriptor readable; a counter at its limit is readable
  // already, so a failed write is harmless.
  void Write();
  // Makes it unreadable again, in one read.
  void Drain();

 private:
  int fd_ = -1;
};

}  // namespace rtsp
