// Task scheduler that waits on its channels with epoll (the one the server uses).
#pragma once

#include <mutex>
#include <unordered_map>

#include "rtsp/TaskScheduler.h"

namespace rtsp {

class EpollTaskScheduler : public TaskScheduler {
 public:
  explicit EpollTaskScheduler(int id = 0);
  ~EpollTaskScheduler() override;

  // A mask of 0 removes a registered channel; a new channel with a mask is
  // added; otherwise the mask is modified. Any thread.
  void UpdateChannel(ChannelPtr channel) override;
  void RemoveChannel(ChannelPtr channel) override;
  bool WaitForEvents(int timeout_ms) override;

 private:
  static constexpr int kMaxEvents = 512;

  // The kernel's event data carries the descriptor and the serial of its
  // registration, never a pointer, so a stale event cannot reach a freed or a
  // newer channel on a reused descriptor.
  struct Registration {
    ChannelPtr channel;
    uint32_t serial;
  };

  int epoll_fd_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, Registration> channels_;
  uint32_t next_serial_ = 1;
};

}  // namespace rtsp
