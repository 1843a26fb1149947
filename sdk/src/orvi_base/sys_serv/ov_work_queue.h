// The cloud SDK's work queue: two workers that run queued jobs in first-in
// order, in parallel with each other.
#pragma once

#include "orvi_base/sys_serv/uni_thread_pool.h"

// Once; "ov work queue is alreayd inited" and 0 afterwards.
int ov_work_queue_init(void);
// 0; -1 before initialisation; -ENOENT null function; -ESRCH out of memory.
int ov_work_queue_add(WorkFunc func, void* arg);
