// Thread pool beneath the work queue: workers named "wk_th-<index>" that run
// queued jobs (a function and its argument) in first-in order.
#pragma once

#include <cstdint>

typedef void (*WorkFunc)(void* arg);

struct ThreadPool;

// Stack size and priority are not applied on this platform. On a failure every
// worker started so far is stopped. 0; -ENOENT; -ESRCH; thread or semaphore errors.
int thread_pool_create(ThreadPool** out, uint32_t stack_size, uint32_t priority, uint32_t worker_count);
// Queues the job and wakes an idle worker. 0; -ENOENT null; -ESRCH out of memory.
int thread_pool_add_job(ThreadPool* pool, WorkFunc func, void* arg);
