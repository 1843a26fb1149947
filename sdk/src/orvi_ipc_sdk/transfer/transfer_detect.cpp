// The session-detect thread of the transfer module: every 10 s it closes
// the sessions whose streams stopped moving for 20 minutes.
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

namespace {
// The log-sequence step of each session's pass: handle, passes without new
// frames, frames sent.
constexpr uint8_t kStepDetectPass = 51;
}  // namespace

// One pass: a session whose count of audio frames and I-frames sent has not
// moved for idle_passes passes is closed.
void DetectPass() {
  std::lock_guard<std::mutex> pass_guard(g.detect_lock);
  for (int i = 0; i < g.max_clients; ++i) {
    Session& s = g.sessions[i];
    int handle = -1;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.in_use == 0) continue;
      uint32_t now = s.audio_sent.load() + s.iframes_sent.load();
      s.detect_static = now == s.detect_last ? s.detect_static + 1 : 0;
      s.detect_last = now;
      PR_DEBUG("session[%d] detech staticCnt[%d]lstCnt[%d]vIFrameCnt[%d]", s.handle, s.detect_static, now,
               s.iframes_sent.load());
      SeqText(kStepDetectPass, "|%d|%04u|%04u", s.handle, s.detect_static, now);
      if (s.detect_static >= g.idle_passes) handle = s.handle;
    }
    if (handle >= 0) {
      PR_NOTICE("session[%d] staticCnt[%u]must close", handle, s.detect_static);
      Ops().close(handle, TRANSFER_CLOSE_IDLE);
      SeqInt(52, handle);
    }
  }
  PR_DEBUG("session detect run");
}

// Every 100 steps (10 s), leaving at once when stopped.
void __p2p_session_detech() {
  g.detect_alive = 1;
  while (g.detect_run.load() == 1) {
    for (int step = 0; step < 100 && g.detect_run.load() == 1; ++step) SleepMs(g.detect_step_ms);
    if (g.detect_run.load() != 1) break;
    if (!g.detect_manual.load()) DetectPass();
  }
  g.detect_alive = 0;
}

}  // namespace transfer_internal
