// Thread-safe FIFO of typed messages (owned byte copies) with a blocking pop,
// used for the worker's inbox, the log queue, the identity queue and the
// signalling-out queues.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest message a queue takes.
#define ORVI_P2P_MSG_QUEUE_MAX_MSG 204800

typedef struct orvi_p2p_msg_queue orvi_p2p_msg_queue;

orvi_p2p_msg_queue* orvi_p2p_msg_queue_create(void);
// Marks the queue closed and releases blocked readers.
void orvi_p2p_msg_queue_close(orvi_p2p_msg_queue* q);
void orvi_p2p_msg_queue_destroy(orvi_p2p_msg_queue* q);
// Bytes queued.
size_t orvi_p2p_msg_queue_size(orvi_p2p_msg_queue* q);
// Copies and appends a message; count, 0 when count > 204800 or memory runs
// out, -1 when closed.
int orvi_p2p_msg_queue_push(orvi_p2p_msg_queue* q, uint32_t type, const void* data, uint32_t count);
// Waits for a message; copies at most *len bytes of the first one (the rest
// stays first in the queue), sets *len and *type; the bytes copied, -1 when
// the queue is or becomes closed.
int orvi_p2p_msg_queue_pop(orvi_p2p_msg_queue* q, uint32_t* type, void* buf, uint32_t* len);
// Like pop without waiting: 0 when empty.
int orvi_p2p_msg_queue_try_pop(orvi_p2p_msg_queue* q, uint32_t* type, void* buf, uint32_t* len);
