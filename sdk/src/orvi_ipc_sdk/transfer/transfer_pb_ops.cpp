// The session table as the playback and download senders see it
// (orvi_ipc_playback_set_session_ops).
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

// The session table as the playback and download senders see it. Frames of
// a playback are packed exactly as live ones, into the session's own
// buffers: the sending flag keeps the command thread from clearing them
// under a frame, as for the live sender.
namespace {

// Every call holds the table shared: the module's quit frees the table only
// when no playback sender is inside it, after it has marked the module
// stopped (no session found from then on).
using TableGuard = std::shared_lock<std::shared_mutex>;

Session* PbSession(int client) {
  if (!g.inited.load() || client < 0 || client >= g.max_clients) return nullptr;
  return &g.sessions[client];
}

uint32_t PbCount() {
  TableGuard table(g.table_lock);
  return g.inited.load() ? static_cast<uint32_t>(g.max_clients) : 0;
}

int PbInUse(int client) {
  TableGuard table(g.table_lock);
  Session* s = PbSession(client);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->in_use != 0;
}

int PbStreaming(int client) {
  TableGuard table(g.table_lock);
  Session* s = PbSession(client);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->in_use == 2;
}

uint32_t PbCmdBits(int client) {
  TableGuard table(g.table_lock);
  Session* s = PbSession(client);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->cmd_bits;
}

// The caller holds the session's lock.
void PbFinish(int client) {
  Session* s = PbSession(client);
  if (s == nullptr) return;
  s->cmd_bits = 0;
  s->in_use = 1;
}

// -4: the frame was dropped (too big, or not packable); the playback goes on.
int PbSendVideo(int client, const PbVideoFrame* frame, uint64_t timestamp_us) {
  TableGuard table(g.table_lock);
  Session* sp = PbSession(client);
  if (sp == nullptr) return -2;
  Session& s = *sp;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.in_use != 2 || (s.cmd_bits & kBitPbVideo) == 0 || s.frame_buf == nullptr || s.video_buf == nullptr) {
      return -6;
    }
    s.sending = 1;
  }
  int ret = -4;
  if (frame->size == 0 || frame->size > s.frame_buf_size) {
    PR_ERR("session[%d] pb frame len[%u] dropped", s.handle, frame->size);
  } else {
    memcpy(s.frame_buf, frame->data, frame->size);
    s.video_ts = timestamp_us;
    s.video_pts = frame->pts;
    s.iframe = frame->type == ORVI_IPC_FRAME_I;
    // Recordings are of the main stream: the I-frame extension describes it.
    ret = PackVideoAndSend(s, frame->size, frame->codec == 4, 0);
    if (ret == -2) ret = -4;
    if (ret == 0 && s.iframe) ++s.iframes_sent;
  }
  s.sending = 0;
  return ret;
}

int PbSendAudio(int client, uint32_t wire_codec, const uint8_t* data, uint32_t size, uint64_t timestamp_us) {
  TableGuard table(g.table_lock);
  Session* sp = PbSession(client);
  if (sp == nullptr) return -2;
  Session& s = *sp;
  std::lock_guard<std::mutex> audio_guard(s.audio_lock);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.in_use != 2 || (s.cmd_bits & kBitPbAudio) == 0 || s.audio_buf == nullptr) return 0;
  }
  s.audio_ts = timestamp_us;
  s.audio_pts = timestamp_us / 1000;
  int ret = PackAudioAndSend(s, wire_codec, data, size);
  if (ret == -2) return -4;
  if (ret == 0) ++s.audio_sent;
  return ret;
}

// The library handle of a session in use, or -1. The caller holds the table.
int HandleOf(int client) {
  Session* s = PbSession(client);
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->handle;
}

int PbWrite(int client, int channel, const uint8_t* data, uint32_t len) {
  TableGuard table(g.table_lock);
  int handle = HandleOf(client);
  if (handle < 0) return -1;
  return Ops().send(handle, channel, data, static_cast<int>(len), -1);
}

int PbQueued(int client, int channel, uint32_t* bytes) {
  TableGuard table(g.table_lock);
  int handle = HandleOf(client);
  if (handle < 0) return -1;
  int backlog = 0, recv_backlog = 0;
  if (Ops().check_buffer(handle, channel, &backlog, &recv_backlog) != 0) return -1;
  *bytes = backlog > 0 ? static_cast<uint32_t>(backlog) : 0;
  return 0;
}

// The session PbLock locked on this thread, or null: the table stays held
// shared from the lock to the unlock, and the unlock gives back exactly what
// the lock took, even when the module stopped in between.
thread_local Session* pb_locked = nullptr;

void PbLock(int client) {
  g.table_lock.lock_shared();
  Session* s = PbSession(client);
  if (s == nullptr) {
    g.table_lock.unlock_shared();
    return;
  }
  s->lock.lock();
  pb_locked = s;
}

void PbUnlock(int) {
  Session* s = pb_locked;
  if (s == nullptr) return;
  pb_locked = nullptr;
  s->lock.unlock();
  g.table_lock.unlock_shared();
}

// The playback module steps the trace through its own copy of these ops, so
// it may call this while the module quits: the step is written under the
// table and only while the module runs, for quit frees the trace with it.
void PbSeqStep(uint8_t step) {
  TableGuard table(g.table_lock);
  if (g.inited.load()) SeqStep(step);
}

}  // namespace

const PbSessionOps kPbOps = {PbCount,     PbInUse, PbStreaming, PbCmdBits, PbFinish, PbSendVideo,
                             PbSendAudio, PbWrite, PbQueued,    PbLock,    PbUnlock, PbSeqStep};

}  // namespace transfer_internal
