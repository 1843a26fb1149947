// Talk-back of the P2P sessions: one session at a time owns the speaker;
// the speaker thread reads that session's talk-back frames from channel 2
// and hands those of the current request to the device's received-audio
// callback.
#include <memory>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

// Only the owning session can give up the speaker. Null gives -2, and no owner or another owner
// gives -1. Without an event callback the result is 99 and ownership stays.
int __p2p_session_trans_speaker_stop(Session* s) {
  if (s == nullptr) {
    PR_ERR("param error");
    return -2;
  }
  std::lock_guard<std::mutex> guard(g.speaker_lock);
  if (g.speaker_owner < 0) {
    PR_DEBUG("speaker not start");
    return -1;
  }
  if (g.speaker_owner != s->client) {
    PR_DEBUG("speaker session not match [%d] [%d]", g.speaker_owner, s->client);
    return -1;
  }
  int ret = g.event_cb != nullptr ? RaiseEvent(TRANSFER_EV_SPEAKER_STOP, static_cast<uint32_t>(s->client)) : 99;
  // Ownership is dropped only when the stop event returns 0.
  if (ret == 0) g.speaker_owner = -1;
  PR_DEBUG("TRANS_SPEAKER_Stop return %d", ret);
  return ret;
}


// The reply echoes word0 followed by 2 (refused) or 3 (started). Another owner or a failed start
// event gives 2. A repeat start by the owner skips the event. The speaker lock is released before
// each reply is sent.
void TalkStart(Session& s, const TransferCmdHeader& h, uint32_t word0) {
  std::unique_lock<std::mutex> guard(g.speaker_lock);
  if (g.speaker_owner >= 0 && g.speaker_owner != s.client) {
    PR_DEBUG("speaker already start cb[%p] by another session[%d]", reinterpret_cast<void*>(g.recv_audio),
             g.speaker_owner);
    guard.unlock();
    const uint32_t refused[2] = {word0, 2};
    __p2p_session_pack_resp(s, h, refused, 2);
    return;
  }
  if (g.speaker_owner == s.client) {
    PR_DEBUG("speaker already start cb[%p] session[%d] return ok", reinterpret_cast<void*>(g.recv_audio), s.client);
  } else {
    int ret = RaiseEvent(TRANSFER_EV_SPEAKER_START, 1);
    PR_DEBUG("TRANS_SPEAKER_START return %d\n", ret);
    if (ret != 0) {
      PR_ERR("__p2p_session_trans_speaker_start return %d\n", ret);
      guard.unlock();
      const uint32_t refused[2] = {word0, 2};
      __p2p_session_pack_resp(s, h, refused, 2);
      return;
    }
  }
  g.speaker_owner = s.client;
  // Each start resets the clock reference and takes this request id, so the speaker thread drops
  // frames carrying an earlier request id.
  g.speaker_ref_set = 0;
  g.speaker_request = h.request;
  PR_DEBUG("__p2p_session_trans_speaker_start return %d\n", 0);
  guard.unlock();
  const uint32_t done[2] = {word0, 3};
  __p2p_session_pack_resp(s, h, done, 2);
}

namespace {

// Reads what is missing of want bytes into buf (have grows); the read's result.
int ReadSome(int handle, uint8_t* buf, uint32_t want, uint32_t* have) {
  // len goes in as the room left and comes back as the bytes read. have grows only when the read
  // returns 0.
  int len = static_cast<int>(want - *have);
  int ret = Ops().recv(handle, kChannelAudio, buf + *have, &len, 200);
  if (ret == 0 && len > 0) *have += static_cast<uint32_t>(len);
  return ret;
}

bool TalkFrameLate(uint32_t timestamp) {
  uint64_t now = NowMs();
  // The first frame after a start sets the reference and is never late.
  if (!g.speaker_ref_set) {
    g.speaker_ref_set = 1;
    g.speaker_ref_local = now;
    g.speaker_ref_ts = timestamp;
    return false;
  }
  // Late when the frame is due more than 5 s before the local clock says.
  int64_t local = static_cast<int64_t>(now - g.speaker_ref_local);
  // The remote step is taken as signed 32-bit, so a wrapped timestamp still steps forward:
  // reference 4294967000 and timestamp 704 give 1000.
  int64_t remote = static_cast<int64_t>(static_cast<int32_t>(timestamp - g.speaker_ref_ts));
  return local - remote > static_cast<int64_t>(kTalkLateMs);
}

void DeliverTalkFrame(const TransferTalkHeader& h, const uint8_t* payload, uint32_t frames) {
  int codec = transfer_device_audio_codec(h.codec);
  int rate = transfer_sample_rate(h.sample_index);
  // Frames whose codec, rate, bits or channel field maps to no known value are dropped before the
  // late check.
  if (codec < 0 || rate < 0 || transfer_databits(h.databits_index) < 0 || transfer_channel_mode(h.channel_mode) < 0) {
    PR_ERR("talk frame refused codec[%u] sample[%u] bits[%u] channel[%u]", h.codec, h.sample_index,
           h.databits_index, h.channel_mode);
    return;
  }
  if (TalkFrameLate(h.timestamp)) return;
  if (frames % 100 == 0) {
    PR_DEBUG("spk|%d|%d", codec, static_cast<int>(h.payload_len));
    SeqStep(35);
  }
  TransferAudioFrame frame{static_cast<uint32_t>(codec), static_cast<uint32_t>(rate),
                           static_cast<uint32_t>(transfer_databits(h.databits_index)), h.channel_mode, payload,
                           h.payload_len, h.timestamp};
  // payload points into the speaker thread's buffer, which the next read overwrites.
  if (g.recv_audio != nullptr) g.recv_audio(g.speaker_owner, &frame);
}

}  // namespace

