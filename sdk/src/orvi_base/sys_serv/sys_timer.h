// System timers of the cloud SDK: one thread, "sys_timer", polls the timer
// queue every 10 ms and calls the callbacks of due timers on that thread.
#pragma once

#include <cstdint>

#include "orvi_base/sys_serv/uni_timer_queue.h"

// Once; "system timer has been inited" and 0 afterwards.
int system_timer_init(void);
// Stops the thread and drops every timer: as before system_timer_init. 0.
// Nothing in the device calls it; tests do, and it waits for the thread.
int system_timer_release(void);
// Appends a stopped timer and hands back its id. -ENOENT for null arguments.
// Every call before system_timer_init returns -1.
int sys_add_timer(TimerCallback cb, void* arg, uint16_t* id);
// Type TIMER_ONCE or TIMER_CYCLE; interval 0 keeps the stored interval.
int sys_start_timer(uint16_t id, uint32_t interval_ms, uint32_t type);
int sys_stop_timer(uint16_t id);
int sys_delete_timer(uint16_t id);
// 1 while the timer runs; 0 for a stopped or unknown timer.
int IsThisSysTimerRun(uint16_t id);
// The interval the timer was last started with: what a caller that paces
// itself by the timer really waits. -402 for an unknown timer.
int sys_get_timer_interval(uint16_t id, uint32_t* interval_ms);
