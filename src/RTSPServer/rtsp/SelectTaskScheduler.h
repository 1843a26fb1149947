// Task scheduler that waits on its channels with select(). Same interface as
// the epoll scheduler; descriptors must be below FD_SETSIZE.
#pragma once

#include <sys/select.h>

#include <map>
#include <mutex>

#include "rtsp/TaskScheduler.h"

namespace rtsp {

class SelectTaskScheduler : public TaskScheduler {
 public:
  explicit SelectTaskScheduler(int id = 0);
  ~SelectTaskScheduler() override;

  void UpdateChannel(ChannelPtr channel) override;
  void RemoveChannel(ChannelPtr channel) override;
  bool WaitForEvents(int timeout_ms) override;

 private:
  // With nothing to wait for, a round sleeps this long.
  static constexpr int kIdleWaitMs = 10;

  void RebuildSets();  // with mutex_ held

  fd_set read_set_;
  fd_set write_set_;
  fd_set exception_set_;
  int max_fd_ = 0;
  bool sets_stale_ = true;
  std::mutex mutex_;
  std::map<int, ChannelPtr> channels_;
};

}  // namespace rtsp
