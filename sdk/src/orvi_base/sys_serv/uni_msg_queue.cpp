// Message queue and its dispatch loop. Posting is safe from any thread (queue
// mutex plus semaphore); handlers run one at a time on the module thread.
#include "orvi_base/sys_serv/uni_msg_queue.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The node is allocated before taking the lock. If locking fails, the node is freed and the caller
// keeps the data.
int post(MsgQueue* queue, int32_t id, void* data, size_t len, bool front) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  auto* node = static_cast<MsgNode*>(Malloc(sizeof(MsgNode)));
  if (node == nullptr) return OPRT_MALLOC_FAILED;
  node->msg.msgID = id;
  node->msg.pMsgData = data;
  node->msg.msgDataLen = len;
  int ret = LockMutex(queue->mutex);
  if (ret != OPRT_OK) {
    Free(node);
    return ret;
  }
  // Front posts go to the head and run next, ahead of earlier messages.
  if (front) {
    uni_list_add(&node->node, &queue->msgs);
  } else {
    uni_list_add_tail(&node->node, &queue->msgs);
  }
  queue->count++;
  UnlockMutex(queue->mutex);
  // One semaphore count per queued node. It is posted after the unlock, so the woken dispatcher
  // can take the mutex at once.
  return SemaphorePost(queue->sem);
}

// Grows the handler table by 4 empty slots; called with the mutex held.
int grow_table(MsgQueue* queue) {
  // The sum is computed in 32 bits, so the limit is checked before narrowing: table_size 65532 + 4
  // = 65536 > 0xFFFF is refused, which keeps every id within 16 bits.
  uint32_t size = queue->table_size + MSG_TABLE_GROW;
  if (size > 0xFFFF) return OPRT_COM_ERROR;
  auto* handlers = static_cast<MsgHandler*>(Malloc(size * sizeof(MsgHandler)));
  auto* owners = static_cast<void**>(Malloc(size * sizeof(void*)));
  auto* gens = static_cast<uint32_t*>(Malloc(size * sizeof(uint32_t)));
  // All three arrays are allocated before any old one is replaced, so a failure leaves the old
  // table in use.
  if (handlers == nullptr || owners == nullptr || gens == nullptr) {
    Free(handlers);
    Free(owners);
    Free(gens);
    return OPRT_MALLOC_FAILED;
  }
  // New slots are zeroed: a null handler marks a free slot, and gen 0 means no owned registration.
  memset(handlers, 0, size * sizeof(MsgHandler));
  memset(owners, 0, size * sizeof(void*));
  memset(gens, 0, size * sizeof(uint32_t));
  if (queue->table_size != 0) {
    memcpy(handlers, queue->handlers, queue->table_size * sizeof(MsgHandler));
    memcpy(owners, queue->owners, queue->table_size * sizeof(void*));
    memcpy(gens, queue->gens, queue->table_size * sizeof(uint32_t));
  }
  Free(queue->handlers);
  Free(queue->owners);
  Free(queue->gens);
  queue->handlers = handlers;
  queue->owners = owners;
  queue->gens = gens;
  queue->table_size = static_cast<uint16_t>(size);
  return OPRT_OK;
}

// Lowest empty slot with the mutex held, growing the table when needed.
int free_slot_locked(MsgQueue* queue, uint16_t* id) {
  // Linear scan for the lowest null handler: with slots 0, 1 and 3 taken in a table of 4, the
  // result is 2.
  for (uint32_t i = 0; i < queue->table_size; ++i) {
    if (queue->handlers[i] == nullptr) {
      *id = static_cast<uint16_t>(i);
      return OPRT_OK;
    }
  }
  // When every slot is taken, the first new slot equals the old size: a full table of 4 grows to 8
  // and yields id 4.
  uint16_t first_new = queue->table_size;
  int ret = grow_table(queue);
  if (ret != OPRT_OK) return ret;
  *id = first_new;
  return OPRT_OK;
}

}  // namespace

int CreateMsgQueAndInit(MsgQueue** out) {
  if (out == nullptr) {
    PR_ERR("create msg queue fails, invalid param");
    return OPRT_INVALID_PARM;
  }
  auto* queue = static_cast<MsgQueue*>(Malloc(sizeof(MsgQueue)));
  if (queue == nullptr) {
    PR_ERR("malloc fails %d", OPRT_MALLOC_FAILED);
    return OPRT_MALLOC_FAILED;
  }
  // Zeroing gives table size 0 with null arrays, run 0 and next_gen 0, so the first free-id
  // request grows the table.
  memset(queue, 0, sizeof(*queue));
  uni_list_init(&queue->msgs);
  if (CreateMutexAndInit(&queue->mutex) != OPRT_OK) {
    PR_ERR("create mutex fails");
    Free(queue);
    // Any mutex failure is reported as OPRT_MALLOC_FAILED.
    return OPRT_MALLOC_FAILED;
  }
  // The initial count is 0, so WaitMessage blocks until the first post.
  int ret = CreateAndInitSemaphore(&queue->sem, 0, 1000);
  if (ret != OPRT_OK) {
    PR_ERR("create semaphore fails");
    DestroyMutex(queue->mutex);
    Free(queue);
    return ret;
  }
  *out = queue;
  return OPRT_OK;
}

