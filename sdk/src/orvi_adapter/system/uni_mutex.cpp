// POSIX mutex wrappers with the SDK's result codes.
#include "orvi_adapter/system/uni_mutex.h"

#include <pthread.h>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

// Nothing is written to *out on failure, so the caller's handle keeps whatever it held before. The
// mutex takes default attributes (no attribute object is passed) and its memory comes from Malloc.
int CreateMutexAndInit(MutexHandle* out) {
  if (out == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  auto* mutex = static_cast<pthread_mutex_t*>(Malloc(sizeof(pthread_mutex_t)));
  if (mutex == nullptr) {
    PR_ERR("Malloc Mutex Fails");
    return OPRT_MALLOC_FAILED;
  }
  int ret = pthread_mutex_init(mutex, nullptr);
  if (ret != 0) {
    // The block is released before the error is returned, so a failed init leaks nothing.
    Free(mutex);
    PR_ERR("Mutex Init Fails %d", ret);
    return -ECONNRESET;
  }
  *out = mutex;
  return OPRT_OK;
}

// Lock and unlock failures are returned but not logged: the log framework locks
// through these calls itself.
int LockMutex(MutexHandle mutex) {
  if (mutex == nullptr) return OPRT_INVALID_PARM;
  if (pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) != 0) return -ENOBUFS;
  return OPRT_OK;
}

int UnlockMutex(MutexHandle mutex) {
  if (mutex == nullptr) return OPRT_INVALID_PARM;
  if (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) != 0) return -ESHUTDOWN;
  return OPRT_OK;
}

int DestroyMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  int ret = pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  if (ret != 0) {
    PR_ERR("Mutex Destroy Fails %d", ret);
    return -ETOOMANYREFS;
  }
  // Memory is freed only after a successful destroy; on failure the block stays allocated and the
  // handle stays usable.
  Free(mutex);
  return OPRT_OK;
}

MutexHandle GetOnceMutex(OnceMutex* lock) {
  // Creation runs exactly once, even with racing callers. If it fails, the lambda still returns
  // normally, so the flag counts as done and every caller gets a null handle.
  std::call_once(lock->once, [lock] { CreateMutexAndInit(&lock->handle); });
  return lock->handle;
}
