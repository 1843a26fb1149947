// Message queue of a message module: pending messages, a semaphore that counts
// them, and the table of handlers indexed by message id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_semaphore.h"
#include "orvi_adapter/utilities/uni_list.h"

// What a handler receives. The queue never frees the data: the handler owns it.
struct MessageInfo {
  int32_t msgID;
  void* pMsgData;
  size_t msgDataLen;
};

typedef void (*MsgHandler)(MessageInfo* msg);

struct MsgNode {
  uni_list_head node;
  MessageInfo msg;
};

struct MsgQueue {
  uni_list_head msgs;
  uint32_t count;
  MutexHandle mutex;
  SemHandle sem;            // counts pending messages (not a depth limit)
  MsgHandler* handlers;     // indexed by message id
  void** owners;            // data a slot's messages must carry, or null for any
  uint32_t* gens;           // registration number of each owned slot
  uint32_t next_gen;
  uint16_t table_size;      // grows by 4
  uint16_t used;
  int32_t run;              // 1 running, 0 stop requested, -1 loop ended
  MsgNode* current;         // the message being dispatched
};

#define MSG_TABLE_GROW 4
// Registration numbers travel with a 16-bit id in one pointer-sized value.
#define MSG_GEN_MASK static_cast<uint32_t>(UINTPTR_MAX >> 16)

// -ENOENT null out; -ESRCH out of memory or no mutex; the semaphore error.
int CreateMsgQueAndInit(MsgQueue** out);
// At the tail (normal posts) or the front (the stop message). 0; -ESRCH; the
// mutex or semaphore error.
int PostMessage(MsgQueue* queue, int32_t id, void* data, size_t len);
int PostInstancyMsg(MsgQueue* queue, int32_t id, void* data, size_t len);
// Posts (id, owner of the slot) when the slot still holds the registration
// gen; 0, or -1 when it does not (the message is then not posted).
int PostOwnedMsg(MsgQueue* queue, uint16_t id, uint32_t gen, size_t len);
// Waits for a message and returns the head without unlinking it; -502 empty.
int WaitMessage(MsgQueue* queue, MsgNode** out);
// Unlinks and frees the node (not its data).
int DelAndFreeMsg(MsgQueue* queue, MsgNode* node);
// Stops the dispatch loop (if it runs) and frees the queue, its handler table
// and the pending nodes (not their data). -1, freeing nothing, when a running
// loop does not stop within 100 ms.
int ReleaseMsgQue(MsgQueue* queue);

// Lowest empty slot, growing the table by 4 when all are taken (-ESRCH); not
// reserved. -1 when the table cannot grow further.
int MsgQueGetFreeId(MsgQueue* queue, uint16_t* id);
// Registers in the lowest empty slot in one step; the id goes to *id and the
// slot's registration number to *gen.
int MsgQueRegFree(MsgQueue* queue, MsgHandler handler, void* owner, uint16_t* id, uint32_t* gen);
// -ENOENT null handler or id not below the table size.
int MsgQueRegHandler(MsgQueue* queue, uint16_t id, MsgHandler handler, void* owner);
// Empties the slot. For an owned slot the pending messages it posted are
// dropped too, so a later owner of the id (perhaps at the same address)
// never receives them.
int MsgQueUnregHandler(MsgQueue* queue, uint16_t id);
// The module thread's loop: one message at a time, in posting order.
void MsgQueDispatch(MsgQueue* queue);
