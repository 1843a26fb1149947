// Work queue over a pool of two workers.
#include "orvi_base/sys_serv/ov_work_queue.h"

#include <atomic>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_base/log/uni_log.h"

namespace {

// These three values go to thread_pool_create as stack size, priority and worker count, in that
// order, and also appear in the init debug line.
const uint32_t kStackSize = 2560;
const uint32_t kPriority = 3;
const uint32_t kWorkers = 2;

// Stored only after the pool exists and under the init lock; ov_work_queue_add reads it without
// the lock, so null means "not initialised".
std::atomic<ThreadPool*> g_pool{nullptr};

constinit OnceMutex g_init_lock;

}  // namespace

int ov_work_queue_init(void) {
  // The once mutex serialises concurrent first calls, so only one pool is ever created; later
  // calls find g_pool set and return 0.
  MutexHandle lock = GetOnceMutex(&g_init_lock);
  LockMutex(lock);
  if (g_pool.load() != nullptr) {
    UnlockMutex(lock);
    PR_DEBUG("ov work queue is alreayd inited");
    return OPRT_OK;
  }
  PR_DEBUG("init work queue. stack size:%u pro:%u num:%u", kStackSize, kPriority, kWorkers);
  ThreadPool* pool = nullptr;
  int ret = thread_pool_create(&pool, kStackSize, kPriority, kWorkers);
  // Stored only on success, so a failed init leaves g_pool null and a later call tries again.
  if (ret == OPRT_OK) g_pool.store(pool);
  UnlockMutex(lock);
  if (ret != OPRT_OK) {
    PR_ERR("ov work queue create fails. ret:%d", ret);
    return ret;
  }
  PR_DEBUG("ov work queue create success");
  return OPRT_OK;
}

int ov_work_queue_add(WorkFunc func, void* arg) {
  ThreadPool* pool = g_pool.load();
  if (pool == nullptr) {
    PR_ERR("ov work queue is NOT inited");
    return OPRT_COM_ERROR;
  }
  // The pool check comes first, so a null function before init returns OPRT_COM_ERROR, not
  // OPRT_INVALID_PARM.
  if (func == nullptr) return OPRT_INVALID_PARM;
  int ret = thread_pool_add_job(pool, func, arg);
  if (ret != OPRT_OK) {
    PR_ERR("ov work queue add fails. ret:%d", ret);
    return ret;
  }
  PR_DEBUG("ov work queue add success");
  return OPRT_OK;
}
