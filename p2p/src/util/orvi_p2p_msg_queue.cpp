// Message queue: a list under one mutex, a condition variable for readers.
#include "util/orvi_p2p_msg_queue.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {

// count shrinks as partial reads take the front. data always has at least one byte allocated.
struct Message {
  Message* next;
  uint32_t type;
  uint32_t count;
  uint8_t* data;
};

}  // namespace

// bytes is the unread payload of all messages. Once closed is set, both push and pop return -1.
struct orvi_p2p_msg_queue {
  Message* head;
  Message* tail;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  size_t bytes;
  int closed;
};

orvi_p2p_msg_queue* orvi_p2p_msg_queue_create(void) {
  // calloc leaves head and tail null, bytes 0 and closed 0.
  auto* q = static_cast<orvi_p2p_msg_queue*>(calloc(1, sizeof(orvi_p2p_msg_queue)));
  if (q == nullptr) return nullptr;
  pthread_mutex_init(&q->mutex, nullptr);
  pthread_cond_init(&q->cond, nullptr);
  return q;
}

void orvi_p2p_msg_queue_close(orvi_p2p_msg_queue* q) {
  if (q == nullptr) return;
  pthread_mutex_lock(&q->mutex);
  q->closed = 1;
  // The broadcast wakes every reader blocked in pop. They return -1 even if messages remain.
  pthread_cond_broadcast(&q->cond);
  pthread_mutex_unlock(&q->mutex);
}

// Takes no lock, so no other thread may use the queue now. Any messages left are freed unread.
void orvi_p2p_msg_queue_destroy(orvi_p2p_msg_queue* q) {
  if (q == nullptr) return;
  if (q->bytes > 0) P2P_LOGI("destroy msg, remain size = %d\n", static_cast<int>(q->bytes));
  Message* m = q->head;
  while (m != nullptr) {
    Message* next = m->next;
    free(m->data);
    free(m);
    m = next;
  }
  pthread_cond_destroy(&q->cond);
  pthread_mutex_destroy(&q->mutex);
  free(q);
}

size_t orvi_p2p_msg_queue_size(orvi_p2p_msg_queue* q) {
  pthread_mutex_lock(&q->mutex);
  size_t bytes = q->bytes;
  pthread_mutex_unlock(&q->mutex);
  return bytes;
}

int orvi_p2p_msg_queue_push(orvi_p2p_msg_queue* q, uint32_t type, const void* data, uint32_t count) {
  if (q == nullptr) return -1;
  // Over-size or null-data messages are dropped with 0, not -1. A zero-byte message that is queued
  // also returns 0.
  if (count > ORVI_P2P_MSG_QUEUE_MAX_MSG || (count > 0 && data == nullptr)) return 0;
  auto* m = static_cast<Message*>(calloc(1, sizeof(Message)));
  if (m == nullptr) return 0;
  m->data = static_cast<uint8_t*>(malloc(count > 0 ? count : 1));
  if (m->data == nullptr) {
    free(m);
    return 0;
  }
  if (count > 0) memcpy(m->data, data, count);
  m->type = type;
  m->count = count;
  pthread_mutex_lock(&q->mutex);
  if (q->closed) {
    pthread_mutex_unlock(&q->mutex);
    free(m->data);
    free(m);
    return -1;
  }
  if (q->tail != nullptr) q->tail->next = m;
  else q->head = m;
  q->tail = m;
  q->bytes += count;
  pthread_cond_signal(&q->cond);
  pthread_mutex_unlock(&q->mutex);
  return static_cast<int>(count);
}

namespace {

// Takes from the first message; the queue's mutex is held.
int take_first(orvi_p2p_msg_queue* q, uint32_t* type, void* buf, uint32_t* len) {
  // Precondition: head is non-null. A buffer smaller than the message takes its front and leaves
  // the rest at the head; with count 10 and *len 4, 4 bytes are copied and 6 remain for the next
  // pop.
  Message* m = q->head;
  if (type != nullptr) *type = m->type;
  uint32_t copied;
  if (*len < m->count) {
    copied = *len;
    memcpy(buf, m->data, copied);
    memmove(m->data, m->data + copied, m->count - copied);
    m->count -= copied;
  } else {
    copied = m->count;
    if (copied > 0) memcpy(buf, m->data, copied);
    q->head = m->next;
    if (q->head == nullptr) q->tail = nullptr;
    free(m->data);
    free(m);
  }
  *len = copied;
  q->bytes -= copied;
  pthread_cond_signal(&q->cond);
  return static_cast<int>(copied);
}

}  // namespace

int orvi_p2p_msg_queue_pop(orvi_p2p_msg_queue* q, uint32_t* type, void* buf, uint32_t* len) {
  if (q == nullptr || len == nullptr) return -1;
  pthread_mutex_lock(&q->mutex);
  while (!q->closed && q->head == nullptr) pthread_cond_wait(&q->cond, &q->mutex);
  // After close, pop returns -1 instead of draining what is left.
  int result = q->closed ? -1 : take_first(q, type, buf, len);
  pthread_mutex_unlock(&q->mutex);
  return result;
}

int orvi_p2p_msg_queue_try_pop(orvi_p2p_msg_queue* q, uint32_t* type, void* buf, uint32_t* len) {
  if (q == nullptr || len == nullptr) return -1;
  pthread_mutex_lock(&q->mutex);
  // 0 means the queue is empty, which a zero-byte message also returns.
  int result;
  if (q->closed) result = -1;
  else if (q->head == nullptr) result = 0;
  else result = take_first(q, type, buf, len);
  pthread_mutex_unlock(&q->mutex);
  return result;
}
