// The listen thread of the transfer module: every session the library
// accepts is handed to the WebRTC layer or, for the app's own protocol,
// must prove the P2P password and local key before it takes a slot of the
// table with its sender and command threads.
#include <cstring>
#include <thread>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"

namespace transfer_internal {

namespace {

void CloseWith(int handle, int reason, uint8_t step) {
  Ops().close(handle, reason);
  SeqError(step, handle);
  if (g.seq != nullptr) clear_log_seq(g.seq);
}

// Reads the 104-byte user record: 0, or the reason it failed (logged).
int ReadUserInfo(int handle, TransferUserInfo* info) {
  uint8_t buf[TRANSFER_USER_INFO_LEN];
  int have = 0;
  for (int attempt = 0; attempt < 100 && have < TRANSFER_USER_INFO_LEN; ++attempt) {
    int len = TRANSFER_USER_INFO_LEN - have;
    int ret = Ops().recv(handle, kChannelCmd, buf + have, &len, 100);
    if (ret == -12 || ret == -13 || ret == -14) {
      PR_DEBUG("session[%d] was close by client ret[%d]", handle, ret);
      return -1;
    }
    if (ret == 0 && len > 0) have += len;
  }
  if (have < TRANSFER_USER_INFO_LEN) {
    PR_ERR("get userinfo timeout session[%d]", handle);
    return -1;
  }
  int ret = transfer_parse_user_info(buf, sizeof(buf), info);
  if (ret == TRANSFER_USER_BAD_MARK) {
    PR_ERR("session[%d] read data error mark[0x%x]", handle, info->mark);
    return -1;
  }
  return ret;
}

int StartSession(int client, int handle) {
  Session& s = g.sessions[client];
  std::lock_guard<std::mutex> guard(s.lock);
  s.handle = handle;
  s.lib_flag = 1;
  s.video_run = 1;
  s.video_alive = 1;
  s.cmd_state = 1;
  s.in_use = 1;
  s.cmd_bits = 0;
  try {
    std::thread(__p2p_video_send_proc, &s).detach();
  } catch (...) {
    PR_ERR("create p2p video send task failed session[%d]idx[%d]", handle, client);
    s.video_alive = 0;
    s.in_use = 0;
    s.handle = -1;
    CloseWith(handle, TRANSFER_CLOSE_THREAD, 19);
    return -1;
  }
  try {
    s.cmd_alive = 1;
    std::thread(__p2p_sessions_proc, &s).detach();
  } catch (...) {
    PR_ERR("session[%d] proc_task start failed", handle);
    s.cmd_alive = 0;
    s.video_run = 2;
    s.in_use = 0;
    s.handle = -1;
    CloseWith(handle, TRANSFER_CLOSE_THREAD, 20);
    return -1;
  }
  int online = ++g.online;
  PR_NOTICE("create p2p sessions. cur online session num = %d", online);
  return 0;
}

}  // namespace

void __p2p_mqtt_listen_sessions() {
  g.listen_alive = 1;
  int created = 0, reported = 0;
  while (g.listen_run.load() == 1) {
    SeqStep(16);
    int handle = Ops().listen();
    if (g.listen_run.load() != 1) break;
    if (handle <= 0) {
      PR_ERR("listen failed session[%d] ", handle);
      SleepMs(1000);
      continue;
    }
    RtcSessionInfoView view{};
    Ops().session_info(handle, &view);
    if (view.is_webrtc) {
      // WebRTC viewers run in the WebRTC layer; the device counts them as
      // viewers like the app's own sessions.
      if (orvi_ipc_webrtc_create_session(handle, view.session_id) != 0) {
        Ops().close(handle, TRANSFER_CLOSE_WEBRTC);
      } else {
        RaiseEvent(TRANSFER_EV_VIDEO_START, 10, 2);
      }
      continue;
    }
    if (g.secret.load()) {
      PR_NOTICE("cur in secret mode exit");
      Ops().close(handle, TRANSFER_CLOSE_SECRET);
      continue;
    }
    PR_DEBUG("listen ok session[%d]", handle);
    TransferUserInfo info;
    int ok = ReadUserInfo(handle, &info) == 0 && transfer_check_user(&info, g.user, g.password, g.local_key);
    memset(&info, 0, sizeof(info));
    if (!ok) {
      // Neither the proof nor the password is logged.
      PR_ERR("auth failed");
      PR_ERR("check userinfo error");
      Ops().close(handle, TRANSFER_CLOSE_AUTH);
      PR_DEBUG("Close session[%d] ", handle);
      SeqError(17, handle);
      if (g.seq != nullptr) clear_log_seq(g.seq);
      if (!created && !reported) {
        PR_NOTICE("resend p2p passwd to service");
        reported = Ops().report_password(g.password) == 0;
      }
      continue;
    }
    PR_DEBUG("auth success");
    // A client that just left frees its slot once its command thread has
    // ended; the next client waits for that (up to a second) instead of
    // being refused as one too many.
    int slot = -1;
    for (int tries = 0; slot < 0 && tries < 100; ++tries) {
      bool closing = false;
      for (int i = 0; i < g.max_clients && slot < 0; ++i) {
        std::lock_guard<std::mutex> guard(g.sessions[i].lock);
        if (g.sessions[i].in_use == 0 && g.sessions[i].cmd_alive.load() == 0) slot = i;
        if (g.sessions[i].in_use == 0 && g.sessions[i].cmd_alive.load() != 0) closing = true;
      }
      if (slot >= 0 || !closing) break;
      SleepMs(10);
    }
    if (slot < 0) {
      PR_ERR("no value able session please check process");
      CloseWith(handle, TRANSFER_CLOSE_FULL, 18);
      for (uint32_t waited = 0; waited < g.full_pause_ms && g.listen_run.load() == 1; waited += 10) SleepMs(10);
      continue;
    }
    if (StartSession(slot, handle) == 0) created = 1;
  }
  g.listen_alive = 0;
}

}  // namespace transfer_internal
