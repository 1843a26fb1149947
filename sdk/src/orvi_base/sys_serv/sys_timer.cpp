// The system timer service: a timer queue and the thread that polls it.
#include "orvi_base/sys_serv/sys_timer.h"

#include <atomic>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"

namespace {

// State shared by init, release, every sys_* call and the polling thread.
struct SysTimer {
  std::atomic<int> inited;   // 1 once started; read by every caller
  TimerQueue* queue;
  ThreadHandle thread;
  std::atomic<bool> loop_done;   // set by the thread as it leaves its loop
};

// Zero-initialised, so before the first init inited is 0 and ready() refuses every call.
SysTimer g_sys{};

// Init and release take the same mutex, so they never interleave.
constinit OnceMutex g_init_lock;

// Due callbacks run inside timer_queue_run_due on this one thread, so a slow callback delays every
// other timer. The loop ends once GetThrdSta stops reporting THRD_STA_RUNNING.
void sys_timer_thrd(void*) {
  PR_DEBUG("system timer process run.\n");
  while (GetThrdSta(g_sys.thread) == THRD_STA_RUNNING) {
    timer_queue_run_due(g_sys.queue);
    // The 10 ms sleep sets the resolution: a timer fires up to about 10 ms after it is due, plus
    // the time the pass takes.
    uni_sleep_ms(10);
  }
  // Set only after the last poll, so release can free the queue once it sees this flag.
  g_sys.loop_done.store(true);
  PR_DEBUG("system timer process exit.\n");
}

// Every call made before init or after release logs an error here, and the caller returns
// OPRT_COM_ERROR.
bool ready() {
  if (g_sys.inited == 1) return true;
  PR_ERR("system timer has not been inited");
  return false;
}

}  // namespace

int system_timer_init(void) {
  MutexHandle lock = GetOnceMutex(&g_init_lock);
  LockMutex(lock);
  if (g_sys.inited == 1) {
    UnlockMutex(lock);
    PR_DEBUG("system timer has been inited");
    return OPRT_OK;
  }
  int ret = timer_queue_create(&g_sys.queue);
  if (ret != OPRT_OK) {
    UnlockMutex(lock);
    PR_ERR("create timer queue fails");
    return ret;
  }
  // Reset before the thread starts, because a previous release left it true. Otherwise the next
  // release would free the queue while the new thread still polls it.
  g_sys.loop_done.store(false);
  ThreadParams params{3072, 5, "sys_timer"};
  ret = CreateAndStart(&g_sys.thread, nullptr, nullptr, sys_timer_thrd, nullptr, &params);
  if (ret != OPRT_OK) {
    // Without a thread the queue is dropped and inited stays 0, so a later init starts from
    // scratch.
    timer_queue_release(g_sys.queue);
    g_sys.queue = nullptr;
    UnlockMutex(lock);
    PR_ERR("create timer thread fails");
    return ret;
  }
  // Set last, once the queue and thread exist, so a caller passing ready() always finds a queue.
  g_sys.inited.store(1);
  UnlockMutex(lock);
  return OPRT_OK;
}

int system_timer_release(void) {
  MutexHandle lock = GetOnceMutex(&g_init_lock);
  LockMutex(lock);
  if (g_sys.inited != 1) {
    UnlockMutex(lock);
    return OPRT_OK;
  }
  // Cleared first, so calls made from now on fail in ready() while the thread is being stopped.
  g_sys.inited.store(0);
  // Refused while the thread has not reached its entry yet.
  while (DeleteThrdHandle(g_sys.thread) != OPRT_OK) uni_sleep_ms(10);
  // The queue goes only once the thread no longer polls it.
  while (!g_sys.loop_done.load()) uni_sleep_ms(10);
  timer_queue_release(g_sys.queue);
  g_sys.queue = nullptr;
  g_sys.thread = nullptr;
  UnlockMutex(lock);
  return OPRT_OK;
}

int sys_add_timer(TimerCallback cb, void* arg, uint16_t* id) {
  if (!ready()) return OPRT_COM_ERROR;
  if (cb == nullptr || id == nullptr) {
    PR_ERR("add timer fails, invild input");
    return OPRT_INVALID_PARM;
  }
  uint32_t new_id = 0;
  int ret = timer_queue_get_idle_id(g_sys.queue, &new_id);
  if (ret != OPRT_OK) {
    PR_ERR("Get Idle Timer Id Fails %d", ret);
    return ret;
  }
  // Added with interval 0 and not started. sys_start_timer later supplies the interval and type.
  ret = timer_queue_add(g_sys.queue, 0, cb, new_id, arg);
  if (ret != OPRT_OK) {
    PR_ERR("add timer to queue fails %d", ret);
    return ret;
  }
  *id = static_cast<uint16_t>(new_id);
  return OPRT_OK;
}

int sys_start_timer(uint16_t id, uint32_t interval_ms, uint32_t type) {
  if (!ready()) return OPRT_COM_ERROR;
  int ret = timer_queue_start(g_sys.queue, id, interval_ms, type);
  if (ret != OPRT_OK) PR_ERR("Start Timer Fails %d %u %u ret:%d", id, interval_ms, type, ret);
  return ret;
}

int sys_stop_timer(uint16_t id) {
  if (!ready()) return OPRT_COM_ERROR;
  int ret = timer_queue_stop(g_sys.queue, id);
  if (ret != OPRT_OK) PR_ERR("Stop Timer Fails %d ret:%d", id, ret);
  return ret;
}

int sys_delete_timer(uint16_t id) {
  if (!ready()) return OPRT_COM_ERROR;
  int ret = timer_queue_delete(g_sys.queue, id);
  if (ret != OPRT_OK) PR_ERR("Delete Timer Fails %d ret:%d", id, ret);
  return ret;
}

// Unlike the others it skips ready(), so before init it returns 0 without logging.
int IsThisSysTimerRun(uint16_t id) {
  if (g_sys.inited != 1) return 0;
  return timer_queue_is_running(g_sys.queue, id);
}

int sys_get_timer_interval(uint16_t id, uint32_t* interval_ms) {
  if (!ready()) return OPRT_COM_ERROR;
  return timer_queue_get_interval(g_sys.queue, id, interval_ms);
}
