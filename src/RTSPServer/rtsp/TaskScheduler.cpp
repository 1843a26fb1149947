// Base of the task schedulers: thread loop, task ring, wake-up and timers.
#include "rtsp/TaskScheduler.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {
// A failed wait is retried after this pause instead of spinning.
constexpr int kFailedWaitPauseMs = 10;

void IgnoreProcessSignals() {
  // Writes to a closed peer then fail with EPIPE instead of ending the process.
  for (int signal_number : {SIGPIPE, SIGQUIT, SIGUSR1, SIGTERM}) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}
}  // namespace

TaskScheduler::TaskScheduler(int id) : id_(id) {
  if (!wakeup_pipe_.IsOpen()) {
    RTSP_LOG_ERROR("scheduler %d: no wake-up pipe, tasks wait for the next event", id_);
    return;
  }
  wakeup_channel_ = std::make_shared<Channel>(wakeup_pipe_.ReadFd());
  wakeup_channel_->EnableReading();
  wakeup_channel_->SetReadCallback([this] { WakeUp(); });
}

TaskScheduler::~TaskScheduler() = default;

// The shut-down flag is only cleared at construction: a Stop() that comes
// before the thread reaches its loop must still end it.
void TaskScheduler::Run() {
  IgnoreProcessSignals();
  loop_thread_.store(std::this_thread::get_id());
  while (!shutdown_.load()) {
    RunQueuedTasks();
    timer_queue_.HandleTimers();
    int64_t until_timer = timer_queue_.TimeUntilNextTimer();
    int timeout_ms;
    if (task_ring_.Count() > 0) {
      timeout_ms = 0;  // the pass was cut short: look at descriptors, then go on
    } else if (until_timer > INT_MAX) {
      timeout_ms = INT_MAX;
    } else {
      timeout_ms = static_cast<int>(until_timer);
    }
    if (!WaitForEvents(timeout_ms)) {
      int pause = (timeout_ms >= 0 && timeout_ms < kFailedWaitPauseMs) ? timeout_ms
                                                                       : kFailedWaitPauseMs;
      poll(nullptr, 0, pause);
    }
  }
  loop_thread_.store(std::thread::id());
}

void TaskScheduler::Stop() {
  shutdown_.store(true);
  wakeup_pipe_.Write();
}

bool TaskScheduler::QueueTask(TaskFunction task) {
  if (!task) return false;
  if (!task_ring_.Push(std::move(task))) return false;
  // One byte per batch is enough: WakeUp clears the flag (after draining the
  // pipe) before the loop looks at the ring again.
  if (!wakeup_pending_.exchange(true)) wakeup_pipe_.Write();
  return true;
}

TimerId TaskScheduler::AddTimer(TimerCallback callback, uint32_t interval_ms) {
  return timer_queue_.AddTimer(std::move(callback), interval_ms);
}

void TaskScheduler::RemoveTimer(TimerId id) { timer_queue_.RemoveTimer(id); }

bool TaskScheduler::IsInLoopThread() const {
  return loop_thread_.load() == std::this_thread::get_id();
}

// Tasks queued by a running task join the same pass, up to the bound.
void TaskScheduler::RunQueuedTasks() {
  TaskFunction task;
  for (uint32_t done = 0; done < kMaxTasksPerPass && task_ring_.Pop(task); ++done) {
    task();
    task = nullptr;
  }
}

// Drain first, then clear the flag: a queuer that finds the flag still set
// relies on the loop looking at the ring after this, which it does; one that
// finds it clear writes a byte the next wait sees. Clearing first would let a
// byte written in between be drained with the flag left set, and every later
// task would wait for an event that never comes.
void TaskScheduler::WakeUp() {
  wakeup_pipe_.Drain();
  wakeup_pending_.store(false);
}

}  // namespace rtsp
