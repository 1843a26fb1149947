// The in-process AAC queues.
#include "AACQueue.h"

#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/DebugLog.h"
#include "platform/Paths.h"

// The key comes from Plat_Ftok(id). The queue is created if missing, with owner read and write. A
// negative result means no queue, and every function here then returns at once.
int AACQueueOpen(int id) {
  int queue = msgget(Plat_Ftok(id), IPC_CREAT | 0600);
  if (queue < 0) {
    perror("create msg error ");
    LOG_ERROR("create msg error %d", id);
  }
  return queue;
}

void AACQueueDiscardStale(int queue, long type) {
  if (queue < 0) return;
  AACQueueMsg message;
  // MSG_NOERROR truncates oversized messages instead of failing, so the loop empties every message
  // of the type. The pointers they carry are not freed.
  while (msgrcv(queue, &message, sizeof(message.body), type, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

// Each message carries a heap pointer and a length, not the bytes. The taker owns and frees the
// copy, and a failed send frees it here. An interrupted send is retried.
int AACQueuePost(int queue, long type, const uint8_t* data, size_t length, int wait) {
  // Lengths above UINT32_MAX are refused, because the message stores them as uint32_t.
  if (queue < 0 || data == nullptr || length == 0 || length > UINT32_MAX) return -1;
  auto* copy = static_cast<uint8_t*>(malloc(length));
  if (copy == nullptr) return -1;
  memcpy(copy, data, length);
  AACQueueMsg message;
  memset(&message, 0, sizeof(message));
  message.type = type;
  message.body.data = copy;
  message.body.length = static_cast<uint32_t>(length);
  int result;
  do {
    result = msgsnd(queue, &message, sizeof(message.body), wait ? 0 : IPC_NOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    free(copy);
    return -1;
  }
  return 0;
}

// The result is 1 with a block, 0 when the queue is empty, interrupted or holds a foreign message,
// and -1 on error. The outputs are cleared first, so freeing *data is always possible.
int AACQueueTake(int queue, long type, uint8_t** data, uint32_t* length) {
  *data = nullptr;
  *length = 0;
  if (queue < 0) return -1;
  AACQueueMsg message;
  ssize_t got = msgrcv(queue, &message, sizeof(message.body), type, IPC_NOWAIT | MSG_NOERROR);
  if (got < 0) return errno == ENOMSG || errno == EINTR ? 0 : -1;
  if (static_cast<size_t>(got) != sizeof(message.body)) {
    // Not one of ours: its pointer means nothing here.
    LOG_WARN("queue message of %zd bytes dropped", got);
    return 0;
  }
  *data = message.body.data;
  *length = message.body.length;
  return 1;
}

void AACQueueDrainAndRemove(int queue, long type) {
  if (queue < 0) return;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  int taken;
  // Each taken block is freed until the queue is empty or a take fails; then the queue is removed.
  while ((taken = AACQueueTake(queue, type, &data, &length)) != 0) {
    if (taken < 0) break;
    free(data);
  }
  msgctl(queue, IPC_RMID, nullptr);
}
