// Result codes of the cloud SDK. Functions return 0 for success and a negative
// code otherwise; the generic ones equal the negated errno values the SDK has
// always used for them (-ENOENT invalid parameter, -ESRCH out of memory).
#pragma once

#include <cerrno>

static_assert(ENOENT == 2 && ESRCH == 3, "SDK result codes assume Linux errno values");

#define OPRT_OK 0
#define OPRT_COM_ERROR (-1)
#define OPRT_INVALID_PARM (-ENOENT)
#define OPRT_MALLOC_FAILED (-ESRCH)

// Semaphores.
#define OPRT_SEM_INIT_FAILED (-201)
#define OPRT_SEM_WAIT_FAILED (-202)
#define OPRT_SEM_POST_FAILED (-203)
// Threads.
#define OPRT_THRD_CREATE_FAILED (-302)
// Timer queue.
#define OPRT_TIMER_ID_EXIST (-401)
#define OPRT_TIMER_ID_NOT_FOUND (-402)
#define OPRT_TIMER_ID_INVALID (-403)
// Message queue.
#define OPRT_MSG_LIST_EMPTY (-502)
// Cloud link values missing or invalid.
#define OPRT_CR_CJSON_ERR (-803)
// Key-value store and cached records.
#define OPRT_NOT_FOUND (-901)
// Log framework.
#define OPRT_LOG_FILTERED (-1002)
#define OPRT_LOG_EMPTY (-1003)
