// Thread records with deferred delete: a finished thread's record waits on one
// process-wide list until a later pass, run at every thread start and end,
// frees it. One manager mutex guards that list and every state word.
#include "orvi_adapter/system/uni_thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"

namespace {

struct ThreadRecord {
  pthread_t tid;
  uint32_t state;
  ThreadFunc func;
  void* arg;
  ThreadHook enter;
  ThreadHook exit;
  char name[THRD_NAME_MAX_LEN + 2];
  uni_list_head node;
};

struct DelThrdMgr {
  uni_list_head list;
  MutexHandle mutex;
};

std::atomic<DelThrdMgr*> g_mgr{nullptr};

DelThrdMgr* __cr_and_init_del_thrd_mag() {
  PR_DEBUG("Init Thread Del Mgr");
  auto* mgr = static_cast<DelThrdMgr*>(Malloc(sizeof(DelThrdMgr)));
  if (mgr == nullptr) {
    PR_ERR("Malloc Del Mgr Fails");
    return nullptr;
  }
  uni_list_init(&mgr->list);
  if (CreateMutexAndInit(&mgr->mutex) != OPRT_OK) {
    PR_ERR("Create Mutex Fails");
    Free(mgr);
    return nullptr;
  }
  return mgr;
}

// The manager is made once; without it no thread can be managed, so the
// caller refuses to start one.
DelThrdMgr* get_mgr() {
  static DelThrdMgr* mgr = [] {
    DelThrdMgr* made = __cr_and_init_del_thrd_mag();
    g_mgr.store(made);
    return made;
  }();
  return mgr;
}

uint32_t read_state(DelThrdMgr* mgr, ThreadRecord* rec) {
  LockMutex(mgr->mutex);
  uint32_t state = rec->state;
  UnlockMutex(mgr->mutex);
  return state;
}

void set_state(DelThrdMgr* mgr, ThreadRecord* rec, uint32_t state) {
  LockMutex(mgr->mutex);
  rec->state = state;
  UnlockMutex(mgr->mutex);
}

// Frees the finished records at the front of the delete list. A record whose
// thread is still running stops the pass; records behind it wait.
void __free_all_del_thrd_node() {
  DelThrdMgr* mgr = g_mgr.load();
  if (mgr == nullptr) return;
  for (;;) {
    LockMutex(mgr->mutex);
    if (uni_list_empty(&mgr->list)) {
      UnlockMutex(mgr->mutex);
      return;
    }
    ThreadRecord* rec = uni_list_entry(mgr->list.next, ThreadRecord, node);
    char name[sizeof(rec->name)];
    memcpy(name, rec->name, sizeof(name));
    if (rec->state != THRD_STA_FINISHED) {
      UnlockMutex(mgr->mutex);
      PR_DEBUG("del list not empty...deleting");
      PR_DEBUG("Thread:%s is still running..", name);
      return;
    }
    uni_list_del(&rec->node);
    pthread_t tid = rec->tid;
    UnlockMutex(mgr->mutex);
    PR_DEBUG("del list not empty...deleting");
    PR_DEBUG("Final Free Thread:%s", name);
    Free(rec);
    PR_DEBUG("real delete thread:0x%lx", static_cast<unsigned long>(tid));
  }
}

// Marks a running thread for deletion and queues its record: 0, or -1 while
// the thread has not reached its entry function.
int __add_del_thrd_node(DelThrdMgr* mgr, ThreadRecord* rec) {
  LockMutex(mgr->mutex);
  if (rec->state == THRD_STA_CREATED) {
    UnlockMutex(mgr->mutex);
    return -1;
  }
  rec->state = THRD_STA_DELETE;
  uni_list_add_tail(&rec->node, &mgr->list);
  UnlockMutex(mgr->mutex);
  return 0;
}

void* __WrapRunFunc(void* param) {
  auto* rec = static_cast<ThreadRecord*>(param);
  DelThrdMgr* mgr = g_mgr.load();
  __free_all_del_thrd_node();
  prctl(PR_SET_NAME, rec->name, 0, 0, 0);

  if (rec->enter != nullptr) {
    PR_DEBUG("enter Thread:%s func call", rec->name);
    rec->enter();
  }
  PR_DEBUG("Thread:%s Exec Start. Set to Running Status", rec->name);
  set_state(mgr, rec, THRD_STA_RUNNING);
  rec->func(rec->arg);

  // An entry that returned on its own lingers until somebody deletes it.
  while (read_state(mgr, rec) != THRD_STA_DELETE) uni_sleep_ms(200);

  if (rec->exit != nullptr) {
    PR_DEBUG("exit Thread:%s func call", rec->name);
    rec->exit();
  }
  PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", rec->name);
  set_state(mgr, rec, THRD_STA_FINISHED);
  // This pass may free our own record: nothing touches it afterwards.
  __free_all_del_thrd_node();
  return nullptr;
}

}  // namespace

int CreateAndStart(ThreadHandle* out, ThreadHook enter, ThreadHook exit, ThreadFunc func, void* arg,
                   const ThreadParams* params) {
  if (out == nullptr || func == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  if (get_mgr() == nullptr) {
    PR_ERR("Malloc Thread Mgr Fails");
    return OPRT_MALLOC_FAILED;
  }
  auto* rec = static_cast<ThreadRecord*>(Malloc(sizeof(ThreadRecord)));
  if (rec == nullptr) {
    PR_ERR("Malloc Thread Mgr Fails");
    return OPRT_MALLOC_FAILED;
  }
  memset(rec, 0, sizeof(*rec));
  rec->state = THRD_STA_CREATED;
  rec->func = func;
  rec->arg = arg;
  rec->enter = enter;
  rec->exit = exit;
  if (params != nullptr && params->thrdname != nullptr) {
    strncpy(rec->name, params->thrdname, THRD_NAME_MAX_LEN);
  }
  uni_list_init(&rec->node);
  *out = rec;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int ret = pthread_create(&rec->tid, &attr, __WrapRunFunc, rec);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    PR_ERR("Create Thread Fails %d", ret);
    Free(rec);
    *out = nullptr;
    return OPRT_THRD_CREATE_FAILED;
  }
  return OPRT_OK;
}

int GetThrdSta(ThreadHandle handle) {
  if (handle == nullptr) {
    PR_ERR("Invalid Param");
    return -1;
  }
  return static_cast<int>(read_state(g_mgr.load(), static_cast<ThreadRecord*>(handle)));
}

int DeleteThrdHandle(ThreadHandle handle) {
  if (handle == nullptr) {
    PR_ERR("Invalid Param");
    return OPRT_INVALID_PARM;
  }
  auto* rec = static_cast<ThreadRecord*>(handle);
  DelThrdMgr* mgr = g_mgr.load();
  PR_DEBUG("Delete Thread:%s", rec->name);
  char name[sizeof(rec->name)];
  memcpy(name, rec->name, sizeof(name));
  if (__add_del_thrd_node(mgr, rec) != 0) return -1;
  // From here on the thread may finish and its record be freed at any time.
  PR_DEBUG("Add Thread:%s To Delete List", name);
  return OPRT_OK;
}
