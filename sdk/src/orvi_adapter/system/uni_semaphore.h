// Counting semaphores of the cloud SDK: process-private POSIX semaphores behind
// an opaque handle.
#pragma once

#include <cstdint>

typedef void* SemHandle;

// 0 and the handle; -ENOENT null out, -ESRCH out of memory, -201 init failed.
// The limit is only reported in the failure message; it is not enforced.
int CreateAndInitSemaphore(SemHandle* out, uint32_t init_count, uint32_t limit);
// Blocks until the count is positive and takes one: 0; -ENOENT null, -202 on
// failure (errno EINTR when a signal interrupted the wait; callers retry).
int SemaphoreWait(SemHandle sem);
// 0; -ENOENT null, -203 on failure.
int SemaphorePost(SemHandle sem);
// Destroys and always frees: 0; -ENOENT null, -ETOOMANYREFS when destroy failed.
int DestroySemaphore(SemHandle sem);
