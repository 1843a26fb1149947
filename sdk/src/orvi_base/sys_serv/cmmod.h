// The shared message module "cmmod": one thread that runs the handler
// registered for each posted message id, one message at a time, in posting
// order. Timer messages are system timers whose expiry posts a message, so
// their callbacks run on the module thread too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvi_base/sys_serv/uni_msg_queue.h"

struct TmMsg;
typedef void (*TmMsgCallback)(TmMsg* tm_msg);

// A timer message; the callback reads its caller data from `data`.
struct TmMsg {
  uint16_t timer_id;
  uint16_t msg_id;
  TmMsgCallback cb;
  void* data;
};

// Once (0 when it exists): starts the system timers, the queue and the thread.
int cmmod_init(void);
// The lowest free handler slot, growing the table by 4 when all are taken. Not
// reserved: register right after. -ENOENT without module, -ESRCH, -1.
int cmmod_get_free_msgid(uint16_t* id);
// 0; -ENOENT for a null handler or an id not below the table size.
int cmmod_reg_msgcb(uint16_t id, MsgHandler handler);
int cmmod_unreg_msgcb(uint16_t id);
// Appends a message; on success the handler owns the data. -ENOENT without
// module, -ESRCH, or the mutex or semaphore error.
int cmmod_post_msg(int32_t id, void* data, size_t len);
// Posts a Malloc'd copy of len bytes.
int cmmod_post_msg_copy(int32_t id, const void* data, size_t len);

// Timer messages. Release a timer message on the module thread (or while it
// cannot fire): its callback may otherwise be running.
int cmmod_cr_tm_msg_hand(TmMsgCallback cb, void* data, TmMsg** out);
// Type 0 once, nonzero cyclic; interval 0 keeps the stored interval.
int cmmod_start_tm_msg(TmMsg* tm_msg, uint32_t interval_ms, uint32_t type);
int cmmod_stop_tm_msg(TmMsg* tm_msg);
void cmmod_release_tm_msg(TmMsg* tm_msg);
