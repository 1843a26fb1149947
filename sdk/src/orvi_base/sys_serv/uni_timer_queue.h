// Generic timer queue beneath the system timers: timers kept in ascending id
// order, polled by one thread that calls the callbacks of due timers.
#pragma once

#include <cstdint>

typedef void (*TimerCallback)(uint32_t timer_id, void* arg);
// Reads the uptime; the queue uses uni_get_system_time unless told otherwise.
typedef int (*UptimeFn)(uint32_t* sec, uint32_t* ms);

struct TimerQueue;

enum {
  TIMER_ONCE = 0,
  TIMER_CYCLE = 1,   // any nonzero type repeats
};

// 0; -ENOENT null out, -ESRCH out of memory, or the mutex error.
int timer_queue_create(TimerQueue** out);
// Id of the last timer + 1 (16-bit, wrapping to 0), or 1 for an empty queue.
int timer_queue_get_idle_id(TimerQueue* queue, uint32_t* id);
// Appends a stopped timer. -ENOENT null callback or id 0; an id not above the
// last timer's: -401 when a timer has it, -403 otherwise; -ESRCH.
int timer_queue_add(TimerQueue* queue, uint32_t interval_ms, TimerCallback cb, uint32_t id, void* arg);
// Interval 0 keeps the stored one; arms the timer for now + interval. -402 unknown id.
int timer_queue_start(TimerQueue* queue, uint32_t id, uint32_t interval_ms, uint32_t type);
int timer_queue_stop(TimerQueue* queue, uint32_t id);
int timer_queue_delete(TimerQueue* queue, uint32_t id);
// Makes a started timer due on the next pass.
int timer_queue_trigger(TimerQueue* queue, uint32_t id);
// 1 running, 0 stopped or unknown.
int timer_queue_is_running(TimerQueue* queue, uint32_t id);
// The interval the timer was last added or started with. -402 unknown id.
int timer_queue_get_interval(TimerQueue* queue, uint32_t id, uint32_t* interval_ms);
// One pass: calls every due timer once, without the queue mutex held.
void timer_queue_run_due(TimerQueue* queue);
int timer_queue_release(TimerQueue* queue);
void timer_queue_set_uptime_fn(TimerQueue* queue, UptimeFn fn);
