// The commands of channel 0 carried out on a session: live video and audio
// on and off, the stream, talk-back, the recordings' days and files,
// playback and downloads, and the queries. Each changes the session's state
// under its lock and tells the device through the transfer event callback.
#include <cstdlib>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

namespace {

// Live video and audio give way to playback (start and resume).
void StopLiveForPlayback(Session& s) {
  // Only a streaming session (in_use 2) can have live senders. The device hears each stop before
  // its bit is cleared, and in_use stays at 2 for the playback that follows.
  if (s.in_use != 2) return;
  if (s.cmd_bits & kBitLiveVideo) {
    PR_DEBUG("session[%d]video running force close", s.handle);
    PR_DEBUG("session[%d] [%d] send video stop to dev", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_VIDEO_STOP, static_cast<uint32_t>(s.client), 1);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitLiveVideo;
  }
  if (s.cmd_bits & kBitLiveAudio) {
    PR_DEBUG("session[%d] [%d] send audio stop to dev", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_AUDIO_STOP, static_cast<uint32_t>(s.client));
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitLiveAudio;
  }
}

// Live video pauses a running playback (unless it is paused already).
void PausePlaybackForLive(Session& s) {
  uint32_t client = static_cast<uint32_t>(s.client);
  // A playback that is already paused is left as it is, its audio bit included.
  if (s.cmd_bits & kBitPbPaused) {
    PR_DEBUG("session[%d] [%d] pb pause", s.handle, s.client);
    return;
  }
  if (s.cmd_bits & kBitPbVideo) {
    PR_DEBUG("session[%d] [%d] pb already start,force pause", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_PB_PAUSE, client);
    std::lock_guard<std::mutex> guard(s.lock);
    // Video is swapped for the paused bit in one step: op 2 resumes only a session with
    // kBitPbPaused set, so live video does not end the playback for good.
    s.cmd_bits = (s.cmd_bits & ~kBitPbVideo) | kBitPbPaused;
  }
  if (s.cmd_bits & kBitPbAudio) {
    RaiseEvent(TRANSFER_EV_PB_AUDIO_OFF, client);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitPbAudio;
  }
}



void PlaybackStart(Session& s, const TransferCmdHeader& h, const uint8_t* payload) {
  uint32_t plen = h.payload_len;
  uint32_t client = static_cast<uint32_t>(s.client);
  // Payload words 2, 3 and 4 go to the device as play time, start and end, and word 0 is the app's
  // index for the marked request.
  uint32_t play = transfer_cmd_word(payload, plen, 2), start = transfer_cmd_word(payload, plen, 3),
           end = transfer_cmd_word(payload, plen, 4);
  s.video_request = h.request;
  s.pb_header = h;
  // The playback senders answer this request (fragment end, finish); its
  // index is the app's word 0.
  uint8_t stored[TRANSFER_CMD_HEADER_LEN];
  transfer_build_cmd_header(stored, &h);
  orvi_ipc_playback_mark(s.client, stored, transfer_cmd_word(payload, plen, 0));
  StopLiveForPlayback(s);
  // A busy sender drops the start without telling the device; the request id, header and mark
  // above are already updated by then.
  if (!__p2p_wait_concurr_idle(s)) {
    PR_ERR("session[%d] sender busy, playback start dropped", s.handle);
    return;
  }
  if (EnsureVideoBuffers(s)) {
    std::lock_guard<std::mutex> guard(s.lock);
    // The buffer is cleared only for a fresh start; a second start while playback video runs keeps
    // its contents.
    if ((s.cmd_bits & kBitPbVideo) == 0) memset(s.video_buf, 0, kSendBufferLen);
    s.in_use = 2;
    s.cmd_bits &= ~kBitPbPaused;
    s.cmd_bits |= kBitPbVideo;
  }
  RaiseEvent(TRANSFER_EV_PB_START, client, play, start, end);
  // The paused bit can still be set here only when EnsureVideoBuffers failed, since the branch
  // above clears it; the device is then told to resume after the start.
  if (s.cmd_bits & kBitPbPaused) {
    RaiseEvent(TRANSFER_EV_PB_RESUME, client);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitPbPaused;
  }
}

void PlaybackCommand(Session& s, const TransferCmdHeader& h, const uint8_t* payload, uint32_t w0, uint32_t w1) {
  uint32_t client = static_cast<uint32_t>(s.client);
  // w1 selects the operation: 0 start, 1 pause, 2 resume, 3 stop, 4 playback audio on, 5 playback
  // audio off.
  switch (w1) {
    case 0:
      PlaybackStart(s, h, payload);
      break;
    case 1:
      // Pause keeps kBitPbVideo and adds kBitPbPaused, so op 2 can take it back; without playback
      // video, nothing reaches the device.
      if ((s.cmd_bits & kBitPbVideo) == 0) {
        PR_DEBUG("cur session cmd[%d]", s.cmd_bits);
        break;
      }
      RaiseEvent(TRANSFER_EV_PB_PAUSE, client);
      {
        std::lock_guard<std::mutex> guard(s.lock);
        s.cmd_bits |= kBitPbPaused;
      }
      break;
    case 2:
      // The request id is updated before the paused check, so it changes even when the resume is
      // refused.
      s.video_request = h.request;
      if ((s.cmd_bits & kBitPbPaused) == 0) {
        PR_DEBUG("cur session cmd[%d] not in pause", s.cmd_bits);
        break;
      }
      StopLiveForPlayback(s);
      if (!__p2p_wait_concurr_idle(s)) {
        PR_ERR("session[%d] sender busy, playback resume dropped", s.handle);
        break;
      }
      // Playback video comes back too: after live video or a stop took it,
      // the device's resumed playback would find the session not playing
      // and end without telling the app. Set before the device resumes.
      {
        std::lock_guard<std::mutex> guard(s.lock);
        s.in_use = 2;
        s.cmd_bits &= ~kBitPbPaused;
        // Playback video returns only when both buffers exist, so a session whose buffers were
        // never made resumes without the video bit.
        if (s.frame_buf != nullptr && s.video_buf != nullptr) s.cmd_bits |= kBitPbVideo;
      }
      RaiseEvent(TRANSFER_EV_PB_RESUME, client);
      break;
    case 3:
      if ((s.cmd_bits & kBitPbVideo) == 0) {
        PR_DEBUG("session[%d] cur cmd[%d]", s.handle, s.cmd_bits);
        break;
      }
      // The device pauses; its playback stops only when the session ends.
      RaiseEvent(TRANSFER_EV_PB_PAUSE, client);
      {
        std::lock_guard<std::mutex> guard(s.lock);
        // Stop drops the session to in_use 1 and clears both playback bits but leaves it paused,
        // so a later op 2 can still resume it.
        s.in_use = 1;
        s.cmd_bits &= ~(kBitPbVideo | kBitPbAudio);
        s.cmd_bits |= kBitPbPaused;
      }
      break;
    case 4: {
      // The sent count and request id are reset even when audio is already open.
      s.audio_sent = 0;
      s.audio_request = h.request;
      if (s.cmd_bits & kBitPbAudio) {
        PR_DEBUG("session[%d] audio already open", s.handle);
        break;
      }
      {
        // The live sender may be packing into the audio buffer.
        std::lock_guard<std::mutex> audio_guard(s.audio_lock);
        // audio_lock is taken before lock, as in LiveAudioStart and
        // orvi_ipc_live_send_audio_frame, so these paths take the two in one order. A failed
        // PrepareAudioBuffer breaks out of the switch with no event.
        std::lock_guard<std::mutex> guard(s.lock);
        if (!PrepareAudioBuffer(s)) break;
        s.cmd_bits |= kBitPbAudio;
      }
      RaiseEvent(TRANSFER_EV_PB_AUDIO_ON, client);
      break;
    }
    case 5:
      RaiseEvent(TRANSFER_EV_PB_AUDIO_OFF, client);
      {
        std::lock_guard<std::mutex> guard(s.lock);
        s.cmd_bits &= ~kBitPbAudio;
      }
      PR_DEBUG("session pb audio stop[%d]", s.handle);
      break;
    default:
      // An unknown operation gets no reply beyond the ack that __p2p_session_cmd_parse already
      // sent.
      PR_ERR("CTRL chn[%d] op[%d] cur not support", static_cast<int>(w0), static_cast<int>(w1));
      break;
  }
}

void LogDayAnswer(const uint32_t* entries, uint32_t n) {
  uint32_t i = 0;
  // Entries are triples of index, start and end. Up to 7 entries, each gets its own line with the
  // index. From 8 on, ranges go eight to a line without the index and the rest one per line, so n
  // = 19 gives two lines of eight and three single lines.
  if (n < 8) {
    for (; i < n; ++i) PR_DEBUG("pb by day [%u][%u~%u]", entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]);
    return;
  }
  for (; i + 8 <= n; i += 8) {
    const uint32_t* e = entries + 3 * i;
    PR_DEBUG("pb by day [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u]", e[1], e[2], e[4], e[5], e[7],
             e[8], e[10], e[11], e[13], e[14], e[16], e[17], e[19], e[20], e[22], e[23]);
  }
  for (; i < n; ++i) PR_DEBUG("pb by day [%u~%u]", entries[3 * i + 1], entries[3 * i + 2]);
}

