// Fixed ring of queued tasks: many producers (serialised by a mutex), one
// consumer (the scheduler thread, lock-free). Allocated whole when built, so
// queuing never allocates ring storage.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace rtsp {

using TaskFunction = std::function<void()>;

class TaskRing {
 public:
  static constexpr uint32_t kCapacity = 50000;

  explicit TaskRing(uint32_t capacity = kCapacity);
  TaskRing(const TaskRing&) = delete;
  TaskRing& operator=(const TaskRing&) = delete;

  // Any thread. False when the ring is full: the task is not queued.
  bool Push(TaskFunction task);
  // Consumer thread only. False when the ring is empty.
  bool Pop(TaskFunction& task);
  uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  uint32_t Capacity() const { return capacity_; }

 private:
  const uint32_t capacity_;
  std::unique_ptr<TaskFunction[]> slots_;
  uint32_t put_index_ = 0;  // guarded by producer_mutex_
  uint32_t get_index_ = 0;  // consumer only
  std::atomic<uint32_t> count_{0};
  std::mutex producer_mutex_;
};

}  // namespace rtsp
