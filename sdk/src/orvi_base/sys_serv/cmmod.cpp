// The "cmmod" message module and its timer messages.
#include "orvi_base/sys_serv/cmmod.h"

#include <atomic>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/sys_timer.h"

namespace {

struct CmModule {
  ThreadHandle thread;
  MsgQueue* queue;
};

CmModule g_mod;
std::atomic<MsgQueue*> g_queue{nullptr};   // set once the module runs

constinit OnceMutex g_init_lock;

void cmmod_thread(void* arg) { MsgQueDispatch(static_cast<MsgQueue*>(arg)); }

// Runs on the module thread for every expiry of a timer message.
void tm_msg_handler(MessageInfo* msg) {
  auto* tm_msg = static_cast<TmMsg*>(msg->pMsgData);
  if (tm_msg != nullptr && tm_msg->cb != nullptr) tm_msg->cb(tm_msg);
}

// The timer carries the message id and the slot's registration number, not
// the handle: the handle is taken from the slot when the registration still
// holds, so a timer message released in the meantime posts nothing, even when
// its id (or its memory) went to a new timer message.
void* timer_arg(uint16_t msg_id, uint32_t gen) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(gen) << 16) | msg_id);
}

// Runs on the timer thread.
void tm_msg_expired(uint32_t, void* arg) {
  MsgQueue* queue = g_queue.load();
  if (queue == nullptr) return;
  auto value = reinterpret_cast<uintptr_t>(arg);
  PostOwnedMsg(queue, static_cast<uint16_t>(value & 0xFFFF), static_cast<uint32_t>(value >> 16), sizeof(TmMsg*));
}

}  // namespace

int cmmod_init(void) {
  MutexHandle lock = GetOnceMutex(&g_init_lock);
  LockMutex(lock);
  if (g_queue.load() != nullptr) {
    UnlockMutex(lock);
    return OPRT_OK;
  }
  int ret = system_timer_init();
  if (ret == OPRT_OK) ret = CreateMsgQueAndInit(&g_mod.queue);
  if (ret == OPRT_OK) {
    ThreadParams params{4096, 4, "cmmod"};
    ret = CreateAndStart(&g_mod.thread, nullptr, nullptr, cmmod_thread, g_mod.queue, &params);
    if (ret != OPRT_OK) {
      ReleaseMsgQue(g_mod.queue);
      g_mod.queue = nullptr;
    }
  }
  if (ret == OPRT_OK) g_queue.store(g_mod.queue);
  UnlockMutex(lock);
  if (ret != OPRT_OK) PR_ERR("cmmod init fails %d", ret);
  return ret;
}

int cmmod_get_free_msgid(uint16_t* id) {
  MsgQueue* queue = g_queue.load();
  if (queue == nullptr || id == nullptr) return OPRT_INVALID_PARM;
  return MsgQueGetFreeId(queue, id);
}

int cmmod_reg_msgcb(uint16_t id, MsgHandler handler) {
  MsgQueue* queue = g_queue.load();
  if (queue == nullptr) return OPRT_INVALID_PARM;
  return MsgQueRegHandler(queue, id, handler, nullptr);
}

int cmmod_unreg_msgcb(uint16_t id) {
  MsgQueue* queue = g_queue.load();
  if (queue == nullptr) return OPRT_INVALID_PARM;
  return MsgQueUnregHandler(queue, id);
}

int cmmod_post_msg(int32_t id, void* data, size_t len) {
  MsgQueue* queue = g_queue.load();
  if (queue == nullptr) return OPRT_INVALID_PARM;
  return PostMessage(queue, id, data, len);
}

int cmmod_post_msg_copy(int32_t id, const void* data, size_t len) {
  if (data == nullptr && len != 0) return OPRT_INVALID_PARM;
  void* copy = Malloc(len);
  if (copy == nullptr) return OPRT_MALLOC_FAILED;
  if (len != 0) memcpy(copy, data, len);
  int ret = cmmod_post_msg(id, copy, len);
  if (ret != OPRT_OK) Free(copy);
  return ret;
}

int cmmod_cr_tm_msg_hand(TmMsgCallback cb, void* data, TmMsg** out) {
  MsgQueue* queue = g_queue.load();
  if (cb == nullptr || out == nullptr || queue == nullptr) return OPRT_INVALID_PARM;
  auto* tm_msg = static_cast<TmMsg*>(Malloc(sizeof(TmMsg)));
  if (tm_msg == nullptr) return OPRT_MALLOC_FAILED;
  tm_msg->cb = cb;
  tm_msg->data = data;
  // Id and handler in one step, so two threads never take the same slot.
  uint32_t gen = 0;
  int ret = MsgQueRegFree(queue, tm_msg_handler, tm_msg, &tm_msg->msg_id, &gen);
  if (ret != OPRT_OK) {
    Free(tm_msg);
    return ret;
  }
  ret = sys_add_timer(tm_msg_expired, timer_arg(tm_msg->msg_id, gen), &tm_msg->timer_id);
  if (ret != OPRT_OK) {
    MsgQueUnregHandler(queue, tm_msg->msg_id);
    Free(tm_msg);
    return ret;
  }
  *out = tm_msg;
  return OPRT_OK;
}

int cmmod_start_tm_msg(TmMsg* tm_msg, uint32_t interval_ms, uint32_t type) {
  if (tm_msg == nullptr) return OPRT_INVALID_PARM;
  return sys_start_timer(tm_msg->timer_id, interval_ms, type);
}

int cmmod_stop_tm_msg(TmMsg* tm_msg) {
  if (tm_msg == nullptr) return OPRT_INVALID_PARM;
  return sys_stop_timer(tm_msg->timer_id);
}

void cmmod_release_tm_msg(TmMsg* tm_msg) {
  if (tm_msg == nullptr) return;
  MsgQueue* queue = g_queue.load();
  if (queue != nullptr) MsgQueUnregHandler(queue, tm_msg->msg_id);
  sys_delete_timer(tm_msg->timer_id);
  Free(tm_msg);
}
