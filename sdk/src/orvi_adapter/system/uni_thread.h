// Threads of the cloud SDK. Every SDK thread is started with CreateAndStart and
// ended with DeleteThrdHandle; threads are never joined. A thread whose handle
// is marked for deletion finishes, and its record is freed by whichever SDK
// thread next starts or ends.
#pragma once

#include <cstdint>

typedef void* ThreadHandle;

// Stack size and priority are not applied on this platform; only the name is
// used (at most 10 characters are kept).
struct ThreadParams {
  uint32_t stackDepth;
  uint32_t priority;
  const char* thrdname;
};

typedef void (*ThreadFunc)(void* arg);
typedef void (*ThreadHook)(void);

// Values of GetThrdSta.
enum {
  THRD_STA_CREATED = 0,    // not yet in its entry function
  THRD_STA_RUNNING = 1,
  THRD_STA_DELETE = 2,     // DeleteThrdHandle was called
  THRD_STA_FINISHED = 3,
};

#define THRD_NAME_MAX_LEN 10

// Starts a detached thread running func(arg), with the optional hooks before and
// after it. 0 and the handle in *out; -ENOENT null out or func; -ESRCH out of
// memory; -302 when the thread cannot be created (*out is then null).
int CreateAndStart(ThreadHandle* out, ThreadHook enter, ThreadHook exit, ThreadFunc func, void* arg,
                   const ThreadParams* params);
// The state word (0-3); -1 for a null handle. SDK thread loops run while it is 1.
int GetThrdSta(ThreadHandle handle);
// Marks the thread for deletion and queues its record; never waits. 0; -1 when
// the thread has not reached its entry function yet (retry later); -ENOENT null.
// The handle must not be used after this succeeded.
int DeleteThrdHandle(ThreadHandle handle);
