// The P2P transfer module (see transfer.h): the listen thread admits clients,
// each session runs a sender (live video and audio from the ring buffer) and
// a command thread (channel 0), one speaker thread carries the talk-back
// audio of the session that owns the speaker, and a detect thread closes
// sessions whose streams stopped moving.
#include "orvi_ipc_sdk/transfer/transfer.h"

#include <mbedtls/md.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/rtp_pack/adts.h"
#include "orvi_ipc_sdk/rtp_pack/nalu.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"
#include "orvi_ipc_sdk/streamer/streamer.h"
#include "orvi_ipc_sdk/transfer/p2p_aes.h"
#include "orvi_ipc_sdk/transfer/transfer_cmd.h"
#include "orvi_ipc_sdk/transfer/transfer_wire.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"
#include "orvi_p2p_rtc.h"

namespace {

constexpr int kMaxClients = 30;
constexpr int kChannelCmd = 0, kChannelVideo = 1, kChannelAudio = 2;
constexpr int kSendBufferLen = TRANSFER_FRAME_HEADER_MAX + ORVI_IPC_RTP_PACKET_MAX;
constexpr int kBacklogLimit = 131072;
constexpr uint32_t kTalkLateMs = 5000;
constexpr uint32_t kAudioPayloadMax = 1378;
constexpr int kWireAac = 131;

enum { kBitLiveVideo = 1u << 0, kBitLiveAudio = 1u << 1, kBitPbVideo = 1u << 2, kBitPbAudio = 1u << 3,
       kBitPbPaused = 1u << 4 };

struct Session {
  std::mutex lock;
  int client = 0;
  int handle = -1;
  std::atomic<int> cmd_state{0};  // 1 running, 2 stop
  std::atomic<int> cmd_alive{0};
  uint32_t in_use = 0;
  uint32_t cmd_bits = 0;
  uint8_t* frame_buf = nullptr;  // the frame being packed, copied from the ring buffer
  uint32_t frame_buf_size = 0;
  uint8_t* video_buf = nullptr;
  uint8_t* audio_buf = nullptr;
  uint32_t video_request = 0, audio_request = 0;
  uint64_t video_pts = 0, video_ts = 0;
  int iframe = 0;
  std::atomic<uint32_t> iframes_sent{0};
  std::atomic<int> sending{0};
  uint64_t audio_ts = 0, audio_pts = 0;
  std::atomic<uint32_t> audio_sent{0};
  // Held while the audio send buffer is packed and sent: the ring-buffer
  // sender and the push form share it. Taken before lock, never after.
  std::mutex audio_lock;
  std::atomic<uint32_t> stream{0};
  std::atomic<int> video_run{0}, video_alive{0};
  uint32_t lib_flag = 0;
  TransferCmdHeader pb_header{}, dl_header{};  // last playback and download start
  uint32_t dl_request = 0;
  uint8_t* dl_buf = nullptr;
  uint32_t dl_buf_size = 0;
  uint32_t detect_last = 0, detect_static = 0;
};

struct Module {
  std::atomic<int> inited{0};
  int max_clients = 0;
  OrviRecvAudioCb recv_audio = nullptr;
  OrviTransferEventCb event_cb = nullptr;
  uint32_t live_mode = 0;
  MediaInfo media{};
  uint32_t video_wire[ORVI_IPC_VIDEO_CHANNEL_MAX] = {};
  uint32_t audio_wire = 129, audio_sample_index = 0, audio_bits_index = 1, audio_channel_mode = 0;
  uint32_t talk_wire = 133, talk_sample_index = 0, talk_bits_index = 1, talk_channel_mode = 0;
  std::mutex speaker_lock;
  int speaker_owner = -1;
  uint32_t speaker_request = 0;
  int speaker_ref_set = 0;
  uint64_t speaker_ref_local = 0;
  uint32_t speaker_ref_ts = 0;
  char user[9] = "admin";
  char password[9] = {};
  char local_key[24] = {};
  std::atomic<int> secret{0};
  std::atomic<int> listen_run{0}, detect_run{0}, speaker_run{0};
  std::atomic<int> listen_alive{0}, detect_alive{0}, speaker_alive{0};
  std::atomic<int> online{0};
  LogSeq* seq = nullptr;
  std::unique_ptr<Session[]> sessions;
  uint32_t full_pause_ms = 3000, idle_passes = 120, detect_step_ms = 100;
  std::mutex detect_lock;
  std::atomic<int> detect_manual{0};  // tests drive the passes
};

Module g;

std::atomic<const TransferLinkOps*> g_ops{nullptr};

const TransferLinkOps& Ops() { return *g_ops.load(); }

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SeqStep(uint8_t step) {
  if (g.seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry(step);
  insert_log_seq(g.seq, &entry);
}

void SeqInt(uint8_t step, int32_t value) {
  if (g.seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry_int(step, value);
  insert_log_seq(g.seq, &entry);
}

void SeqError(uint8_t step, int32_t value) {
  if (g.seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry_int(step, value);
  insert_error_log_seq(g.seq, &entry);
}

int RaiseEvent(int event, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0) {
  if (g.event_cb == nullptr) return -1;
  uint32_t args[4] = {w0, w1, w2, w3};
  return g.event_cb(event, args);
}

int VideoChannelOf(const Session& s) { return transfer_stream_channel(s.stream.load()); }

uint32_t DefaultStream() {
  return g.media.channel_enable[0] == 1 && g.media.channel_enable[1] == 1 && g.live_mode == 0 ? 2 : 4;
}

// ---- Sending -------------------------------------------------------------

// One packet (framing header and RTP packet) on channel 1 or 2. Waits while
// the library holds too much for the channel, never holding the lock then.
int SendRtpData(Session& s, int channel, const uint8_t* data, uint32_t len) {
  for (uint32_t waits = 0;; ++waits) {
    std::unique_lock<std::mutex> guard(s.lock);
    if ((s.cmd_bits & (kBitLiveVideo | kBitLiveAudio | kBitPbVideo | kBitPbAudio)) == 0) return 0;
    int handle = s.handle;
    guard.unlock();
    int backlog = 0, recv_backlog = 0;
    if (Ops().check_buffer(handle, channel, &backlog, &recv_backlog) != 0) return -1;
    if (backlog > kBacklogLimit) {
      if (waits % 100 == 99) {
        PR_DEBUG("Check_Buffer not enough buffer_size[%d] len[%d] session[%d] channel[%d]", backlog,
                 static_cast<int>(len), handle, channel);
      }
      if (s.video_run.load() != 1 && s.cmd_state.load() != 1) return -1;
      SleepMs(20);
      continue;
    }
    int sent = Ops().send(handle, channel, data, static_cast<int>(len), -1);
    if (sent != static_cast<int>(len)) {
      PR_ERR("Write data failed [%d][%d]", sent, static_cast<int>(len));
      return sent < 0 ? sent : -1;
    }
    return 0;
  }
}

// Packs one NAL unit (whole or in fragments) behind the frame header and sends
// each packet. -1 when a packet could not be sent.
int SendNal(Session& s, const NaluInfo& nalu, uint32_t header_len, int h265) {
  uint32_t count = transfer_fragment_count(nalu.nalu_len);
  uint32_t timestamp = static_cast<uint32_t>(s.video_ts / 1000 * 90);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t packet_len = 0;
    int kind = transfer_fragment_kind(nalu.nalu_len, i);
    uint32_t offset = transfer_fragment_offset(nalu.nalu_len, i);
    uint8_t* packet = s.video_buf + header_len;
    int ret = h265 ? orvi_ipc_pack_h265_rtp_pack(&nalu, offset, kind, packet, &packet_len, s.video_pts, timestamp,
                                                 ORVI_IPC_RTP_PACKET_MAX, s.client)
                   : orvi_ipc_pack_h264_rtp_pack(&nalu, offset, kind, packet, &packet_len, s.video_pts, timestamp,
                                                 ORVI_IPC_RTP_PACKET_MAX, s.client);
    if (ret != 0) return -2;
    if (packet_len == 0) continue;
    transfer_set_packet_len(s.video_buf, header_len, packet_len);
    if (SendRtpData(s, kChannelVideo, s.video_buf, header_len + packet_len) != 0) return -1;
  }
  return 0;
}

// A whole frame (in the session's frame buffer): its header, then each NAL
// unit between its start codes.
// The I-frame extension describes the ring-buffer video channel given.
int PackVideoAndSend(Session& s, uint32_t len, int h265, int channel) {
  uint32_t max = orvi_ipc_max_frame_size();
  if (len > max) {
    PR_ERR("frame len too big[%d]", static_cast<int>(len));
    return -2;
  }
  TransferExt ext{TRANSFER_EXT_VIDEO_I, 0, 0, 0};
  if (s.iframe) {
    ext.v1 = static_cast<uint16_t>(g.media.video_width[channel]);
    ext.v2 = static_cast<uint16_t>(g.media.video_height[channel]);
    ext.v3 = static_cast<uint16_t>(g.media.video_fps[channel]);
  }
  uint8_t header[TRANSFER_FRAME_HEADER_MAX];
  uint32_t header_len = transfer_build_frame_header(header, s.video_request, s.video_pts, s.iframe ? &ext : nullptr);
  memcpy(s.video_buf, header, header_len);
  uint32_t pos = 0;
  while (pos + 5 <= len) {
    uint32_t nal_len = 0;
    int start = orvi_ipc_get_nal_offset(s.frame_buf + pos, len - pos, &nal_len);
    if (start < 0) break;
    const uint8_t* at = s.frame_buf + pos + start;
    uint32_t left = len - pos - static_cast<uint32_t>(start);
    uint32_t span = nal_len < left ? nal_len : left;
    NaluInfo nalu;
    if (span > 0 && orvi_ipc_get_annexb_nalu(&nalu, at, span) == 0) {
      if (nalu.start_code_len + nalu.nalu_len > span) nalu.nalu_len = span - nalu.start_code_len;
      int ret = SendNal(s, nalu, header_len, h265);
      if (ret != 0) return ret;
    }
    pos += static_cast<uint32_t>(start) + (span > 0 ? span : 1);
  }
  return 0;
}

int BuildAudioHeader(Session& s) {
  TransferExt ext{TRANSFER_EXT_AUDIO, static_cast<uint16_t>(g.audio_wire), static_cast<uint16_t>(g.audio_sample_index),
                  static_cast<uint16_t>(g.audio_bits_index)};
  return static_cast<int>(transfer_build_frame_header(s.audio_buf, s.audio_request, s.audio_pts, &ext));
}

int PackG711AndSend(Session& s, const uint8_t* data, uint32_t len, uint32_t wire_codec) {
  if (len > kAudioPayloadMax) {
    PR_ERR("data too big %d", static_cast<int>(len));
    return -2;
  }
  uint32_t header_len = static_cast<uint32_t>(BuildAudioHeader(s));
  uint32_t packet_len = 0;
  if (orvi_ipc_pack_pcm_rtp(data, len, wire_codec, s.audio_buf + header_len, &packet_len, s.audio_pts,
                            static_cast<uint32_t>(s.audio_ts / 1000 * 8), ORVI_IPC_RTP_PACKET_MAX, s.client) != 0 ||
      packet_len == 0) {
    PR_ERR("orvi_ipc_pack_pcm_rtp failed");
    return -1;
  }
  transfer_set_packet_len(s.audio_buf, header_len, packet_len);
  return SendRtpData(s, kChannelAudio, s.audio_buf, header_len + packet_len);
}

// One packet per ADTS frame. A header announcing fewer than 7 bytes carries
// no payload: the scan moves on by one byte, as where no header parses.
int PackAacAndSend(Session& s, const uint8_t* data, uint32_t len) {
  int result = 0;
  uint32_t i = 0;
  while (i < len) {
    AdtsHeader adts;
    if (orvi_ipc_parse_adts_header(data + i, len - i, &adts) != 0 || adts.frame_length < ORVI_ADTS_HEADER_LEN) {
      ++i;
      continue;
    }
    uint32_t frame = adts.frame_length;
    if (frame > len - i) {
      PR_ERR("calc len error parse index[%d]aac_len[%d]len[%d]", static_cast<int>(i), static_cast<int>(frame),
             static_cast<int>(len));
      return -1;
    }
    uint32_t payload = frame - ORVI_ADTS_HEADER_LEN;
    if (payload >= kAudioPayloadMax) {
      PR_ERR("aac data too big [%d] [%d]", static_cast<int>(kAudioPayloadMax), static_cast<int>(frame));
    } else {
      uint32_t header_len = static_cast<uint32_t>(BuildAudioHeader(s));
      uint32_t packet_len = 0;
      if (orvi_ipc_pack_aac_rtp(data + i + ORVI_ADTS_HEADER_LEN, payload, &packet_len, s.audio_buf + header_len,
                                ORVI_IPC_RTP_PACKET_MAX, s.client) == 0 &&
          packet_len > 0) {
        transfer_set_packet_len(s.audio_buf, header_len, packet_len);
        result = SendRtpData(s, kChannelAudio, s.audio_buf, header_len + packet_len);
      }
    }
    i += frame;
  }
  return result;
}

void VideoSendThread(Session* sp) {
  Session& s = *sp;
  s.video_alive = 1;
  SeqStep(31);
  int user = orvi_ipc_ring_buffer_p2p_user(s.client);
  int video_retry = 0, audio_retry = 0;
  uint32_t no_video = 0, video_fail = 0, no_audio = 0, audio_fail = 0;
  for (uint64_t loop = 1; s.video_run.load() == 1; ++loop) {
    uint32_t in_use, bits;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      in_use = s.in_use;
      bits = s.cmd_bits;
    }
    if (loop % 1000 == 0) PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%d]", s.client, s.handle, in_use, bits);
    if (in_use != 2) {
      SleepMs(20);
      continue;
    }
    if ((bits & kBitLiveVideo) && s.video_buf != nullptr && s.frame_buf != nullptr) {
      int channel = VideoChannelOf(s);
      RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(channel, user, video_retry);
      if (node == nullptr) {
        if (++no_video % 1000 == 0) PR_DEBUG("no video data count = [%d]", no_video);
        SleepMs(10);
      } else {
        // The frame is packed from the session's own copy.
        uint32_t len = node->size <= s.frame_buf_size ? node->size : 0;
        memcpy(s.frame_buf, node->data, len);
        s.sending = 1;
        s.video_ts = node->timestamp != 0 ? node->timestamp * 1000 : node->pts * 1000;
        s.video_pts = node->pts;
        s.iframe = node->type == ORVI_IPC_FRAME_I;
        int h265 = g.media.video_codec[channel] == ORVI_IPC_CODEC_VIDEO_H265;
        int ret = len > 0 ? PackVideoAndSend(s, len, h265, channel) : -2;
        s.sending = 0;
        if (ret == -1) {
          video_retry = 1;
          if (++video_fail % 50 == 0) PR_ERR("video send failed count = [%d]", video_fail);
        } else {
          video_retry = 0;
          if (ret == 0 && s.iframe) {
            uint32_t sent = ++s.iframes_sent;
            if (sent % 30 == 0) {
              PR_DEBUG("session[%d] I Frame Send ok len[%d] pts[%llu] count[%u]timestamp[%llu]", s.handle,
                       static_cast<int>(len), static_cast<unsigned long long>(s.video_pts), sent,
                       static_cast<unsigned long long>(s.video_ts));
              SeqStep(32);
            }
          }
        }
      }
    }
    if ((bits & kBitLiveAudio) && s.audio_buf != nullptr) {
      std::lock_guard<std::mutex> audio_guard(s.audio_lock);
      RingBufferNode* node = orvi_ipc_ring_buffer_get_audio_frame(ORVI_IPC_CHANNEL_AUDIO, user, audio_retry);
      if (node == nullptr) {
        if (++no_audio % 1000 == 0) PR_DEBUG("no audio data count = [%d]", no_audio);
        SleepMs(10);
      } else {
        s.audio_ts = node->timestamp != 0 ? node->timestamp * 1000 : node->pts * 1000;
        s.audio_pts = node->pts;
        int ret = 0;
        if (g.audio_wire == kWireAac) {
          ret = PackAacAndSend(s, node->data, node->size);
        } else if (g.audio_wire == 129 || g.audio_wire == 133 || g.audio_wire == 134) {
          ret = PackG711AndSend(s, node->data, node->size, g.audio_wire);
        }
        if (ret != 0) {
          audio_retry = ret == -1;
          if (++audio_fail % 50 == 0) PR_ERR("audio send failed count = [%d]", audio_fail);
        } else {
          audio_retry = 0;
          uint32_t sent = ++s.audio_sent;
          if (sent % 100 == 0) {
            PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", s.handle, static_cast<int>(g.audio_wire), sent);
            SeqStep(33);
          }
        }
      }
    }
    SleepMs((bits & (kBitLiveVideo | kBitLiveAudio)) ? 5 : 30);
  }
  SeqStep(34);
  s.video_alive = 0;
}

// ---- Commands ------------------------------------------------------------

void SendReply(Session& s, const TransferCmdHeader& request, const uint32_t* words, uint32_t count) {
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
bool WaitSenderIdle(Session& s) {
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

int SpeakerStop(Session* s) {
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
  if (ret == 0) g.speaker_owner = -1;
  PR_DEBUG("TRANS_SPEAKER_Stop return %d", ret);
  return ret;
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

// Live video and audio give way to playback (start and resume).
void StopLiveForPlayback(Session& s) {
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
  if (s.cmd_bits & kBitPbPaused) {
    PR_DEBUG("session[%d] [%d] pb pause", s.handle, s.client);
    return;
  }
  if (s.cmd_bits & kBitPbVideo) {
    PR_DEBUG("session[%d] [%d] pb already start,force pause", s.handle, s.client);
    RaiseEvent(TRANSFER_EV_PB_PAUSE, client);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits = (s.cmd_bits & ~kBitPbVideo) | kBitPbPaused;
  }
  if (s.cmd_bits & kBitPbAudio) {
    RaiseEvent(TRANSFER_EV_PB_AUDIO_OFF, client);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitPbAudio;
  }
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
// stream. The caller holds the session's lock.
bool PrepareAudioBuffer(Session& s) {
  if (s.audio_buf == nullptr) s.audio_buf = static_cast<uint8_t*>(malloc(kSendBufferLen));
  if (s.audio_buf == nullptr) {
    PR_ERR("session[%d] rtpBuff malloc failed", s.handle);
    return false;
  }
  memset(s.audio_buf, 0, kSendBufferLen);
  return true;
}

void PlaybackStart(Session& s, const TransferCmdHeader& h, const uint8_t* payload) {
  uint32_t plen = h.payload_len;
  uint32_t client = static_cast<uint32_t>(s.client);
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
  if (!WaitSenderIdle(s)) {
    PR_ERR("session[%d] sender busy, playback start dropped", s.handle);
    return;
  }
  if (EnsureVideoBuffers(s)) {
    std::lock_guard<std::mutex> guard(s.lock);
    if ((s.cmd_bits & kBitPbVideo) == 0) memset(s.video_buf, 0, kSendBufferLen);
    s.in_use = 2;
    s.cmd_bits &= ~kBitPbPaused;
    s.cmd_bits |= kBitPbVideo;
  }
  RaiseEvent(TRANSFER_EV_PB_START, client, play, start, end);
  if (s.cmd_bits & kBitPbPaused) {
    RaiseEvent(TRANSFER_EV_PB_RESUME, client);
    std::lock_guard<std::mutex> guard(s.lock);
    s.cmd_bits &= ~kBitPbPaused;
  }
}

void PlaybackCommand(Session& s, const TransferCmdHeader& h, const uint8_t* payload, uint32_t w0, uint32_t w1) {
  uint32_t client = static_cast<uint32_t>(s.client);
  switch (w1) {
    case 0:
      PlaybackStart(s, h, payload);
      break;
    case 1:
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
      s.video_request = h.request;
      if ((s.cmd_bits & kBitPbPaused) == 0) {
        PR_DEBUG("cur session cmd[%d] not in pause", s.cmd_bits);
        break;
      }
      StopLiveForPlayback(s);
      if (!WaitSenderIdle(s)) {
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
        s.in_use = 1;
        s.cmd_bits &= ~(kBitPbVideo | kBitPbAudio);
        s.cmd_bits |= kBitPbPaused;
      }
      break;
    case 4: {
      s.audio_sent = 0;
      s.audio_request = h.request;
      if (s.cmd_bits & kBitPbAudio) {
        PR_DEBUG("session[%d] audio already open", s.handle);
        break;
      }
      {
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
      PR_ERR("CTRL chn[%d] op[%d] cur not support", static_cast<int>(w0), static_cast<int>(w1));
      break;
  }
}

void LogDayAnswer(const uint32_t* entries, uint32_t n) {
  uint32_t i = 0;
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
  if (h.op == 0) {
    uint32_t args[4] = {client, year, month, 0};
    g.event_cb(TRANSFER_EV_PB_MONTH_QUERY, args);
    SendReply(s, h, args, 4);
    return;
  }
  if (h.op != 1) {
    PR_ERR("recv cmd [%d] error", h.op);
    return;
  }
  TransferDayQuery query{{client, year, month, transfer_cmd_word(payload, plen, 3)}, nullptr};
  g.event_cb(TRANSFER_EV_PB_DAY_QUERY, &query);
  const uint32_t refused[2] = {client, 2};
  if (query.answer == nullptr) {
    if (g.seq != nullptr) {
      LogSeqEntry entry = log_seq_entry_text(21, "pb query");
      insert_log_seq(g.seq, &entry);
    }
    SendReply(s, h, refused, 2);
    return;
  }
  // The device's count is bounded so that the reply length cannot wrap; the
  // answer block itself is the device's and holds what it counts.
  uint32_t n = query.answer[0];
  if (n > (UINT32_MAX - 24) / 12) n = 0;
  uint32_t len = 24 + 12 * n;
  uint8_t* reply = static_cast<uint8_t*>(calloc(1, len));
  if (reply == nullptr) {
    PR_ERR("malloc failed[%u][%u]", len, n);
    SendReply(s, h, refused, 2);
  } else {
    LogDayAnswer(query.answer + 1, n);
    for (uint32_t i = 0; i < 4; ++i) transfer_put_u32(reply + 4 * i, query.words[i]);
    transfer_put_u32(reply + 16, n);
    for (uint32_t i = 0; i < 3 * n; ++i) transfer_put_u32(reply + 20 + 4 * i, query.answer[1 + i]);
    SendReplyBytes(s, h, reply, len);
    free(reply);
  }
  free(query.answer);
}

// Type 11: downloads. The session keeps no state of them; each command
// reaches the device.
void DownloadCommand(Session& s, const TransferCmdHeader& h, const uint8_t* payload, uint32_t w0, uint32_t w1) {
  uint32_t client = static_cast<uint32_t>(s.client);
  PR_DEBUG("CTRL AUDIO session[%d]chn[%d] op[%d]", s.handle, static_cast<int>(w0), static_cast<int>(w1));
  if (w1 >= 1 && w1 <= 4) {
    RaiseEvent(TRANSFER_EV_DL_STOP + static_cast<int>(w1) - 1, client);
    const uint32_t reply[3] = {w0, w1, 3};
    SendReply(s, h, reply, 3);
    return;
  }
  if (w1 != 0) {
    PR_ERR("not support op[%d]", static_cast<int>(w1));
    return;
  }
  PR_DEBUG("update reqId[%u]", h.request);
  s.dl_header = h;
  s.dl_request = h.request;
  if (s.dl_buf != nullptr) {
    PR_ERR("unlikely error");
    std::lock_guard<std::mutex> guard(s.lock);
    free(s.dl_buf);
    s.dl_buf = nullptr;
    s.dl_buf_size = 0;
  }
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
  SendReply(s, h, reply, 11);
}

void LiveVideoStart(Session& s, const TransferCmdHeader& h, uint32_t word0) {
  s.video_request = h.request;
  if (word0 != 0) {
    PR_DEBUG("session [%d] recv chn[%d]", s.handle, static_cast<int>(word0));
    s.stream = word0;
  }
  if (s.cmd_bits & kBitLiveVideo) {
    PR_DEBUG("param error or video started");
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  int user = orvi_ipc_ring_buffer_p2p_user(s.client);
  orvi_ipc_ring_buffer_clean_user_state(VideoChannelOf(s), user);
  PausePlaybackForLive(s);
  if (!WaitSenderIdle(s)) {
    PR_ERR("session[%d] sender busy, video start dropped", s.handle);
    return;
  }
  if (!EnsureVideoBuffers(s)) {
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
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
  s.audio_request = h.request;
  if (s.cmd_bits & kBitLiveAudio) {
    PR_DEBUG("param error or audio started");
    return;
  }
  PR_DEBUG("session[%d] [%d] send audio start to dev", s.handle, s.client);
  RaiseEvent(TRANSFER_EV_AUDIO_START, static_cast<uint32_t>(s.client));
  orvi_ipc_ring_buffer_clean_user_state(ORVI_IPC_CHANNEL_AUDIO, orvi_ipc_ring_buffer_p2p_user(s.client));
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

void TalkStart(Session& s, const TransferCmdHeader& h, uint32_t word0) {
  std::unique_lock<std::mutex> guard(g.speaker_lock);
  if (g.speaker_owner >= 0 && g.speaker_owner != s.client) {
    PR_DEBUG("speaker already start cb[%p] by another session[%d]", reinterpret_cast<void*>(g.recv_audio),
             g.speaker_owner);
    guard.unlock();
    const uint32_t refused[2] = {word0, 2};
    SendReply(s, h, refused, 2);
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
      SendReply(s, h, refused, 2);
      return;
    }
  }
  g.speaker_owner = s.client;
  g.speaker_ref_set = 0;
  g.speaker_request = h.request;
  PR_DEBUG("__p2p_session_trans_speaker_start return %d\n", 0);
  guard.unlock();
  const uint32_t done[2] = {word0, 3};
  SendReply(s, h, done, 2);
}

void CmdParse(Session& s, const TransferCmdHeader& h, const uint8_t* payload) {
  if (g.event_cb == nullptr) {
    PR_ERR("event call back not init");
    return;
  }
  uint32_t plen = h.payload_len;
  uint32_t w0 = transfer_cmd_word(payload, plen, 0), w1 = transfer_cmd_word(payload, plen, 1);
  PR_DEBUG("session[%d] cmd[%x]", s.handle, h.type);
  if (h.type == 6 || h.type == 7 || h.type == 8) {
    const uint32_t ack[2] = {w0, 1};
    SendReply(s, h, ack, 2);
  }
  switch (h.type) {
    case 0:
      break;
    case 1: {
      uint32_t args[4] = {w0, 0, transfer_cmd_word(payload, plen, 2), transfer_cmd_word(payload, plen, 3)};
      g.event_cb(TRANSFER_EV_DEVICE_QUERY, args);
      const uint32_t reply[2] = {w0, args[1]};
      SendReply(s, h, reply, 2);
      break;
    }
    case 2: {
      const uint32_t reply[6] = {w0, 1, g.talk_wire, g.talk_sample_index, g.talk_bits_index, g.talk_channel_mode};
      SendReply(s, h, reply, 6);
      break;
    }
    case 4: {
      const uint32_t reply[2] = {w0, 2};
      SendReply(s, h, reply, 2);
      break;
    }
    case 5: {
      const uint32_t reply[3] = {w0, 6, s.stream.load()};
      SendReply(s, h, reply, 3);
      break;
    }
    case 6:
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
        SpeakerStop(&s);
      } else {
        PR_ERR("cmd [%d] error", static_cast<int>(w1));
      }
      break;
    case 9: {
      SeqInt(25, static_cast<int32_t>(w1));
      RaiseEvent(TRANSFER_EV_CLARITY_SET, w1 == 4 ? 1 : 0);
      s.video_request = h.request;
      s.stream = w1;
      const uint32_t reply[2] = {w0, 3};
      SendReply(s, h, reply, 2);
      break;
    }
    case 10: {
      const uint32_t reply[1] = {0x00010001u};
      SendReply(s, h, reply, 1);
      break;
    }
    case 3:
      RecordQuery(s, h, payload);
      break;
    case 11:
      DownloadCommand(s, h, payload, w0, w1);
      break;
    default: {
      PR_ERR("CTRL CMD ERROR[%d]", h.type);
      const uint32_t reply[2] = {0, 0};
      SendReply(s, h, reply, 2);
      break;
    }
  }
}

void FreeSessionBuffers(Session& s) {
  free(s.video_buf);
  free(s.audio_buf);
  free(s.frame_buf);
  free(s.dl_buf);
  s.video_buf = s.audio_buf = s.frame_buf = s.dl_buf = nullptr;
  s.frame_buf_size = s.dl_buf_size = 0;
}

void SessionEnd(Session& s) {
  PR_DEBUG("session[%d]exit", s.handle);
  PR_DEBUG("close session[%d]", s.handle);
  SeqInt(41, s.handle);
  if (s.lib_flag == 1) Ops().close(s.handle, TRANSFER_CLOSE_END);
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
  orvi_ipc_download_end(s.client);
  PR_DEBUG("session[%d] cmd[%x]\n", s.handle, bits);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.in_use = 1;
    s.cmd_bits = 0;
  }
  SpeakerStop(&s);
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
  WaitSenderIdle(s);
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

void CommandThread(Session* sp) {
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
    CmdParse(s, header, transfer_cmd_reader_payload(&reader));
    transfer_cmd_reader_next(&reader);
  }
  SessionEnd(s);
  s.cmd_alive = 0;
}

// ---- Playback senders -----------------------------------------------------

// The session table as the playback and download senders see it. Frames of
// a playback are packed exactly as live ones, into the session's own
// buffers: the sending flag keeps the command thread from clearing them
// under a frame, as for the live sender.
Session* PbSession(int client) {
  if (!g.inited.load() || client < 0 || client >= g.max_clients) return nullptr;
  return &g.sessions[client];
}

uint32_t PbCount() { return g.inited.load() ? static_cast<uint32_t>(g.max_clients) : 0; }

int PbInUse(int client) {
  Session* s = PbSession(client);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->in_use != 0;
}

int PbStreaming(int client) {
  Session* s = PbSession(client);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->in_use == 2;
}

uint32_t PbCmdBits(int client) {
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
  int ret = wire_codec == static_cast<uint32_t>(kWireAac) ? PackAacAndSend(s, data, size)
                                                          : PackG711AndSend(s, data, size, wire_codec);
  if (ret == -2) return -4;
  if (ret == 0) ++s.audio_sent;
  return ret;
}

int PbWrite(int client, int channel, const uint8_t* data, uint32_t len) {
  Session* s = PbSession(client);
  if (s == nullptr) return -1;
  int handle;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    handle = s->handle;
  }
  return Ops().send(handle, channel, data, static_cast<int>(len), -1);
}

int PbQueued(int client, int channel, uint32_t* bytes) {
  Session* s = PbSession(client);
  if (s == nullptr) return -1;
  int handle;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    handle = s->handle;
  }
  int backlog = 0, recv_backlog = 0;
  if (Ops().check_buffer(handle, channel, &backlog, &recv_backlog) != 0) return -1;
  *bytes = backlog > 0 ? static_cast<uint32_t>(backlog) : 0;
  return 0;
}

void PbLock(int client) {
  Session* s = PbSession(client);
  if (s != nullptr) s->lock.lock();
}

void PbUnlock(int client) {
  Session* s = PbSession(client);
  if (s != nullptr) s->lock.unlock();
}

const PbSessionOps kPbOps = {PbCount, PbInUse, PbStreaming, PbCmdBits, PbFinish, PbSendVideo,
                             PbSendAudio, PbWrite, PbQueued, PbLock, PbUnlock};

// ---- Listen --------------------------------------------------------------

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
    std::thread(VideoSendThread, &s).detach();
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
    std::thread(CommandThread, &s).detach();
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

void ListenThread() {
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
    RtcSessionInfoView view{0};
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

// ---- Speaker -------------------------------------------------------------

// Reads what is missing of want bytes into buf (have grows); the read's result.
int ReadSome(int handle, uint8_t* buf, uint32_t want, uint32_t* have) {
  int len = static_cast<int>(want - *have);
  int ret = Ops().recv(handle, kChannelAudio, buf + *have, &len, 200);
  if (ret == 0 && len > 0) *have += static_cast<uint32_t>(len);
  return ret;
}

bool TalkFrameLate(uint32_t timestamp) {
  uint64_t now = NowMs();
  if (!g.speaker_ref_set) {
    g.speaker_ref_set = 1;
    g.speaker_ref_local = now;
    g.speaker_ref_ts = timestamp;
    return false;
  }
  // Late when the frame is due more than 5 s before the local clock says.
  int64_t local = static_cast<int64_t>(now - g.speaker_ref_local);
  int64_t remote = static_cast<int64_t>(static_cast<int32_t>(timestamp - g.speaker_ref_ts));
  return local - remote > static_cast<int64_t>(kTalkLateMs);
}

void DeliverTalkFrame(const TransferTalkHeader& h, const uint8_t* payload, uint32_t frames) {
  int codec = transfer_device_audio_codec(h.codec);
  int rate = transfer_sample_rate(h.sample_index);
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
  if (g.recv_audio != nullptr) g.recv_audio(g.speaker_owner, &frame);
}

void SpeakerThread() {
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
        if (parsed == -2) ret = -100;
        if (parsed == -3) {
          PR_ERR("talk frame too long[%u], skipped", header.payload_len);
          skip = header.payload_len;
          have = 0;
        }
      }
    } else {
      ret = ReadSome(handle, buf.get(), TRANSFER_TALK_HEADER_LEN + header.payload_len, &have);
    }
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
    if (have >= TRANSFER_TALK_HEADER_LEN && skip == 0 && have == TRANSFER_TALK_HEADER_LEN + header.payload_len) {
      if (header.request_id == request) DeliverTalkFrame(header, buf.get() + TRANSFER_TALK_HEADER_LEN, ++frames);
      have = 0;
    }
  }
  g.speaker_alive = 0;
}

// ---- Detect --------------------------------------------------------------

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
void DetectThread() {
  g.detect_alive = 1;
  while (g.detect_run.load() == 1) {
    for (int step = 0; step < 100 && g.detect_run.load() == 1; ++step) SleepMs(g.detect_step_ms);
    if (g.detect_run.load() != 1) break;
    if (!g.detect_manual.load()) DetectPass();
  }
  g.detect_alive = 0;
}

// ---- Library callbacks ---------------------------------------------------

// The library hands its records over in pieces of at most 8191
// bytes, and every piece is kept. A log line holds about 1000 bytes, so a
// longer piece goes out in numbered parts that read back into the whole.
void LibLog(const char* text, int len) {
  constexpr int kLinePart = 900;
  if (len >= 0 && len <= kLinePart) {
    PR_DEBUG("%.*s", len, text);
  } else if (len > kLinePart && len <= 8191) {
    const int parts = (len + kLinePart - 1) / kLinePart;
    for (int i = 0; i < parts; ++i) {
      int n = len - i * kLinePart < kLinePart ? len - i * kLinePart : kLinePart;
      PR_DEBUG("p2p log part %d/%d:%.*s", i + 1, parts, n, text + i * kLinePart);
    }
  } else {
    PR_ERR("len is too larger");
  }
}

// The check answers 0 pass and 1 fail, while the library refuses an
// incoming WebRTC-mode session only on a negative result: a failed check
// becomes -1, or a wrong proof would be let in.
int LibAuth(const char* text, int len, const char* signature, int signature_len) {
  return orvi_p2p_rtc_auth(text, len, signature, signature_len) == 0 ? 0 : -1;
}

int LoginInit() {
  uint32_t version = orvi_p2p_rtc_get_api_version();
  PR_NOTICE("P2P API Version: %d.%d.%d.%d", static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
            static_cast<int>((version >> 8) & 0xFF), static_cast<int>(version & 0xFF));
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", gw_cntl_get_dev_id());
  options.on_log = LibLog;
  options.on_auth = LibAuth;
  // A platform AES engine takes over the channels' cipher; else the library
  // keeps its own.
  if (transfer_fill_aes_callbacks(&options.cb.aes) == 0) PR_DEBUG("p2p aes in software");
  options.max_channel_number = 4;
  // One library session more than the table: a client beyond the table
  // reaches the listen thread and is told why it is refused (reason 4),
  // instead of failing to connect with no reason.
  options.max_session_number = static_cast<uint32_t>(g.max_clients) + 1;
  const uint32_t send[4] = {4096, 132422, 132422, 132422}, recv[4] = {4096, 1024, 32768, 1024};
  for (int i = 0; i < 4; ++i) {
    options.max_send_buffer_size[i] = send[i];
    options.max_recv_buffer_size[i] = recv[i];
  }
  if (Ops().init(&options) != 0) return -2;
  int p2p_skill = orvi_p2p_rtc_get_p2p_skill();
  orvi_ipc_skill_enable(ORVI_SKILL_P2P, &p2p_skill);
  g.listen_run = 1;
  g.listen_alive = 1;
  try {
    std::thread(ListenThread).detach();
  } catch (...) {
    g.listen_alive = 0;
    return -3;
  }
  return 0;
}

void CopyMedia(const TransferInitInfo* info) {
  g.media = info->media;
  for (int c = 0; c < ORVI_IPC_VIDEO_CHANNEL_MAX; ++c) {
    if (g.media.channel_enable[c] != 1) continue;
    g.video_wire[c] = transfer_wire_video_codec(g.media.video_codec[c]);
    PR_DEBUG("video codec[%d] fps[%d] gop[%d]", g.media.video_codec[c], g.media.video_fps[c], g.media.video_gop[c]);
    PR_DEBUG("height[%d] width[%d] bitrate[%d]", g.media.video_height[c], g.media.video_width[c],
             g.media.video_bitrate[c]);
  }
  int a = ORVI_IPC_CHANNEL_AUDIO;
  g.audio_wire = transfer_wire_audio_codec(g.media.audio_codec[a]);
  g.audio_sample_index = transfer_wire_sample_index(g.media.audio_sample[a]);
  g.audio_bits_index = transfer_wire_databits(g.media.audio_databits[a]);
  g.audio_channel_mode = transfer_wire_channel_mode(g.media.audio_channel[a]);
  PR_DEBUG("audio codec[%d] sample[%d]", g.media.audio_codec[a], g.media.audio_sample[a]);
  PR_DEBUG("databits[%d] channel[%d]", g.media.audio_databits[a], g.media.audio_channel[a]);
  g.talk_wire = transfer_wire_audio_codec(info->talk_codec);
  g.talk_sample_index = transfer_wire_sample_index(info->talk_sample);
  g.talk_bits_index = transfer_wire_databits(info->talk_databits);
  g.talk_channel_mode = transfer_wire_channel_mode(info->talk_channel);
  PR_DEBUG("need speaker audio codec[%d] sample[%d] databits[%d] channel[%d] defLiveMode[%d]", info->talk_codec,
           info->talk_sample, info->talk_databits, info->talk_channel, info->live_mode);
}

void WaitFlag(const std::atomic<int>& flag) {
  while (flag.load() != 0) SleepMs(10);
}

}  // namespace

int orvi_ipc_tranfser_init(const TransferInitInfo* info) {
  if (info == nullptr) {
    PR_ERR("Input Is Null");
    return -2;
  }
  if (info->recv_audio_cb == nullptr || info->event_cb == nullptr) {
    PR_ERR("Input Is Illegal");
    return -2;
  }
  if (g.inited.load()) {
    PR_NOTICE("The Transfer Module Is Inited");
    return 0;
  }
  if (g_ops.load() == nullptr) {
    PR_ERR("no P2P link");
    return -1;
  }
  g.recv_audio = info->recv_audio_cb;
  g.event_cb = info->event_cb;
  g.live_mode = info->live_mode;
  int webrtc_skill = 51;
  orvi_ipc_skill_enable(ORVI_SKILL_WEBRTC, &webrtc_skill);
  if (orvi_ipc_webrtc_audio_init(info->recv_audio_cb, info->event_cb, &info->media) != 0)
    PR_ERR("webrtc audio init failed");
  for (int i = 0; i < 1000 && !Ops().activated(); ++i) SleepMs(30);
  if (Ops().activated()) PR_DEBUG("gw actived");
  // The cloud streamer serves the same channels and hands the gateway's
  // talk-back and speaker events to the same device callbacks.
  if (TStreamer* streamer = GetTStreamerInstance()) {
    streamer->SetMediaSetting(&info->media);
    streamer->RegisterCallBack(info->event_cb, info->recv_audio_cb);
  }
  if (g.seq == nullptr && create_log_seq("p2p_mod", log_serv_handle_err_log_seq_cb, &g.seq) != 0) {
    PR_ERR("p2p log seq <http> fail..%d", -1);
    g.seq = nullptr;
  }
  int clients = static_cast<int>(info->max_clients);
  PR_DEBUG("p2p max_client_num[%d]", clients);
  if (clients > kMaxClients || clients <= 0) {
    PR_NOTICE("user set client count too big ,set to default");
    clients = kMaxClients;
  }
  g.max_clients = clients;
  CopyMedia(info);
  g.sessions.reset(new Session[static_cast<size_t>(clients)]);
  for (int i = 0; i < clients; ++i) {
    g.sessions[i].client = i;
    g.sessions[i].stream = DefaultStream();
  }
  if (Ops().local_auth(g.password, g.local_key) != 0) PR_ERR("get p2p auth info failed");
  g.speaker_owner = -1;
  g.speaker_run = 1;
  g.speaker_alive = 1;
  std::thread(SpeakerThread).detach();
  PR_DEBUG("speaker task create success");
  g.detect_run = 1;
  g.detect_alive = 1;
  std::thread(DetectThread).detach();
  PR_DEBUG("__p2p_session_detech create");
  g.inited = 1;
  orvi_ipc_playback_set_session_ops(&kPbOps);
  if (LoginInit() != 0) {
    PR_ERR("p2p v3 init failed");
    return -1;
  }
  PR_NOTICE("p2p v3 init ok");
  return 0;
}

int orvi_ipc_tranfser_close(void) {
  if (!g.inited.load()) {
    PR_ERR("The Transfer Module not Inited");
    return -1;
  }
  for (int i = 0; i < g.max_clients; ++i) {
    Session& s = g.sessions[i];
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.in_use == 0 || s.handle < 0) continue;
    PR_NOTICE("user close session[%d]", s.handle);
    Ops().close(s.handle, TRANSFER_CLOSE_USER);
  }
  if (g.seq != nullptr) {
    LogSeqEntry entry = log_seq_entry_text(0, "p2p_close");
    insert_error_log_seq(g.seq, &entry);
    clear_log_seq(g.seq);
  }
  return 0;
}

int orvi_ipc_tranfser_quit(void) {
  if (!g.inited.load()) return -1;
  orvi_ipc_playback_set_session_ops(nullptr);
  g.listen_run = 2;
  g.detect_run = 2;
  g.speaker_run = 2;
  Ops().listen_break();
  WaitFlag(g.listen_alive);
  WaitFlag(g.detect_alive);
  WaitFlag(g.speaker_alive);
  // WebRTC sessions close their library sessions before the library goes.
  orvi_ipc_webrtc_stop();
  for (int live = 1, i = 0; live > 0 && i < 500; ++i) {
    orvi_ipc_webrtc_alive_cnt(&live);
    if (live > 0) SleepMs(10);
  }
  for (int i = 0; i < g.max_clients; ++i) {
    Session& s = g.sessions[i];
    int handle;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      handle = s.handle;
      s.cmd_state = 2;
    }
    if (handle >= 0) Ops().close(handle, TRANSFER_CLOSE_QUIT);
    while (s.cmd_alive.load() != 0) {
      PR_DEBUG("wait for proc task exit...");
      SleepMs(30);
    }
  }
  if (g.seq != nullptr) {
    LogSeqEntry entry = log_seq_entry_text(0, "p2p_quit");
    insert_error_log_seq(g.seq, &entry);
    destroy_log_seq(g.seq);
    g.seq = nullptr;
  }
  Ops().deinit();
  tstreamer_release();
  g.sessions.reset();
  g.max_clients = 0;
  g.online = 0;
  g.secret = 0;
  g.speaker_owner = -1;
  g.event_cb = nullptr;
  g.recv_audio = nullptr;
  memset(g.password, 0, sizeof(g.password));
  memset(g.local_key, 0, sizeof(g.local_key));
  g.inited = 0;
  return 0;
}

