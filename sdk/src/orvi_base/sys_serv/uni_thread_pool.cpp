// Thread pool: one mutex guards the job list and the worker states; each
// worker sleeps on its own wake-up semaphore, so a wake-up given between its
// check for jobs and its wait is not lost.
#include "orvi_base/sys_serv/uni_thread_pool.h"

#include <cstdio>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_semaphore.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"

namespace {

enum { WORKER_IDLE = 1, WORKER_BUSY = 2 };

struct Job {
  uni_list_head node;
  WorkFunc func;
  void* arg;
};

struct Worker {
  int run;
  ThreadHandle thread;
  SemHandle wake;
  int state;
  ThreadPool* pool;
};

}  // namespace

struct ThreadPool {
  uni_list_head jobs;
  MutexHandle mutex;
  Worker* workers;
  uint32_t count;
};

namespace {

void worker_loop(void* param) {
  auto* worker = static_cast<Worker*>(param);
  ThreadPool* pool = worker->pool;
  for (;;) {
    LockMutex(pool->mutex);
    if (worker->run != 1) {
      UnlockMutex(pool->mutex);
      return;
    }
    if (uni_list_empty(&pool->jobs)) {
      worker->state = WORKER_IDLE;
      UnlockMutex(pool->mutex);
      while (SemaphoreWait(worker->wake) != OPRT_OK && errno == EINTR) {
      }
      continue;
    }
    Job* job = uni_list_entry(pool->jobs.next, Job, node);
    uni_list_del(&job->node);
    worker->state = WORKER_BUSY;
    UnlockMutex(pool->mutex);
    job->func(job->arg);
    Free(job);
  }
}

// Stops the workers started so far. They may still be about to read the pool,
// so its memory is kept.
void stop_workers(ThreadPool* pool, uint32_t started) {
  for (uint32_t i = 0; i < started; ++i) {
    LockMutex(pool->mutex);
    pool->workers[i].run = 0;
    UnlockMutex(pool->mutex);
    SemaphorePost(pool->workers[i].wake);
    // A worker not yet in its entry function gets there shortly.
    while (DeleteThrdHandle(pool->workers[i].thread) == -1) uni_sleep_ms(10);
  }
  PR_ERR("thread pool creation failed, %u workers stopped", started);
}

}  // namespace

int thread_pool_create(ThreadPool** out, uint32_t stack_size, uint32_t priority, uint32_t worker_count) {
  if (out == nullptr || worker_count == 0) return OPRT_INVALID_PARM;
  auto* pool = static_cast<ThreadPool*>(Malloc(sizeof(ThreadPool)));
  if (pool == nullptr) return OPRT_MALLOC_FAILED;
  memset(pool, 0, sizeof(*pool));
  uni_list_init(&pool->jobs);
  pool->workers = static_cast<Worker*>(Malloc(sizeof(Worker) * worker_count));
  if (pool->workers == nullptr) {
    Free(pool);
    return OPRT_MALLOC_FAILED;
  }
  memset(pool->workers, 0, sizeof(Worker) * worker_count);
  pool->count = worker_count;
  int ret = CreateMutexAndInit(&pool->mutex);
  uint32_t sems = 0;
  for (; ret == OPRT_OK && sems < worker_count; ++sems) {
    ret = CreateAndInitSemaphore(&pool->workers[sems].wake, 0, 1);
    if (ret != OPRT_OK) break;
  }
  if (ret != OPRT_OK) {
    for (uint32_t i = 0; i < sems; ++i) DestroySemaphore(pool->workers[i].wake);
    if (pool->mutex != nullptr) DestroyMutex(pool->mutex);
    Free(pool->workers);
    Free(pool);
    return ret;
  }

  for (uint32_t i = 0; i < worker_count; ++i) {
    Worker* worker = &pool->workers[i];
    worker->run = 1;
    worker->state = WORKER_IDLE;
    worker->pool = pool;
    char name[24];
    snprintf(name, sizeof(name), "%s-%u", "wk_th", i);
    ThreadParams params{stack_size, priority, name};
    ret = CreateAndStart(&worker->thread, nullptr, nullptr, worker_loop, worker, &params);
    if (ret != OPRT_OK) {
      PR_ERR("create worker %u fails %d", i, ret);
      stop_workers(pool, i);
      return ret;
    }
  }
  *out = pool;
  return OPRT_OK;
}

int thread_pool_add_job(ThreadPool* pool, WorkFunc func, void* arg) {
  if (pool == nullptr || func == nullptr) return OPRT_INVALID_PARM;
  auto* job = static_cast<Job*>(Malloc(sizeof(Job)));
  if (job == nullptr) return OPRT_MALLOC_FAILED;
  job->func = func;
  job->arg = arg;
  LockMutex(pool->mutex);
  uni_list_add_tail(&job->node, &pool->jobs);
  // Worker 0 first, else the first idle one; with all busy, the first to
  // finish takes the job. A woken worker counts as busy, so a second job
  // wakes the other one.
  for (uint32_t i = 0; i < pool->count; ++i) {
    Worker* worker = &pool->workers[i];
    if (worker->state == WORKER_IDLE) {
      worker->state = WORKER_BUSY;
      SemaphorePost(worker->wake);
      break;
    }
  }
  UnlockMutex(pool->mutex);
  return OPRT_OK;
}