// Type 3: days of a month (operation 0) and recordings of a day (1).
void RecordQuery(Session& s, const TransferCmdHeader& h, const uint8_t* payload) {
  uint32_t plen = h.payload_len;
  uint32_t client = static_cast<uint32_t>(s.client);
  uint32_t year = transfer_cmd_word(payload, plen, 1), month = transfer_cmd_word(payload, plen, 2);
  // Op 0 leaves word 3 at zero for the device to fill with the month's day bitmap, and the reply
  // carries all four words. event_cb is called directly because the device writes into the array;
  // __p2p_session_cmd_parse has already checked that it is set.
  if (h.op == 0) {
    uint32_t args[4] = {client, year, month, 0};
    g.event_cb(TRANSFER_EV_PB_MONTH_QUERY, args);
    __p2p_session_pack_resp(s, h, args, 4);
    return;
  }
  if (h.op != 1) {
    PR_ERR("recv cmd [%d] error", h.op);
    return;
  }
  TransferDayQuery query{{client, year, month, transfer_cmd_word(payload, plen, 3)}, nullptr};
  g.event_cb(TRANSFER_EV_PB_DAY_QUERY, &query);
  // This reply goes out when the device gives no answer or the reply cannot be allocated.
  const uint32_t refused[2] = {client, 2};
  if (query.answer == nullptr) {
    if (g.seq != nullptr) {
      LogSeqEntry entry = log_seq_entry_text(21, "pb query");
      insert_log_seq(g.seq, &entry);
    }
    __p2p_session_pack_resp(s, h, refused, 2);
    return;
  }
  // The device's count is bounded so that the reply length cannot wrap; the
  // answer block itself is the device's and holds what it counts.
  uint32_t n = query.answer[0];
  // Above (UINT32_MAX - 24) / 12, that is 357913939 entries, the count is taken as 0 and only the
  // fixed part goes out.
  if (n > (UINT32_MAX - 24) / 12) n = 0;
  // The reply holds the four query words, the count and three words per entry, then 4 zero bytes
  // left by calloc: n = 5 uses 20 + 60 of 84 bytes.
  uint32_t len = 24 + 12 * n;
  uint8_t* reply = static_cast<uint8_t*>(calloc(1, len));
  if (reply == nullptr) {
    PR_ERR("malloc failed[%u][%u]", len, n);
    __p2p_session_pack_resp(s, h, refused, 2);
  } else {
    LogDayAnswer(query.answer + 1, n);
    for (uint32_t i = 0; i < 4; ++i) transfer_put_u32(reply + 4 * i, query.words[i]);
    transfer_put_u32(reply + 16, n);
    for (uint32_t i = 0; i < 3 * n; ++i) transfer_put_u32(reply + 20 + 4 * i, query.answer[1 + i]);
    SendReplyBytes(s, h, reply, len);
    free(reply);
  }
  // The device's block is freed on every path that had one, whether or not the reply was
  // allocated.
  free(query.answer);
}

