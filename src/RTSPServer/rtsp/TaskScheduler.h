// Base of the task schedulers: the thread loop, the task ring with its
// wake-up pipe and the timer queue. Subclasses wait on the registered
// channels (epoll or select). Callbacks, timers and tasks all run on the
// thread that calls Run().
#pragma once

#include <stdint.h>

#include <atomic>
#include <thread>

#include "rtsp/Channel.h"
#include "rtsp/TaskRing.h"
#include "rtsp/TimerQueue.h"
#include "rtsp/WakeupPipe.h"

namespace rtsp {

class TaskScheduler {
 public:
  // At most this many queued tasks run between two descriptor waits, so a
  // steady stream of tasks never starves requests and timers.
  static constexpr uint32_t kMaxTasksPerPass = 1024;

  explicit TaskScheduler(int id = 0);
  virtual ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // The thread body; returns after Stop().
  void Run();
  // Any thread; the loop ends after finishing its current round.
  void Stop();

  // Any thread. False when the ring is full (or the task empty): dropped.
  bool QueueTask(TaskFunction task);
  TimerId AddTimer(TimerCallback callback, uint32_t interval_ms);
  void RemoveTimer(TimerId id);

  virtual void UpdateChannel(ChannelPtr channel) { (void)channel; }
  virtual void RemoveChannel(ChannelPtr channel) { (void)channel; }
  // False when the wait itself failed.
  virtual bool WaitForEvents(int timeout_ms) {
    (void)timeout_ms;
    return false;
  }

  int GetId() const { return id_; }
  uint32_t QueuedTasks() const { return task_ring_.Count(); }
  // True on the thread that runs this scheduler's loop.
  bool IsInLoopThread() const;

 protected:
  // Created on the pipe's read end when the pipe exists; the subclass
  // registers it through its own UpdateChannel once it is built.
  ChannelPtr wakeup_channel_;

 private:
  void RunQueuedTasks();
  void WakeUp();

  int id_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> wakeup_pending_{false};
  std::atomic<std::thread::id> loop_thread_{};
  WakeupPipe wakeup_pipe_;
  TaskRing task_ring_;
  TimerQueue timer_queue_;
};

}  // namespace rtsp
