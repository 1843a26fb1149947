// The RTSP event engine: epoll task schedulers on threads of their own.
#include "rtsp/EventLoop.h"

#include "rtsp/EpollTaskScheduler.h"

namespace rtsp {

EventLoop::EventLoop(uint32_t thread_count) {
  // A zero count leaves thread_count_ at its default of 1.
  if (thread_count > 0) thread_count_ = thread_count;
  Start();
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Schedulers are built only while the vector is empty, so a set is never built twice over.
  if (!task_schedulers_.empty()) return;
  for (uint32_t i = 0; i < thread_count_; ++i) {
    auto scheduler = std::make_shared<EpollTaskScheduler>(static_cast<int>(i));
    task_schedulers_.push_back(scheduler);
    // The lambda holds its own shared_ptr. This keeps the scheduler alive for the thread's whole
    // run, even after Stop swaps it out of the vector.
    threads_.push_back(std::make_shared<std::thread>([scheduler] { scheduler->Run(); }));
  }
}

void EventLoop::Stop() {
  std::vector<std::shared_ptr<TaskScheduler>> schedulers;
  std::vector<std::shared_ptr<std::thread>> threads;
  {
    // Joined outside the lock: a task that forwards through the loop while
    // we wait must not block on our mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // After the swaps the members are empty. Concurrent callers then find no scheduler, and a
    // second Stop has nothing to join.
    schedulers.swap(task_schedulers_);
    threads.swap(threads_);
  }
  // Every scheduler is told to stop before any join, so their threads wind down side by side.
  for (auto& scheduler : schedulers) scheduler->Stop();
  for (auto& thread : threads) {
    if (!thread->joinable()) continue;
    // A thread cannot join itself (std::thread::join throws in that case), so it is detached
    // instead.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

std::shared_ptr<TaskScheduler> EventLoop::NextTaskScheduler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_schedulers_.empty()) return nullptr;
  if (task_schedulers_.size() == 1) return task_schedulers_[0];
  // Round robin over slots 1 to size-1. index_ starts at 1 and wraps back to 1, never 0, so with
  // three schedulers the order is 1, 2, 1, 2.
  auto scheduler = task_schedulers_[index_];
  ++index_;
  if (index_ >= task_schedulers_.size()) index_ = 1;
  return scheduler;
}

// The lock guards only the read of the vector. The returned shared_ptr keeps scheduler 0 alive
// while the caller forwards to it.
std::shared_ptr<TaskScheduler> EventLoop::FirstScheduler() {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_schedulers_.empty() ? nullptr : task_schedulers_[0];
}

void EventLoop::UpdateChannel(ChannelPtr channel) {
  if (auto scheduler = FirstScheduler()) scheduler->UpdateChannel(std::move(channel));
}

void EventLoop::RemoveChannel(ChannelPtr channel) {
  if (auto scheduler = FirstScheduler()) scheduler->RemoveChannel(std::move(channel));
}

TimerId EventLoop::AddTimer(TimerCallback callback, uint32_t interval_ms) {
  auto scheduler = FirstScheduler();
  // An id of 0 tells the caller that there was no scheduler.
  return scheduler ? scheduler->AddTimer(std::move(callback), interval_ms) : 0;
}

void EventLoop::RemoveTimer(TimerId id) {
  if (auto scheduler = FirstScheduler()) scheduler->RemoveTimer(id);
}

bool EventLoop::QueueTask(TaskFunction task) {
  auto scheduler = FirstScheduler();
  return scheduler ? scheduler->QueueTask(std::move(task)) : false;
}

bool EventLoop::IsInLoopThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& scheduler : task_schedulers_) {
    if (scheduler->IsInLoopThread()) return true;
  }
  return false;
}

}  // namespace rtsp