// Type 11: downloads. The session keeps no state of them; each command
// reaches the device.
void DownloadCommand(Session& s, const TransferCmdHeader& h, const uint8_t* payload, uint32_t w0, uint32_t w1) {
  uint32_t client = static_cast<uint32_t>(s.client);
  PR_DEBUG("CTRL AUDIO session[%d]chn[%d] op[%d]", s.handle, static_cast<int>(w0), static_cast<int>(w1));
  // Ops 1 to 4 map in order onto DL_STOP, DL_PAUSE, DL_RESUME and DL_CANCEL (20 to 23) and are
  // answered at once with result 3.
  if (w1 >= 1 && w1 <= 4) {
    RaiseEvent(TRANSFER_EV_DL_STOP + static_cast<int>(w1) - 1, client);
    const uint32_t reply[3] = {w0, w1, 3};
    __p2p_session_pack_resp(s, h, reply, 3);
    return;
  }
  if (w1 != 0) {
    PR_ERR("not support op[%d]", static_cast<int>(w1));
    return;
  }
  PR_DEBUG("update reqId[%u]", h.request);
  s.dl_header = h;
  s.dl_request = h.request;
  // A buffer left from an earlier start is freed first, so a repeated start keeps only one.
  if (s.dl_buf != nullptr) {
    PR_ERR("unlikely error");
    std::lock_guard<std::mutex> guard(s.lock);
    free(s.dl_buf);
    s.dl_buf = nullptr;
    s.dl_buf_size = 0;
  }
  // The buffer is sized to one maximal frame. When it cannot be had, result 2 is sent instead of
  // 3, but the device still gets DL_START.
  uint32_t size = orvi_ipc_max_frame_size();
  uint8_t* buf = static_cast<uint8_t*>(malloc(size));
  uint32_t result = 3;
  if (buf == nullptr) {
    PR_ERR("malloc failed");
    result = 2;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.dl_buf = buf;
    s.dl_buf_size = buf != nullptr ? size : 0;
  }
  // The request is stored before the device hears of it: its sender may
  // start at once, and its frames answer this request.
  if (buf != nullptr) {
    uint8_t stored[TRANSFER_CMD_HEADER_LEN];
    transfer_build_cmd_header(stored, &h);
    orvi_ipc_download_begin(s.client, stored, h.request);
  }
  RaiseEvent(TRANSFER_EV_DL_START, client, transfer_cmd_word(payload, h.payload_len, 2),
             transfer_cmd_word(payload, h.payload_len, 3));
  // Reply: w0, channel 0's video codec, fps, width and height, then audio codec, sample index,
  // channel mode and bits index, a zero word and the result.
  const uint32_t reply[11] = {w0,
                              g.video_wire[0],
                              g.media.video_fps[0],
                              g.media.video_width[0],
                              g.media.video_height[0],
                              g.audio_wire,
                              g.audio_sample_index,
                              g.audio_channel_mode,
                              g.audio_bits_index,
                              0,
                              result};
  __p2p_session_pack_resp(s, h, reply, 11);
}

