// Mutexes of the cloud SDK: non-recursive POSIX mutexes behind an opaque handle.
// Every lock of the SDK is one of these (or a semaphore, uni_semaphore.h).
#pragma once

typedef void* MutexHandle;

// 0 and the handle; -ENOENT null out, -ESRCH out of memory, -ECONNRESET init failed.
int CreateMutexAndInit(MutexHandle* out);
// 0; -ENOENT null handle, -ENOBUFS when the lock call fails.
int LockMutex(MutexHandle mutex);
// 0; -ENOENT null handle, -ESHUTDOWN when the unlock call fails.
int UnlockMutex(MutexHandle mutex);
// 0 and the memory freed; -ENOENT null, -ETOOMANYREFS when destroy fails (memory kept).
int DestroyMutex(MutexHandle mutex);
