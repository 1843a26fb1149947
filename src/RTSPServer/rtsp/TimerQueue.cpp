// Repeating millisecond timers of one task scheduler.
#include "rtsp/TimerQueue.h"

#include "rtsp/SteadyClock.h"

namespace rtsp {

TimerId TimerQueue::AddTimer(TimerCallback callback, uint32_t interval_ms) {
  if (!callback) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = SteadyNowMs();
  TimerId id = ++last_id_;
  auto timer = std::make_shared<Timer>(std::move(callback), interval_ms);
  timer->next_deadline = now + timer->interval;
  timers_.emplace(id, timer);
  schedule_.emplace(Key(timer->next_deadline, id), timer);
  return id;
}

void TimerQueue::RemoveTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  schedule_.erase(Key(it->second->next_deadline, id));
  timers_.erase(it);
}

int64_t TimerQueue::TimeUntilNextTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (schedule_.empty()) return -1;
  int64_t wait = schedule_.begin()->first.first - SteadyNowMs();
  return wait < 0 ? 0 : wait;
}

// The callback runs without the lock, so it may add or remove timers. A timer
// removed while its callback runs is not scheduled again. The next deadline
// counts from the now of this pass, so a late timer does not fire in bursts.
void TimerQueue::HandleTimers() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (schedule_.empty()) return;
  const int64_t now = SteadyNowMs();
  while (!schedule_.empty() && schedule_.begin()->first.first <= now) {
    auto entry = schedule_.begin();
    TimerId id = entry->first.second;
    std::shared_ptr<Timer> timer = entry->second;
    schedule_.erase(entry);
    lock.unlock();
    bool again = timer->callback();
    lock.lock();
    auto live = timers_.find(id);
    if (live == timers_.end() || live->second != timer) continue;  // removed meanwhile
    if (again) {
      timer->next_deadline = now + timer->interval;
      schedule_.emplace(Key(timer->next_deadline, id), timer);
    } else {
      timers_.erase(live);
    }
  }
}

}  // namespace rtsp