int orvi_ipc_tranfser_secret_mode(int flag) {
  if (!g.inited.load()) return -1;
  PR_NOTICE("set secret mode [%d]", flag);
  g.secret = flag != 0;
  if (flag) orvi_ipc_tranfser_close();
  orvi_ipc_webrtc_set_private_mode(flag);
  if (TStreamer* streamer = GetTStreamerInstance()) flag ? streamer->PauseStreaming() : streamer->ResumeStreaming();
  PR_NOTICE("set secret mode over");
  return 0;
}

int orvi_ipc_get_client_online_num(void) {
  if (!g.inited.load()) return 0;
  int n = 0;
  for (int i = 0; i < g.max_clients; ++i) {
    std::lock_guard<std::mutex> guard(g.sessions[i].lock);
    if (g.sessions[i].in_use != 0) ++n;
  }
  int streaming = 0;
  if (TStreamer* streamer = GetTStreamerInstance()) streamer->GetStreamingStatus(&streaming);
  int webrtc = 0;
  orvi_ipc_webrtc_alive_cnt(&webrtc);
  return n + streaming + webrtc;
}

int orvi_ipc_live_send_audio_frame(const TransferAudioFrame* frame) {
  if (frame == nullptr || frame->data == nullptr) {
    PR_ERR("live input audio frame invalid");
    return -2;
  }
  if (!g.inited.load()) return -1;
  uint32_t wire = transfer_wire_audio_codec(frame->codec);
  int result = 0;
  for (int i = 0; i < g.max_clients; ++i) {
    Session& s = g.sessions[i];
    std::lock_guard<std::mutex> audio_guard(s.audio_lock);
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.in_use != 2 || (s.cmd_bits & kBitLiveAudio) == 0 || s.audio_buf == nullptr) continue;
    }
    s.audio_ts = frame->timestamp * 1000;
    s.audio_pts = frame->timestamp;
    int ret;
    if (wire == kWireAac) {
      ret = PackAacAndSend(s, frame->data, frame->size);
    } else if (wire == 129 || wire == 133 || wire == 134) {
      ret = PackG711AndSend(s, frame->data, frame->size, wire);
    } else {
      continue;
    }
    if (ret == 0) ++s.audio_sent;
    result = ret;
  }
  return result;
}

