// The alarm thread. Detection is not built yet: the thread only runs until stopped.
#include "AlarmProc.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"

namespace {
std::atomic<int> run_flag{0};
std::atomic<int> restart_request{0};
std::atomic<int> start_count{0};
pthread_t alarm_thread;
bool thread_started = false;
// The main loop restarts the thread while a shutdown may stop it: one at a time,
// so a thread is never joined twice or left running.
std::mutex start_stop_lock;

void* AlarmThread(void*) {
  SetThreadName("AlarmThread");
  while (run_flag) SleepMs(100);
  return nullptr;
}
}  // namespace

int AlarmThreadStart() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  if (thread_started) return 0;
  run_flag = 1;
  if (pthread_create(&alarm_thread, nullptr, AlarmThread, nullptr) != 0) {
    run_flag = 0;
    LOG_ERROR("create AlarmThread failed");
    return -1;
  }
  thread_started = true;
  ++start_count;
  return 0;
}

void AlarmThreadStop() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  if (!thread_started) return;
  run_flag = 0;
  pthread_join(alarm_thread, nullptr);
  thread_started = false;
}

int IsAlarmThreadRunning() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  return thread_started ? 1 : 0;
}
int GetAlarmThreadStartCount() { return start_count; }
void SetAlarmRestartRequest() { restart_request = 1; }
int TakeAlarmRestartRequest() { return restart_request.exchange(0); }
void AlarmHoldTimerEvent() { StopTimeTask(TIMER_MD_MSG); }

int GetHumanFilterEnable() { return 0; }
int GetHumanFliterResult() { return 0; }
