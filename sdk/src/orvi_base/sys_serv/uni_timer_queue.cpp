// Timer queue: one mutex guards the list; the polling thread holds it only
// while it picks the next due timer, so callbacks may add, start, stop or
// delete timers.
#include "orvi_base/sys_serv/uni_timer_queue.h"

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "orvi_adapter/utilities/uni_time.h"

namespace {

// The expiry is an absolute uptime split into whole seconds and the remaining milliseconds, so
// 12345 ms is stored as 12 and 345; `fired_pass` holds the number of the last
// `timer_queue_run_due` pass that fired the timer.
struct Timer {
  uni_list_head node;
  uint32_t exp_sec;
  uint32_t exp_ms;
  uint32_t interval;
  uint32_t running;
  TimerCallback cb;
  uint32_t id;
  uint32_t type;
  void* arg;
  uint32_t fired_pass;   // a timer fires at most once per pass
};

}  // namespace

// Timers are appended only with an id above the tail's, so the list stays in ascending id order
// and the tail holds the largest id; `pass` grows by one on each `timer_queue_run_due` call.
struct TimerQueue {
  uni_list_head timers;
  uint32_t count;
  MutexHandle mutex;
  UptimeFn uptime;
  uint32_t pass;
};

namespace {

// Linear scan from the head; every caller holds the queue mutex.
Timer* find_timer(TimerQueue* queue, uint32_t id) {
  uni_list_head* pos;
  uni_list_for_each(pos, &queue->timers) {
    Timer* timer = uni_list_entry(pos, Timer, node);
    if (timer->id == id) return timer;
  }
  return nullptr;
}

// Joins the two parts of the uptime, e.g. 12 s and 345 ms give 12345.
uint64_t uptime_ms(TimerQueue* queue) {
  uint32_t sec = 0, ms = 0;
  queue->uptime(&sec, &ms);
  return static_cast<uint64_t>(sec) * 1000 + ms;
}

// A negative sum is clamped to 0, e.g. now 500 and delta -1000 give -500, stored as 0 s 0 ms,
// which `is_due` treats as due at once.
void set_expiry(Timer* timer, uint64_t now_ms, int64_t delta_ms) {
  int64_t signed_at = static_cast<int64_t>(now_ms) + delta_ms;
  uint64_t at = signed_at > 0 ? static_cast<uint64_t>(signed_at) : 0;
  timer->exp_sec = static_cast<uint32_t>(at / 1000);
  timer->exp_ms = static_cast<uint32_t>(at % 1000);
}

// Seconds decide first and milliseconds only on a tie; an expiry equal to now counts as due.
bool is_due(const Timer* timer, uint32_t now_sec, uint32_t now_ms) {
  return timer->exp_sec < now_sec || (timer->exp_sec == now_sec && timer->exp_ms <= now_ms);
}

}  // namespace

int timer_queue_create(TimerQueue** out) {
  if (out == nullptr) return OPRT_INVALID_PARM;
  auto* queue = static_cast<TimerQueue*>(Malloc(sizeof(TimerQueue)));
  if (queue == nullptr) return OPRT_MALLOC_FAILED;
  uni_list_init(&queue->timers);
  queue->count = 0;
  queue->uptime = uni_get_system_time;
  queue->pass = 0;
  int ret = CreateMutexAndInit(&queue->mutex);
  if (ret != OPRT_OK) {
    Free(queue);
    return ret;
  }
  *out = queue;
  return OPRT_OK;
}

void timer_queue_set_uptime_fn(TimerQueue* queue, UptimeFn fn) {
  if (queue == nullptr || fn == nullptr) return;
  LockMutex(queue->mutex);
  queue->uptime = fn;
  UnlockMutex(queue->mutex);
}

int timer_queue_get_idle_id(TimerQueue* queue, uint32_t* id) {
  if (queue == nullptr || id == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  // The tail holds the largest id, so this is one above every id in use; a tail id of 0xFFFF
  // yields 0, which `timer_queue_add` refuses.
  if (uni_list_empty(&queue->timers)) {
    *id = 1;
  } else {
    *id = (uni_list_entry(queue->timers.prev, Timer, node)->id + 1) & 0xFFFF;
  }
  UnlockMutex(queue->mutex);
  return OPRT_OK;
}

int timer_queue_add(TimerQueue* queue, uint32_t interval_ms, TimerCallback cb, uint32_t id, void* arg) {
  if (queue == nullptr || cb == nullptr || id == 0) return OPRT_INVALID_PARM;
  auto* timer = static_cast<Timer*>(Malloc(sizeof(Timer)));
  if (timer == nullptr) return OPRT_MALLOC_FAILED;
  timer->exp_sec = 0;
  timer->exp_ms = 0;
  timer->interval = interval_ms;
  timer->running = 0;
  timer->cb = cb;
  timer->id = id;
  timer->type = TIMER_ONCE;
  timer->arg = arg;
  timer->fired_pass = 0;

  int ret = OPRT_OK;
  LockMutex(queue->mutex);
  // Only the tail is compared, so a valid append costs no scan; the list is searched only to tell
  // a duplicate id from one that is merely too low.
  if (!uni_list_empty(&queue->timers) && id <= uni_list_entry(queue->timers.prev, Timer, node)->id) {
    // Ids stay in ascending order.
    ret = find_timer(queue, id) != nullptr ? OPRT_TIMER_ID_EXIST : OPRT_TIMER_ID_INVALID;
  } else {
    uni_list_add_tail(&timer->node, &queue->timers);
    queue->count++;
  }
  UnlockMutex(queue->mutex);
  // A refused timer was never linked, so it is freed here, outside the lock.
  if (ret != OPRT_OK) Free(timer);
  return ret;
}

int timer_queue_start(TimerQueue* queue, uint32_t id, uint32_t interval_ms, uint32_t type) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  int ret = OPRT_OK;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  if (timer == nullptr) {
    ret = OPRT_TIMER_ID_NOT_FOUND;
  } else {
    if (interval_ms != 0) timer->interval = interval_ms;
    // The expiry counts from the current uptime, so starting a running timer again pushes its
    // expiry back.
    set_expiry(timer, uptime_ms(queue), timer->interval);
    timer->type = type;
    timer->running = 1;
  }
  UnlockMutex(queue->mutex);
  return ret;
}

