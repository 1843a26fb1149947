// Work a test does on the shared message module's thread (cmmod), where the
// SDK's services handle their messages and timer messages one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"

namespace sdktest {

// How many RunOnCmmodThread calls have posted their work and wait for it: a
// test that holds the module's thread sees there that work is queued behind.
inline std::atomic<int>& CmmodCallsWaiting() {
  static std::atomic<int> waiting{0};
  return waiting;
}

// Runs fn on the module's thread and waits until it has run: every message
// posted before it has been handled by then, and no handler or timer
// callback runs beside it. Without the module fn runs here. False when the
// module did not get to it within the time limit.
inline bool RunOnCmmodThread(std::function<void()> fn, int timeout_ms = 20000) {
  struct Call {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable ran;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  uint16_t id = 0;
  if (cmmod_get_free_msgid(&id) != 0) {
    call->fn();
    return true;
  }
  auto handler = [](MessageInfo* msg) {
    auto* held = static_cast<std::shared_ptr<Call>*>(msg->pMsgData);
    std::shared_ptr<Call> c = *held;
    delete held;
    c->fn();
    {
      std::lock_guard<std::mutex> guard(c->lock);
      c->done = true;
    }
    c->ran.notify_all();
  };
  if (cmmod_reg_msgcb(id, handler) != 0) return false;
  auto* held = new std::shared_ptr<Call>(call);
  if (cmmod_post_msg(id, held, sizeof(*held)) != 0) {
    delete held;
    cmmod_unreg_msgcb(id);
    return false;
  }
  bool done;
  ++CmmodCallsWaiting();
  {
    std::unique_lock<std::mutex> guard(call->lock);
    done = call->ran.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return call->done; });
  }
  --CmmodCallsWaiting();
  cmmod_unreg_msgcb(id);
  return done;
}

// Stops the online-log service where it runs: a line it is storing (its
// statistics rewritten through a temporary file in its folder) or a sync of
// its timer is over first, so the test may remove the folder afterwards.
inline bool StopLogServ() { return RunOnCmmodThread(log_serv_reset_for_test); }

}  // namespace sdktest