void LiveVideoStart(Session& s, const TransferCmdHeader& h, uint32_t word0) {
  s.video_request = h.request;
  // A nonzero word 0 picks the stream before the started check, so a start on a session already
  // streaming still switches its stream.
  if (word0 != 0) {
    PR_DEBUG("session [%d] recv chn[%d]", s.handle, static_cast<int>(word0));
    s.stream = word0;
  }
  if (s.cmd_bits & kBitLiveVideo) {
    PR_DEBUG("param error or video started");
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  // The client's ring buffer reader state is cleaned on the channel of the stream just chosen.
  int user = orvi_ipc_ring_buffer_p2p_user(s.client);
  orvi_ipc_ring_buffer_clean_user_state(VideoChannelOf(s), user);
  PausePlaybackForLive(s);
  if (!__p2p_wait_concurr_idle(s)) {
    PR_ERR("session[%d] sender busy, video start dropped", s.handle);
    return;
  }
  if (!EnsureVideoBuffers(s)) {
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  // The send buffer is cleared on every live start, whereas playback start keeps it while playback
  // video runs.
  memset(s.video_buf, 0, kSendBufferLen);
  PR_DEBUG("session[%d] [%d] send video start to dev", s.handle, s.client);
  RaiseEvent(TRANSFER_EV_VIDEO_START, static_cast<uint32_t>(s.client), 1);
  std::lock_guard<std::mutex> guard(s.lock);
  s.in_use = 2;
  s.cmd_bits |= kBitLiveVideo;
  PR_DEBUG("session video start[%d]", s.handle);
}

void LiveVideoStop(Session& s) {
  if ((s.cmd_bits & kBitLiveVideo) == 0) {
    PR_DEBUG("param error or session cmd[%d]", s.cmd_bits);
    PR_ERR("CTRL VIDEO STOP failed");
    return;
  }
  PR_DEBUG("session[%d] [%d] send video stop to dev", s.handle, s.client);
  RaiseEvent(TRANSFER_EV_VIDEO_STOP, static_cast<uint32_t>(s.client), 1);
  std::lock_guard<std::mutex> guard(s.lock);
  s.in_use = 1;
  s.cmd_bits &= ~kBitLiveVideo;
  PR_DEBUG("session[%d] video stop", s.handle);
}

void LiveAudioStart(Session& s, const TransferCmdHeader& h) {
  // The request id is taken even when live audio is already on.
  s.audio_request = h.request;
  if (s.cmd_bits & kBitLiveAudio) {
    PR_DEBUG("param error or audio started");
    return;
  }
  PR_DEBUG("session[%d] [%d] send audio start to dev", s.handle, s.client);
  // The device hears the start before the buffer is prepared; if preparing fails, the bit stays
  // clear and orvi_ipc_live_send_audio_frame skips this session.
  RaiseEvent(TRANSFER_EV_AUDIO_START, static_cast<uint32_t>(s.client));
  orvi_ipc_ring_buffer_clean_user_state(ORVI_IPC_CHANNEL_AUDIO, orvi_ipc_ring_buffer_p2p_user(s.client));
  // A playback audio sender may be packing into the audio buffer.
  std::lock_guard<std::mutex> audio_guard(s.audio_lock);
  std::lock_guard<std::mutex> guard(s.lock);
  if (!PrepareAudioBuffer(s)) return;
  s.in_use = 2;
  s.cmd_bits |= kBitLiveAudio;
}

void LiveAudioStop(Session& s) {
  if ((s.cmd_bits & kBitLiveAudio) == 0) {
    PR_DEBUG("param error or audio not start");
    return;
  }
  PR_DEBUG("session[%d] [%d] send audio stop to dev", s.handle, s.client);
  RaiseEvent(TRANSFER_EV_AUDIO_STOP, static_cast<uint32_t>(s.client));
  std::lock_guard<std::mutex> guard(s.lock);
  s.cmd_bits &= ~kBitLiveAudio;
}


}  // namespace

void __p2p_session_cmd_parse(Session& s, const TransferCmdHeader& h, const uint8_t* payload) {
  // Without the event callback, no command is carried out or answered.
  if (g.event_cb == nullptr) {
    PR_ERR("event call back not init");
    return;
  }
  uint32_t plen = h.payload_len;
  // Words 0 and 1 are read for every type; most replies echo word 0, and the control types use
  // word 1 as their operation.
  uint32_t w0 = transfer_cmd_word(payload, plen, 0), w1 = transfer_cmd_word(payload, plen, 1);
  PR_DEBUG("session[%d] cmd[%x]", s.handle, h.type);
  // Types 6, 7 and 8 are acknowledged with {w0, 1} before they run, so the ack goes out even when
  // the operation is then refused or dropped.
  if (h.type == 6 || h.type == 7 || h.type == 8) {
    const uint32_t ack[2] = {w0, 1};
    __p2p_session_pack_resp(s, h, ack, 2);
  }
  switch (h.type) {
    case 0:
      break;
    case 1: {
      // args[1] starts at 0 and holds the device's answer, which is sent back after word 0.
      uint32_t args[4] = {w0, 0, transfer_cmd_word(payload, plen, 2), transfer_cmd_word(payload, plen, 3)};
      g.event_cb(TRANSFER_EV_DEVICE_QUERY, args);
      const uint32_t reply[2] = {w0, args[1]};
      __p2p_session_pack_resp(s, h, reply, 2);
      break;
    }
    case 2: {
      const uint32_t reply[6] = {w0, 1, g.talk_wire, g.talk_sample_index, g.talk_bits_index, g.talk_channel_mode};
      __p2p_session_pack_resp(s, h, reply, 6);
      break;
    }
    case 4: {
      const uint32_t reply[2] = {w0, 2};
      __p2p_session_pack_resp(s, h, reply, 2);
      break;
    }
    case 5: {
      const uint32_t reply[3] = {w0, 6, s.stream.load()};
      __p2p_session_pack_resp(s, h, reply, 3);
      break;
    }
    case 6:
      // SeqInt logs the operation under steps 22 to 25 for types 6 to 9, and does nothing while
      // g.seq is null.
      SeqInt(22, static_cast<int32_t>(w1));
      if (w1 == 0) {
        LiveVideoStart(s, h, w0);
      } else if (w1 == 3) {
        LiveVideoStop(s);
      } else if (w1 == 4) {
        LiveAudioStart(s, h);
      } else if (w1 == 5) {
        LiveAudioStop(s);
      } else {
        PR_ERR("CTRL ERROR chn[%d] op[%d]", static_cast<int>(w0), static_cast<int>(w1));
      }
      break;
    case 7:
      SeqInt(23, static_cast<int32_t>(w1));
      PlaybackCommand(s, h, payload, w0, w1);
      break;
    case 8:
      SeqInt(24, static_cast<int32_t>(w1));
      if (w1 == 0) {
        TalkStart(s, h, w0);
      } else if (w1 == 1) {
        __p2p_session_trans_speaker_stop(&s);
      } else {
        PR_ERR("cmd [%d] error", static_cast<int>(w1));
      }
      break;
    case 9: {
      SeqInt(25, static_cast<int32_t>(w1));
      // Operation 4 gives the device clarity 1 and any other value gives 0; w1 also becomes the
      // session's stream number as given.
      RaiseEvent(TRANSFER_EV_CLARITY_SET, w1 == 4 ? 1 : 0);
      s.video_request = h.request;
      s.stream = w1;
      const uint32_t reply[2] = {w0, 3};
      __p2p_session_pack_resp(s, h, reply, 2);
      break;
    }
    case 10: {
      const uint32_t reply[1] = {0x00010001u};
      __p2p_session_pack_resp(s, h, reply, 1);
      break;
    }
    case 3:
      // Types 3 and 11 send their replies from their own handlers.
      RecordQuery(s, h, payload);
      break;
    case 11:
      DownloadCommand(s, h, payload, w0, w1);
      break;
    default: {
      PR_ERR("CTRL CMD ERROR[%d]", h.type);
      const uint32_t reply[2] = {0, 0};
      __p2p_session_pack_resp(s, h, reply, 2);
      break;
    }
  }
}

}  // namespace transfer_internal
