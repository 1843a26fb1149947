// Byte-budgeted buffer queues (one per channel direction) over a slab
// allocator of 1600-byte blocks. Each live buffer is charged 1600 bytes
// against the queue's limit, whatever its length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pool/orvi_p2p_slab.h"

#define ORVI_P2P_MBUF_CHARGE 1600
// Flag bit: the buffer is not charged to its queue.
#define ORVI_P2P_MBUF_NOT_CHARGED 0x1

typedef struct orvi_p2p_mbuf_pool orvi_p2p_mbuf_pool;

typedef struct orvi_p2p_mbuf {
  struct orvi_p2p_mbuf* next;
  struct orvi_p2p_mbuf* prev;
  orvi_p2p_mbuf_pool* pool;
  uint8_t* area;  // start of the buffer area, right after this header
  uint8_t* data;
  uint32_t len;
  uint32_t charge;
  uint32_t flags;
} orvi_p2p_mbuf;

// Head room plus data a buffer can hold.
size_t orvi_p2p_mbuf_capacity(void);

orvi_p2p_mbuf_pool* orvi_p2p_mbuf_pool_create(uint32_t limit, orvi_p2p_slab_allocator* slab);
void orvi_p2p_mbuf_pool_destroy(orvi_p2p_mbuf_pool* q);
// Nothing when headroom > size, size > orvi_p2p_mbuf_capacity(), or the
// charged bytes have reached the limit.
orvi_p2p_mbuf* orvi_p2p_mbuf_alloc(orvi_p2p_mbuf_pool* q, uint32_t size, uint32_t headroom);
void orvi_p2p_mbuf_free(orvi_p2p_mbuf* b);
uint8_t* orvi_p2p_mbuf_push_head(orvi_p2p_mbuf* b, uint32_t n);
uint8_t* orvi_p2p_mbuf_pull_head(orvi_p2p_mbuf* b, uint32_t n);
uint8_t* orvi_p2p_mbuf_trim_tail(orvi_p2p_mbuf* b, uint32_t n);
// 0, -1 when closed.
int orvi_p2p_mbuf_enqueue(orvi_p2p_mbuf_pool* q, orvi_p2p_mbuf* b);
orvi_p2p_mbuf* orvi_p2p_mbuf_dequeue(orvi_p2p_mbuf_pool* q);
// Copies from the first buffer (all of it when it holds at most n bytes, and
// releases it); the count, 0 when empty, -1 when closed.
int orvi_p2p_mbuf_read(orvi_p2p_mbuf_pool* q, void* dest, uint32_t n);
int orvi_p2p_mbuf_pool_is_empty(orvi_p2p_mbuf_pool* q);
int orvi_p2p_mbuf_pool_close(orvi_p2p_mbuf_pool* q);
int orvi_p2p_mbuf_pool_is_closed(orvi_p2p_mbuf_pool* q);
uint64_t orvi_p2p_mbuf_pool_bytes_queued(orvi_p2p_mbuf_pool* q);
uint64_t orvi_p2p_mbuf_pool_bytes_taken(orvi_p2p_mbuf_pool* q);
// Charged bytes above 320000 (the channel's backlog), at least 0.
uint32_t orvi_p2p_mbuf_pool_over_mark(orvi_p2p_mbuf_pool* q);
int64_t orvi_p2p_mbuf_pool_room(orvi_p2p_mbuf_pool* q);
uint32_t orvi_p2p_mbuf_pool_charged(orvi_p2p_mbuf_pool* q);