int PostMessage(MsgQueue* queue, int32_t id, void* data, size_t len) { return post(queue, id, data, len, false); }

int PostInstancyMsg(MsgQueue* queue, int32_t id, void* data, size_t len) {
  return post(queue, id, data, len, true);
}

// The data posted is the slot's current owner, and only while the slot still holds the
// registration number the caller carries. A timer registered with gen 7 finds gen 0 after
// unregistering, or a newer gen after reuse; in both cases the node is freed and OPRT_COM_ERROR is
// returned.
int PostOwnedMsg(MsgQueue* queue, uint16_t id, uint32_t gen, size_t len) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  auto* node = static_cast<MsgNode*>(Malloc(sizeof(MsgNode)));
  if (node == nullptr) return OPRT_MALLOC_FAILED;
  LockMutex(queue->mutex);
  // The bounds check runs before indexing gens, so an id from a table that was never grown to it
  // yields no owner.
  void* owner = id < queue->table_size && queue->gens[id] == gen ? queue->owners[id] : nullptr;
  if (owner != nullptr) {
    node->msg.msgID = id;
    node->msg.pMsgData = owner;
    node->msg.msgDataLen = len;
    uni_list_add_tail(&node->node, &queue->msgs);
    queue->count++;
  }
  UnlockMutex(queue->mutex);
  if (owner == nullptr) {
    Free(node);
    return OPRT_COM_ERROR;
  }
  return SemaphorePost(queue->sem);
}

