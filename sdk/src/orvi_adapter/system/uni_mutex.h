// Mutexes of the cloud SDK: non-recursive POSIX mutexes behind an opaque handle.
// Every lock of the SDK is one of these (or a semaphore, uni_semaphore.h).
#pragma once

#include <mutex>

typedef void* MutexHandle;

// 0 and the handle; -ENOENT null out, -ESRCH out of memory, -ECONNRESET init failed.
int CreateMutexAndInit(MutexHandle* out);
// 0; -ENOENT null handle, -ENOBUFS when the lock call fails.
int LockMutex(MutexHandle mutex);
// 0; -ENOENT null handle, -ESHUTDOWN when the unlock call fails.
int UnlockMutex(MutexHandle mutex);
// 0 and the memory freed; -ENOENT null, -ETOOMANYREFS when destroy fails (memory kept).
int DestroyMutex(MutexHandle mutex);

// A module-wide lock made on first use: the guard of a module's own init and
// release, which may run before anything else of the SDK has. Define one as
// `constinit` at namespace scope and reach it from any thread.
struct OnceMutex {
  std::once_flag once;
  MutexHandle handle = nullptr;
};
// The lock's handle, made by the first caller.
MutexHandle GetOnceMutex(OnceMutex* lock);
