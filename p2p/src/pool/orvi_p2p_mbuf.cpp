// Buffer queues. Lock order: the queue's mutex, then (inside the slab's own
// functions) the slab allocator's. Buffer edits take no lock: a buffer
// belongs to one thread at a time.
#include "pool/orvi_p2p_mbuf.h"
#include "pool/orvi_p2p_locked.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

// A FIFO of buffers with a byte budget: charged covers every live buffer allocated from this pool,
// whether queued or not, while bytes_queued and bytes_taken are running totals moved by enqueue
// and by dequeue or read.
struct orvi_p2p_mbuf_pool {
  orvi_p2p_mbuf* head;
  orvi_p2p_mbuf* tail;
  pthread_mutex_t mutex;
  uint32_t charged;
  uint32_t limit;
  orvi_p2p_slab_allocator* slab;
  // Once set by close or destroy, enqueue and read return -1, dequeue returns null and is_empty
  // reports 1, even if buffers remain linked.
  uint32_t closed;
  uint64_t bytes_queued;
  uint64_t bytes_taken;
};

namespace {

const uint32_t kOverMark = 320000;

// The caller holds the mutex and has checked that the queue is not empty.
void unlink_first(orvi_p2p_mbuf_pool* q) {
  orvi_p2p_mbuf* b = q->head;
  q->head = b->next;
  if (q->head != nullptr) q->head->prev = nullptr;
  else q->tail = nullptr;
  b->next = b->prev = nullptr;
}

// The queue's mutex is held.
void release_locked(orvi_p2p_mbuf_pool* q, orvi_p2p_mbuf* b) {
  // Subtracts the charge recorded in the buffer, not a constant, and skips it when the buffer is
  // flagged as not charged.
  if ((b->flags & ORVI_P2P_MBUF_NOT_CHARGED) == 0) q->charged -= b->charge;
  orvi_p2p_slab_free(b);
}

}  // namespace

size_t orvi_p2p_mbuf_capacity(void) { return ORVI_P2P_MBUF_CHARGE - sizeof(orvi_p2p_mbuf); }

orvi_p2p_mbuf_pool* orvi_p2p_mbuf_pool_create(uint32_t limit, orvi_p2p_slab_allocator* slab) {
  // The header and its area share one slab block, so a block must hold the whole 1600-byte charge.
  if (slab == nullptr || orvi_p2p_slab_block_size(slab) < ORVI_P2P_MBUF_CHARGE) return nullptr;
  auto* q = static_cast<orvi_p2p_mbuf_pool*>(calloc(1, sizeof(orvi_p2p_mbuf_pool)));
  if (q == nullptr) return nullptr;
  pthread_mutex_init(&q->mutex, nullptr);
  q->limit = limit;
  q->slab = slab;
  return q;
}

void orvi_p2p_mbuf_pool_destroy(orvi_p2p_mbuf_pool* q) {
  if (q == nullptr) return;
  pthread_mutex_lock(&q->mutex);
  q->closed = 1;
  while (q->head != nullptr) {
    orvi_p2p_mbuf* b = q->head;
    unlink_first(q);
    release_locked(q, b);
  }
  pthread_mutex_unlock(&q->mutex);
  pthread_mutex_destroy(&q->mutex);
  free(q);
}

orvi_p2p_mbuf* orvi_p2p_mbuf_alloc(orvi_p2p_mbuf_pool* q, uint32_t size, uint32_t headroom) {
  // The capacity is 1600 minus the header; on a typical 64-bit build the header is 56 bytes, which
  // leaves 1544.
  if (q == nullptr || headroom > size || size > orvi_p2p_mbuf_capacity()) return nullptr;
  pthread_mutex_lock(&q->mutex);
  // The limit is checked before charging, so charged can overshoot it by up to 1599. With a limit
  // of 4000 it goes 0, 1600, 3200, 4800, and then allocation is refused.
  if (q->charged >= q->limit) {
    pthread_mutex_unlock(&q->mutex);
    return nullptr;
  }
  auto* b = static_cast<orvi_p2p_mbuf*>(orvi_p2p_slab_alloc(q->slab));
  if (b != nullptr) q->charged += ORVI_P2P_MBUF_CHARGE;
  pthread_mutex_unlock(&q->mutex);
  if (b == nullptr) return nullptr;
  b->next = b->prev = nullptr;
  b->pool = q;
  b->area = reinterpret_cast<uint8_t*>(b + 1);
  // With size 1200 and headroom 100, data starts 100 bytes into the area and len is 1100, which
  // leaves room to prepend headers later.
  b->data = b->area + headroom;
  b->len = size - headroom;
  b->charge = ORVI_P2P_MBUF_CHARGE;
  b->flags = 0;
  return b;
}

// Release does not unlink the buffer, so it must already be out of the queue.
void orvi_p2p_mbuf_free(orvi_p2p_mbuf* b) {
  if (b == nullptr) return;
  orvi_p2p_mbuf_pool* q = b->pool;
  pthread_mutex_lock(&q->mutex);
  release_locked(q, b);
  pthread_mutex_unlock(&q->mutex);
}