// The speaker thread reads the owner's channel 2 as a header, then its payload, or discards an
// oversized payload. This state resets whenever there is no owner or the owner changes.
void __p2p_sessions_speaker_task() {
  g.speaker_alive = 1;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[TRANSFER_TALK_FRAME_MAX]);
  uint32_t have = 0, skip = 0, frames = 0;
  TransferTalkHeader header{};
  int owner_seen = -1;
  while (g.speaker_run.load() == 1) {
    int owner, handle = -1;
    uint32_t request;
    {
      std::lock_guard<std::mutex> guard(g.speaker_lock);
      owner = g.speaker_owner;
      request = g.speaker_request;
    }
    if (owner < 0) {
      have = skip = 0;
      owner_seen = -1;
      SleepMs(300);
      continue;
    }
    // A new owner's stream is read from a fresh frame boundary.
    if (owner != owner_seen) have = skip = 0, owner_seen = owner;
    handle = g.sessions[owner].handle;
    int ret;
    if (skip > 0) {
      // A frame above 16384 bytes: its payload is read and dropped.
      uint32_t chunk = skip < TRANSFER_TALK_FRAME_MAX ? skip : TRANSFER_TALK_FRAME_MAX;
      uint32_t got = 0;
      ret = ReadSome(handle, buf.get(), chunk, &got);
      skip -= got;
    } else if (have < TRANSFER_TALK_HEADER_LEN) {
      ret = ReadSome(handle, buf.get(), TRANSFER_TALK_HEADER_LEN, &have);
      if (ret == 0 && have == TRANSFER_TALK_HEADER_LEN) {
        int parsed = transfer_parse_talk_header(buf.get(), have, &header);
        // A bad mark becomes -100 and is handled below with the session-gone codes.
        if (parsed == -2) ret = -100;
        if (parsed == -3) {
          PR_ERR("talk frame too long[%u], skipped", header.payload_len);
          // An oversized payload is drained in chunks through skip, and the header is discarded.
          skip = header.payload_len;
          have = 0;
        }
      }
    } else {
      ret = ReadSome(handle, buf.get(), TRANSFER_TALK_HEADER_LEN + header.payload_len, &have);
    }
    // A bad mark or a read result from -14 to -11 stops the speaker, but only if the same session
    // still owns it.
    if (ret == -100 || (ret <= -11 && ret >= -14)) {
      if (ret == -100) PR_ERR("speaker mark error[0x%x]", header.mark);
      std::lock_guard<std::mutex> guard(g.speaker_lock);
      if (g.speaker_owner == owner) {
        RaiseEvent(TRANSFER_EV_SPEAKER_STOP, static_cast<uint32_t>(owner));
        g.speaker_owner = -1;
      }
      have = skip = 0;
      continue;
    }
    // A complete frame is delivered only if it carries the current request id. Either way, have
    // resets so the next header can be read.
    if (have >= TRANSFER_TALK_HEADER_LEN && skip == 0 && have == TRANSFER_TALK_HEADER_LEN + header.payload_len) {
      if (header.request_id == request) DeliverTalkFrame(header, buf.get() + TRANSFER_TALK_HEADER_LEN, ++frames);
      have = 0;
    }
  }
  g.speaker_alive = 0;
}

}  // namespace transfer_internal
