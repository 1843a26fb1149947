// The System V queues that carry AAC-stage blocks inside the process: 1249
// (PCM blocks to the AAC encoder) and 1248 (AAC frames to the asynchronous
// decoder). A message holds a pointer to a heap copy of the data and its
// length; the receiver frees the copy. Only this process uses these queues,
// so they are created with mode 0600.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kAACDecoderQueueId = 1248;
constexpr int kAACEncoderQueueId = 1249;

// The message: type, then the pointer to the copy and its length (the pointer
// is pointer-sized in memory) and 8 bytes not used.
struct AACQueueMsg {
  long type;
  struct Body {
    uint8_t* data;
    uint32_t length;
    uint8_t unused[8];
  } body;
};

// Creates or opens queue id; -1 (logged "create msg error ") when it cannot.
int AACQueueOpen(int id);
// Receives every waiting message of the type without freeing its pointer:
// they come from an earlier run of the process.
void AACQueueDiscardStale(int queue, long type);
// Posts a heap copy of data. wait: block while the queue is full, else a full
// queue drops the block. 0, or -1 when nothing was posted (the copy is freed).
int AACQueuePost(int queue, long type, const uint8_t* data, size_t length, int wait);
// Takes one message without waiting: 1 with *data (the receiver frees it) and
// *length, 0 when none is waiting, -1 on a queue error.
int AACQueueTake(int queue, long type, uint8_t** data, uint32_t* length);
// Receives and frees every waiting message, then removes the queue.
void AACQueueDrainAndRemove(int queue, long type);