uint8_t* orvi_p2p_mbuf_push_head(orvi_p2p_mbuf* b, uint32_t n) {
  // Gives null and leaves the buffer unchanged when fewer than n bytes of head room remain before
  // data.
  if (static_cast<size_t>(b->data - b->area) < n) return nullptr;
  b->data -= n;
  b->len += n;
  return b->data;
}

uint8_t* orvi_p2p_mbuf_pull_head(orvi_p2p_mbuf* b, uint32_t n) {
  if (b->len < n) return nullptr;
  b->data += n;
  b->len -= n;
  return b->data;
}

uint8_t* orvi_p2p_mbuf_trim_tail(orvi_p2p_mbuf* b, uint32_t n) {
  if (b->len < n) return nullptr;
  b->len -= n;
  return b->data;
}

int orvi_p2p_mbuf_enqueue(orvi_p2p_mbuf_pool* q, orvi_p2p_mbuf* b) {
  pthread_mutex_lock(&q->mutex);
  if (q->closed) {
    pthread_mutex_unlock(&q->mutex);
    return -1;
  }
  // The buffer's length is added to bytes_queued at enqueue time.
  b->next = nullptr;
  b->prev = q->tail;
  if (q->tail != nullptr) q->tail->next = b;
  else q->head = b;
  q->tail = b;
  q->bytes_queued += b->len;
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

orvi_p2p_mbuf* orvi_p2p_mbuf_dequeue(orvi_p2p_mbuf_pool* q) {
  pthread_mutex_lock(&q->mutex);
  orvi_p2p_mbuf* b = nullptr;
  // The dequeued buffer stays charged until the caller frees it.
  if (!q->closed && q->head != nullptr) {
    b = q->head;
    unlink_first(q);
    q->bytes_taken += b->len;
  }
  pthread_mutex_unlock(&q->mutex);
  return b;
}

int orvi_p2p_mbuf_read(orvi_p2p_mbuf_pool* q, void* dest, uint32_t n) {
  pthread_mutex_lock(&q->mutex);
  if (q->closed) {
    pthread_mutex_unlock(&q->mutex);
    return -1;
  }
  orvi_p2p_mbuf* b = q->head;
  if (b == nullptr) {
    pthread_mutex_unlock(&q->mutex);
    return 0;
  }
  uint32_t copied;
  // With len 1000 and n 400, 400 bytes are copied and the buffer stays at the head with len 600; a
  // later read with n of at least 600 takes the rest and releases it.
  if (b->len <= n) {
    copied = b->len;
    memcpy(dest, b->data, copied);
    unlink_first(q);
    release_locked(q, b);
  } else {
    copied = n;
    memcpy(dest, b->data, copied);
    orvi_p2p_mbuf_pull_head(b, n);
  }
  // Partial reads count toward bytes_taken as well.
  q->bytes_taken += copied;
  pthread_mutex_unlock(&q->mutex);
  return static_cast<int>(copied);
}

int orvi_p2p_mbuf_pool_is_empty(orvi_p2p_mbuf_pool* q) {
  pthread_mutex_lock(&q->mutex);
  int empty = (q->closed || q->head == nullptr) ? 1 : 0;
  pthread_mutex_unlock(&q->mutex);
  return empty;
}

int orvi_p2p_mbuf_pool_close(orvi_p2p_mbuf_pool* q) {
  pthread_mutex_lock(&q->mutex);
  q->closed = 1;
  pthread_mutex_unlock(&q->mutex);
  // Returns -1 in every case, the same value is_closed reports for a closed queue.
  return -1;
}

int orvi_p2p_mbuf_pool_is_closed(orvi_p2p_mbuf_pool* q) {
  pthread_mutex_lock(&q->mutex);
  int closed = q->closed ? -1 : 0;
  pthread_mutex_unlock(&q->mutex);
  return closed;
}

uint64_t orvi_p2p_mbuf_pool_bytes_queued(orvi_p2p_mbuf_pool* q) {
  return read_locked(&q->mutex, q->bytes_queued);
}

uint64_t orvi_p2p_mbuf_pool_bytes_taken(orvi_p2p_mbuf_pool* q) {
  return read_locked(&q->mutex, q->bytes_taken);
}

uint32_t orvi_p2p_mbuf_pool_charged(orvi_p2p_mbuf_pool* q) {
  return read_locked(&q->mutex, q->charged);
}

uint32_t orvi_p2p_mbuf_pool_over_mark(orvi_p2p_mbuf_pool* q) {
  uint32_t charged = orvi_p2p_mbuf_pool_charged(q);
  // For example, 201 live buffers charge 321600 bytes, which gives 1600.
  return charged > kOverMark ? charged - kOverMark : 0;
}

int64_t orvi_p2p_mbuf_pool_room(orvi_p2p_mbuf_pool* q) {
  pthread_mutex_lock(&q->mutex);
  // The result can be negative because charged may overshoot the limit.
  int64_t room = static_cast<int64_t>(q->limit) - q->charged;
  pthread_mutex_unlock(&q->mutex);
  return room;
}