int timer_queue_stop(TimerQueue* queue, uint32_t id) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  if (timer != nullptr) timer->running = 0;
  UnlockMutex(queue->mutex);
  return timer != nullptr ? OPRT_OK : OPRT_TIMER_ID_NOT_FOUND;
}

int timer_queue_delete(TimerQueue* queue, uint32_t id) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  if (timer != nullptr) {
    // Unlinked under the lock and freed after it. `timer_queue_run_due` copies the callback, id
    // and argument before it unlocks, so a callback may delete its own timer.
    uni_list_del(&timer->node);
    queue->count--;
  }
  UnlockMutex(queue->mutex);
  if (timer == nullptr) return OPRT_TIMER_ID_NOT_FOUND;
  Free(timer);
  return OPRT_OK;
}

int timer_queue_trigger(TimerQueue* queue, uint32_t id) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  // An expiry one second before now (clamped at 0) is due on the next pass whatever uptime that
  // pass reads; a stopped timer is left as it is.
  if (timer != nullptr && timer->running) set_expiry(timer, uptime_ms(queue), -1000);
  UnlockMutex(queue->mutex);
  return timer != nullptr ? OPRT_OK : OPRT_TIMER_ID_NOT_FOUND;
}

int timer_queue_is_running(TimerQueue* queue, uint32_t id) {
  if (queue == nullptr) return 0;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  int running = timer != nullptr && timer->running ? 1 : 0;
  UnlockMutex(queue->mutex);
  return running;
}

int timer_queue_get_interval(TimerQueue* queue, uint32_t id, uint32_t* interval_ms) {
  if (queue == nullptr || interval_ms == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  Timer* timer = find_timer(queue, id);
  if (timer != nullptr) *interval_ms = timer->interval;
  UnlockMutex(queue->mutex);
  return timer != nullptr ? OPRT_OK : OPRT_TIMER_ID_NOT_FOUND;
}

void timer_queue_run_due(TimerQueue* queue) {
  if (queue == nullptr) return;
  LockMutex(queue->mutex);
  // The pass number stops a timer firing twice in one pass. A repeating timer with interval 0 is
  // re-armed to now and would be due again at once; without this check the loop below would never
  // end.
  uint32_t pass = ++queue->pass;
  // Uptime is read once for the whole pass, so a timer re-armed or started during the pass is
  // compared against this earlier time.
  uint64_t now = uptime_ms(queue);
  UnlockMutex(queue->mutex);
  uint32_t now_sec = static_cast<uint32_t>(now / 1000);
  uint32_t now_ms = static_cast<uint32_t>(now % 1000);

  // Each round takes the lock, picks the first due timer and calls it unlocked. The scan then
  // restarts at the head because callbacks may add, stop or delete timers.
  for (;;) {
    TimerCallback cb = nullptr;
    uint32_t id = 0;
    void* arg = nullptr;
    LockMutex(queue->mutex);
    uni_list_head* pos;
    uni_list_for_each(pos, &queue->timers) {
      Timer* timer = uni_list_entry(pos, Timer, node);
      if (timer->cb == nullptr || !timer->running || timer->fired_pass == pass || !is_due(timer, now_sec, now_ms)) {
        continue;
      }
      timer->fired_pass = pass;
      if (timer->type != TIMER_ONCE) {
        // A repeating timer's next period counts from the time it fires, not from its previous
        // expiry.
        set_expiry(timer, uptime_ms(queue), timer->interval);
      } else {
        timer->running = 0;
      }
      cb = timer->cb;
      id = timer->id;
      arg = timer->arg;
      break;
    }
    UnlockMutex(queue->mutex);
    // The pass ends when a full scan finds no timer that is due and not yet fired.
    if (cb == nullptr) return;
    cb(id, arg);
  }
}

int timer_queue_release(TimerQueue* queue) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  // No lock is taken here, so no other call on this queue may still run.
  DestroyMutex(queue->mutex);
  while (!uni_list_empty(&queue->timers)) {
    Timer* timer = uni_list_entry(queue->timers.next, Timer, node);
    uni_list_del(&timer->node);
    Free(timer);
  }
  Free(queue);
  return OPRT_OK;
}
