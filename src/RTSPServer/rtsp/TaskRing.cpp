// Fixed ring of queued tasks.
#include "rtsp/TaskRing.h"

namespace rtsp {

TaskRing::TaskRing(uint32_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(new TaskFunction[capacity_]) {}

bool TaskRing::Push(TaskFunction task) {
  if (count_.load(std::memory_order_acquire) >= capacity_) return false;
  std::lock_guard<std::mutex> lock(producer_mutex_);
  // The consumer only lowers the count, so a count below capacity here means
  // the slot at the put index has been emptied.
  if (count_.load(std::memory_order_acquire) >= capacity_) return false;
  slots_[put_index_] = std::move(task);
  put_index_ = (put_index_ + 1) % capacity_;
  count_.fetch_add(1, std::memory_order_release);
  return true;
}

bool TaskRing::Pop(TaskFunction& task) {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  task = std::move(slots_[get_index_]);
  slots_[get_index_] = nullptr;
  get_index_ = (get_index_ + 1) % capacity_;
  count_.fetch_sub(1, std::memory_order_release);
  return true;
}

}  // namespace rtsp