// Retries the wait when it is interrupted by a signal. The head node is only marked current, not
// unlinked, so MsgQueUnregHandler leaves the message being handled alone. An empty list after a
// wake means nodes were removed by unregistering.
int WaitMessage(MsgQueue* queue, MsgNode** out) {
  if (queue == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  int ret;
  while ((ret = SemaphoreWait(queue->sem)) != OPRT_OK) {
    if (errno != EINTR) return ret;
  }
  LockMutex(queue->mutex);
  if (uni_list_empty(&queue->msgs)) {
    UnlockMutex(queue->mutex);
    return OPRT_MSG_LIST_EMPTY;
  }
  *out = uni_list_entry(queue->msgs.next, MsgNode, node);
  queue->current = *out;
  UnlockMutex(queue->mutex);
  return OPRT_OK;
}

int DelAndFreeMsg(MsgQueue* queue, MsgNode* node) {
  if (queue == nullptr || node == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  uni_list_del(&node->node);
  queue->count--;
  // Clearing current lets a later unregister drop messages of that id again.
  if (queue->current == node) queue->current = nullptr;
  UnlockMutex(queue->mutex);
  Free(node);
  return OPRT_OK;
}

int MsgQueGetFreeId(MsgQueue* queue, uint16_t* id) {
  if (queue == nullptr || id == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  int ret = free_slot_locked(queue, id);
  UnlockMutex(queue->mutex);
  return ret;
}

// Slot search and registration happen under one lock hold, so two callers never get the same id.
int MsgQueRegFree(MsgQueue* queue, MsgHandler handler, void* owner, uint16_t* id, uint32_t* gen) {
  if (queue == nullptr || handler == nullptr || id == nullptr || gen == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  int ret = free_slot_locked(queue, id);
  if (ret == OPRT_OK) {
    queue->handlers[*id] = handler;
    queue->owners[*id] = owner;
    // The registration number advances within MSG_GEN_MASK and skips 0 when it wraps.
    queue->next_gen = (queue->next_gen + 1) & MSG_GEN_MASK;
    if (queue->next_gen == 0) queue->next_gen = 1;   // 0 marks no registration
    queue->gens[*id] = queue->next_gen;
    *gen = queue->next_gen;
    queue->used++;
  }
  UnlockMutex(queue->mutex);
  return ret;
}

int MsgQueRegHandler(MsgQueue* queue, uint16_t id, MsgHandler handler, void* owner) {
  if (queue == nullptr || handler == nullptr) return OPRT_INVALID_PARM;
  int ret = OPRT_OK;
  LockMutex(queue->mutex);
  if (id >= queue->table_size) {
    ret = OPRT_INVALID_PARM;
  } else {
    // The used count rises only for an empty slot, so re-registering an id is not counted twice.
    if (queue->handlers[id] == nullptr) queue->used++;
    queue->handlers[id] = handler;
    queue->owners[id] = owner;
    // Gen 0 never equals a number handed out by MsgQueRegFree, so PostOwnedMsg never posts to a
    // slot registered this way.
    queue->gens[id] = 0;
  }
  UnlockMutex(queue->mutex);
  return ret;
}

int MsgQueUnregHandler(MsgQueue* queue, uint16_t id) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  uni_list_head dropped;
  uni_list_init(&dropped);
  int ret = OPRT_OK;
  LockMutex(queue->mutex);
  if (id >= queue->table_size) {
    ret = OPRT_INVALID_PARM;
  } else {
    void* owner = queue->owners[id];
    if (queue->handlers[id] != nullptr) queue->used--;
    queue->handlers[id] = nullptr;
    queue->owners[id] = nullptr;
    queue->gens[id] = 0;
    // The semaphore keeps counting them; the loop then finds the list short
    // and waits again.
    uni_list_head* pos = queue->msgs.next;
    // Only owned slots have their queued messages dropped. Messages for a plain handler stay
    // queued, and dispatch later frees them unhandled because the slot is now null.
    while (owner != nullptr && pos != &queue->msgs) {
      MsgNode* node = uni_list_entry(pos, MsgNode, node);
      pos = pos->next;
      // The current node is skipped because the dispatcher still uses it and frees it in
      // DelAndFreeMsg.
      if (node != queue->current && node->msg.msgID == id && node->msg.pMsgData == owner) {
        uni_list_del(&node->node);
        queue->count--;
        uni_list_add_tail(&node->node, &dropped);
      }
    }
  }
  UnlockMutex(queue->mutex);
  // Nodes are freed after the unlock. Their data is the owner and is not freed here.
  while (!uni_list_empty(&dropped)) {
    MsgNode* node = uni_list_entry(dropped.next, MsgNode, node);
    uni_list_del(&node->node);
    Free(node);
  }
  return ret;
}

void MsgQueDispatch(MsgQueue* queue) {
  LockMutex(queue->mutex);
  // The state 1 tells ReleaseMsgQue that a loop runs and must be woken.
  queue->run = 1;
  UnlockMutex(queue->mutex);
  for (;;) {
    LockMutex(queue->mutex);
    int32_t run = queue->run;
    UnlockMutex(queue->mutex);
    if (run == 0) break;

    MsgNode* node = nullptr;
    // Any wait failure, including an empty list, goes back to the run check.
    if (WaitMessage(queue, &node) != OPRT_OK) continue;
    MsgHandler handler = nullptr;
    LockMutex(queue->mutex);
    // Ids at or above the table size get no handler, like the wake-up id table_size + 1 from
    // ReleaseMsgQue; such a node is just freed.
    auto id = static_cast<uint16_t>(node->msg.msgID);
    if (id < queue->table_size) {
      handler = queue->handlers[id];
      // A message of an owned slot that carries other data was posted for an
      // earlier owner of the id: drop it.
      void* owner = queue->owners[id];
      if (owner != nullptr && owner != node->msg.pMsgData) handler = nullptr;
    }
    UnlockMutex(queue->mutex);
    // The handler runs outside the lock, so it can post to or register on this queue, which takes
    // the same mutex.
    if (handler != nullptr) handler(&node->msg);
    DelAndFreeMsg(queue, node);
  }
  LockMutex(queue->mutex);
  // -1 tells ReleaseMsgQue that the loop has left and the queue can go.
  queue->run = -1;
  UnlockMutex(queue->mutex);
}

int ReleaseMsgQue(MsgQueue* queue) {
  if (queue == nullptr) return OPRT_INVALID_PARM;
  LockMutex(queue->mutex);
  // If no loop ever ran, as when cmmod_init's thread fails to start, the queue is freed at once
  // without waiting.
  bool running = queue->run == 1;
  queue->run = 0;
  UnlockMutex(queue->mutex);
  if (running) {
    // The wake-up message is posted at the front so the blocked wait returns at once. Its id is
    // past the table, so no handler runs.
    PostInstancyMsg(queue, queue->table_size + 1, nullptr, 0);
    bool ended = false;
    // The wait lasts at most 10 rounds of 10 ms, about 100 ms. After that the queue is kept and an
    // error is returned.
    for (int round = 0; round < 10 && !ended; ++round) {
      LockMutex(queue->mutex);
      ended = queue->run == -1;
      UnlockMutex(queue->mutex);
      if (!ended) uni_sleep_ms(10);
    }
    if (!ended) {
      PR_ERR("msg loop still running, queue kept");
      return OPRT_COM_ERROR;
    }
  }
  DestroyMutex(queue->mutex);
  DestroySemaphore(queue->sem);
  Free(queue->handlers);
  Free(queue->owners);
  Free(queue->gens);
  // Nodes still queued are freed, but the data they carry is not.
  while (!uni_list_empty(&queue->msgs)) {
    MsgNode* node = uni_list_entry(queue->msgs.next, MsgNode, node);
    uni_list_del(&node->node);
    Free(node);
  }
  Free(queue);
  return OPRT_OK;
}