int orvi_p2p_rtc_auth(const char* text, int len, const char* signature, int signature_len) {
  if (text == nullptr || signature == nullptr || len < 0) return 1;
  char key[9 + 1 + 24];
  int key_len = snprintf(key, sizeof(key), "%s:%s", g.password, g.local_key);
  PR_DEBUG("(%s)", "***");  // the joined key is never logged
  uint8_t mac[32];
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  int ret = mbedtls_md_hmac(md, reinterpret_cast<const uint8_t*>(key), static_cast<size_t>(key_len),
                            reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(len), mac);
  memset(key, 0, sizeof(key));
  if (ret != 0) return 1;
  char b64[64];
  uni_base64_encode(mac, b64, sizeof(mac));
  size_t n = strlen(b64);
  if (signature_len < 0 || static_cast<size_t>(signature_len) != n) return 1;
  unsigned diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(b64[i] ^ signature[i]);
  return diff == 0 ? 0 : 1;
}

void transfer_set_link_ops(const TransferLinkOps* ops) { g_ops = ops; }

const TransferLinkOps* transfer_link_ops(void) { return g_ops.load(); }

int transfer_session_view(int client, TransferSessionView* out) {
  if (!g.inited.load() || client < 0 || client >= g.max_clients || out == nullptr) return -1;
  Session& s = g.sessions[client];
  std::lock_guard<std::mutex> guard(s.lock);
  out->in_use = s.in_use;
  out->cmd_bits = s.cmd_bits;
  out->stream = s.stream.load();
  out->video_request = s.video_request;
  out->audio_request = s.audio_request;
  out->handle = s.handle;
  out->frames_sent = s.audio_sent.load() + s.iframes_sent.load();
  return 0;
}

int transfer_speaker_owner(uint32_t* request_id) {
  std::lock_guard<std::mutex> guard(g.speaker_lock);
  if (request_id != nullptr) *request_id = g.speaker_request;
  return g.speaker_owner;
}

void transfer_set_timing_for_test(uint32_t full_pause_ms, uint32_t idle_passes, uint32_t detect_step_ms) {
  g.full_pause_ms = full_pause_ms;
  g.idle_passes = idle_passes;
  g.detect_step_ms = detect_step_ms;
}

void transfer_detect_manual_for_test(int manual) { g.detect_manual = manual != 0; }

void transfer_detect_pass_for_test(void) {
  if (g.inited.load()) DetectPass();
}
