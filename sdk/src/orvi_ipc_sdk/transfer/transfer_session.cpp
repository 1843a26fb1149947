// A P2P session's command thread: it assembles the command frames of
// channel 0 and hands each to the command table, and when the session goes
// it stops what the session still had running, waits for its sender and
// returns the slot to the table. Also the replies and the session's
// buffers, which the commands share.
#include <cstdlib>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/transfer/transfer_cmd.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

void __p2p_session_pack_resp(Session& s, const TransferCmdHeader& request, const uint32_t* words, uint32_t count) {
  uint8_t payload[64];
  for (uint32_t i = 0; i < count; ++i) transfer_put_u32(payload + 4 * i, words[i]);
  uint8_t frame[TRANSFER_CMD_HEADER_LEN + sizeof(payload)];
  uint32_t len = transfer_pack_reply(&request, payload, 4 * count, frame, sizeof(frame));
  int ret = Ops().send(s.handle, kChannelCmd, frame, static_cast<int>(len), -1);
  if (ret != static_cast<int>(len)) PR_ERR("p2p Write failed ret = %d", ret);
}

// true when the sender was seen outside a frame on two checks in a row;
// false after 300 checks (the caller then drops its command: its buffers may
// not be touched under the sender).
bool __p2p_wait_concurr_idle(Session& s) {
  int clear = 0;
  for (int check = 1; check <= 300; ++check) {
    clear = s.sending.load() == 0 ? clear + 1 : 0;
    if (clear >= 2) break;
    if (check % 100 == 0) PR_DEBUG("session[%d] wait ...", s.handle);
    SleepMs(30);
  }
  PR_DEBUG("session[%d] concurr idle[%d][%d]", s.handle, s.sending.load(), clear);
  return clear >= 2;
}

// A reply of any length (recordings of a day).
void SendReplyBytes(Session& s, const TransferCmdHeader& request, const uint8_t* payload, uint32_t len) {
  uint32_t size = TRANSFER_CMD_HEADER_LEN + len;
  uint8_t* frame = static_cast<uint8_t*>(malloc(size));
  if (frame == nullptr) {
    PR_ERR("malloc failed[%u]", size);
    return;
  }
  uint32_t n = transfer_pack_reply(&request, payload, len, frame, size);
  int ret = Ops().send(s.handle, kChannelCmd, frame, static_cast<int>(n), -1);
  if (ret != static_cast<int>(n)) PR_ERR("p2p Write failed ret = %d", ret);
  free(frame);
}


// The video frame and send buffers, allocated once per session.
bool EnsureVideoBuffers(Session& s) {
  if (s.frame_buf == nullptr) {
    s.frame_buf_size = orvi_ipc_max_frame_size();
    s.frame_buf = static_cast<uint8_t*>(malloc(s.frame_buf_size));
    if (s.frame_buf == nullptr) {
      PR_ERR("session[%d] pVideoData malloc failed", s.handle);
      return false;
    }
  }
  if (s.video_buf == nullptr) {
    s.video_buf = static_cast<uint8_t*>(malloc(kSendBufferLen));
    if (s.video_buf == nullptr) {
      PR_ERR("session[%d] rtpBuff malloc failed", s.handle);
      free(s.frame_buf);
      s.frame_buf = nullptr;
      return false;
    }
  }
  return true;
}

// The audio send buffer, allocated once per session and cleared for a new
// stream. The caller holds the session's audio lock, then its lock.
bool PrepareAudioBuffer(Session& s) {
  if (s.audio_buf == nullptr) s.audio_buf = static_cast<uint8_t*>(malloc(kSendBufferLen));
  if (s.audio_buf == nullptr) {
    PR_ERR("session[%d] rtpBuff malloc failed", s.handle);
    return false;
  }
  memset(s.audio_buf, 0, kSendBufferLen);
  return true;
}

