// POSIX semaphore wrappers with the SDK's result codes.
#include "orvi_adapter/system/uni_semaphore.h"

#include <semaphore.h>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

int CreateAndInitSemaphore(SemHandle* out, uint32_t init_count, uint32_t limit) {
  if (out == nullptr) {
    PR_ERR("invalid param");
    return OPRT_INVALID_PARM;
  }
  auto* sem = static_cast<sem_t*>(Malloc(sizeof(sem_t)));
  if (sem == nullptr) {
    PR_ERR("malloc fails");
    return OPRT_MALLOC_FAILED;
  }
  // The second argument 0 makes the semaphore private to this process. The limit is passed on only
  // to the error message.
  if (sem_init(sem, 0, init_count) != 0) {
    PR_ERR("semaphore init fails %u %u", init_count, limit);
    Free(sem);
    *out = nullptr;
    return OPRT_SEM_INIT_FAILED;
  }
  *out = sem;
  return OPRT_OK;
}

int SemaphoreWait(SemHandle sem) {
  if (sem == nullptr) {
    PR_ERR("invalid param");
    return OPRT_INVALID_PARM;
  }
  if (sem_wait(static_cast<sem_t*>(sem)) != 0) {
    // errno is captured at once, because the logging call that follows may overwrite it.
    int err = errno;
    PR_ERR("semaphore wait fails %d", err);
    errno = err;   // callers look at EINTR
    return OPRT_SEM_WAIT_FAILED;
  }
  return OPRT_OK;
}

int SemaphorePost(SemHandle sem) {
  if (sem == nullptr) {
    PR_ERR("invalid param");
    return OPRT_INVALID_PARM;
  }
  if (sem_post(static_cast<sem_t*>(sem)) != 0) {
    PR_ERR("semaphore post fails %d", errno);
    return OPRT_SEM_POST_FAILED;
  }
  return OPRT_OK;
}

int DestroySemaphore(SemHandle sem) {
  if (sem == nullptr) {
    PR_ERR("invalid param");
    return OPRT_INVALID_PARM;
  }
  // The result is kept aside because the memory is freed whatever destroy returned, unlike
  // DestroyMutex, which keeps the block when destroy fails.
  int ret = sem_destroy(static_cast<sem_t*>(sem));
  Free(sem);
  if (ret != 0) {
    PR_ERR("semaphore destroy fails %d", errno);
    return -ETOOMANYREFS;
  }
  return OPRT_OK;
}
