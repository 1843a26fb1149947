// The self-pipe that wakes a scheduler blocked in its descriptor wait.
#pragma once

namespace rtsp {

class WakeupPipe {
 public:
  WakeupPipe();  // non-blocking, close-on-exec; IsOpen() tells whether it worked
  ~WakeupPipe();
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  bool IsOpen() const { return fds_[0] >= 0; }
  int ReadFd() const { return fds_[0]; }
  // One byte; a full pipe is already readable, so a failed write is harmless.
  void Write();
  // Empties the pipe; the byte values carry no meaning.
  void Drain();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace rtsp