namespace {

void FreeSessionBuffers(Session& s) {
  free(s.video_buf);
  free(s.audio_buf);
  free(s.frame_buf);
  free(s.dl_buf);
  s.video_buf = s.audio_buf = s.frame_buf = s.dl_buf = nullptr;
  s.frame_buf_size = s.dl_buf_size = 0;
}

// Stops at the device what the session runs: live video and audio, playback.
void __p2p_session_all_stop(Session& s) {
  uint32_t bits = s.cmd_bits;
  if (bits & kBitLiveVideo) {
    PR_DEBUG("session[%d] [%d] send video stop to dev", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_VIDEO_STOP, static_cast<uint32_t>(s.client), 1);
    orvi_ipc_ring_buffer_clean_user_state(VideoChannelOf(s), orvi_ipc_ring_buffer_p2p_user(s.client));
  }
  if (bits & kBitLiveAudio) {
    PR_DEBUG("session[%d] [%d] send audio stop to dev", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_AUDIO_STOP, static_cast<uint32_t>(s.client));
  }
  if (bits & (kBitPbVideo | kBitPbPaused)) RaiseEvent(TRANSFER_EV_PB_STOP, static_cast<uint32_t>(s.client));
  if (bits & kBitPbAudio) RaiseEvent(TRANSFER_EV_PB_AUDIO_OFF, static_cast<uint32_t>(s.client));
  PR_DEBUG("session[%d] cmd[%x]\n", s.handle, bits);
}

void __p2p_session_init(Session& s) {
  PR_DEBUG("session[%d]exit", s.handle);
  PR_DEBUG("close session[%d]", s.handle);
  SeqInt(41, s.handle);
  if (s.lib_flag == 1) Ops().close(s.handle, TRANSFER_CLOSE_END);
  __p2p_session_all_stop(s);
  orvi_ipc_download_end(s.client);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.in_use = 1;
    s.cmd_bits = 0;
  }
  __p2p_session_trans_speaker_stop(&s);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.video_run = 2;
  }
  orvi_ipc_ring_buffer_stop_user_wait(orvi_ipc_ring_buffer_p2p_user(s.client), 1);
  for (int step = 1; s.video_alive.load() != 0; ++step) {
    if (step % 100 == 0) PR_DEBUG("wait for video and audio task exit...");
    SleepMs(30);
  }
  orvi_ipc_ring_buffer_stop_user_wait(orvi_ipc_ring_buffer_p2p_user(s.client), 0);
  __p2p_wait_concurr_idle(s);
  int handle = s.handle;
  {
    std::lock_guard<std::mutex> audio_guard(s.audio_lock);
    std::lock_guard<std::mutex> guard(s.lock);
    FreeSessionBuffers(s);
    s.handle = -1;
    s.video_request = s.audio_request = 0;
    s.video_pts = s.video_ts = s.audio_pts = s.audio_ts = 0;
    s.iframe = 0;
    s.iframes_sent = 0;
    s.audio_sent = 0;
    s.lib_flag = 0;
    s.pb_header = s.dl_header = TransferCmdHeader{};
    s.dl_request = 0;
    s.detect_last = s.detect_static = 0;
    s.stream = DefaultStream();
    s.in_use = 0;
  }
  PR_DEBUG("init over session[%d]", handle);
  SeqError(42, handle);
  if (g.seq != nullptr) clear_log_seq(g.seq);
  --g.online;
}

bool SessionGone(int ret) {
  return ret == -1 || ret == -5 || ret == -11 || ret == -12 || ret == -13 || ret == -14;
}

}  // namespace

void __p2p_sessions_proc(Session* sp) {
  Session& s = *sp;
  PR_DEBUG("New Thread To proc New Session:%d", s.handle);
  s.cmd_alive = 1;
  TransferCmdReader reader;
  transfer_cmd_reader_reset(&reader);
  for (uint64_t pass = 1; s.cmd_state.load() == 1; ++pass) {
    if (pass % 100 == 0) PR_DEBUG("session [%d] alive", s.handle);
    uint32_t want = 0;
    uint8_t* into = transfer_cmd_reader_want(&reader, &want);
    int len = static_cast<int>(want);
    int ret = Ops().recv(s.handle, kChannelCmd, into, &len, 100);
    if (SessionGone(ret)) {
      PR_DEBUG("session[%d] was close by client ret[%d]", s.handle, ret);
      break;
    }
    if (ret < 0 && ret != -3) {
      PR_ERR("session[%d] ###### error ret = [%d]", s.handle, ret);
      continue;
    }
    if (ret < 0 || len <= 0) continue;
    int got = transfer_cmd_reader_got(&reader, static_cast<uint32_t>(len));
    if (got == TRANSFER_CMD_MORE) continue;
    const TransferCmdHeader& header = reader.header;
    if (header.mark != TRANSFER_MARK) PR_ERR("session[%d] read data error mark[0x%x]", s.handle, header.mark);
    if (got == TRANSFER_CMD_TOO_LONG) {
      PR_ERR("session[%d] cmd payload [%u] above 64 KiB, session ends", s.handle, header.payload_len);
      break;
    }
    if (got == TRANSFER_CMD_DROPPED) {
      PR_ERR("session[%d] cmd[%d] payload too long[%u], dropped", s.handle, header.type, header.payload_len);
      continue;
    }
    __p2p_session_cmd_parse(s, header, transfer_cmd_reader_payload(&reader));
    transfer_cmd_reader_next(&reader);
  }
  __p2p_session_init(s);
  s.cmd_alive = 0;
}

}  // namespace transfer_internal
