// The RTSP event engine: a set of epoll task schedulers, each on a thread of
// its own. Scheduler 0 carries the listening socket and every timer; accepted
// connections go to the others in turn (to scheduler 0 when it is alone).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtsp/Channel.h"
#include "rtsp/TaskScheduler.h"

namespace rtsp {

class EventLoop {
 public:
  // A count of 0 builds one scheduler. The threads start at once.
  explicit EventLoop(uint32_t thread_count = 1);
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Null after Stop().
  std::shared_ptr<TaskScheduler> NextTaskScheduler();

  // These forward to scheduler 0; they do nothing (0, false) after Stop().
  void UpdateChannel(ChannelPtr channel);
  void RemoveChannel(ChannelPtr channel);
  TimerId AddTimer(TimerCallback callback, uint32_t interval_ms);
  void RemoveTimer(TimerId id);
  bool QueueTask(TaskFunction task);

  // Stops every scheduler and joins its thread. Safe to call more than once,
  // and from a scheduler thread (that thread is then left to end by itself).
  void Stop();
  // True on the thread of any of this loop's schedulers.
  bool IsInLoopThread();

 private:
  void Start();
  std::shared_ptr<TaskScheduler> FirstScheduler();

  std::mutex mutex_;
  uint32_t thread_count_ = 1;
  uint32_t index_ = 1;
  std::vector<std::shared_ptr<TaskScheduler>> task_schedulers_;
  std::vector<std::shared_ptr<std::thread>> threads_;
};

}  // namespace rtsp
