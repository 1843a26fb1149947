// The P2P transfer module (see transfer.h): start and stop, secret mode, the
// library's callbacks and the module record. The listen thread admits
// clients (transfer_listen.cpp), each session runs a sender (live video and
// audio from the ring buffer, transfer_send.cpp) and a command thread
// (channel 0, transfer_session.cpp and transfer_commands.cpp), one speaker
// thread carries the talk-back audio of the session that owns the speaker
// (transfer_talk.cpp), and a detect thread closes sessions whose streams
// stopped moving (transfer_detect.cpp).
#include "orvi_ipc_sdk/transfer/transfer.h"

#include <mbedtls/md.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/streamer/streamer.h"
#include "orvi_ipc_sdk/transfer/p2p_aes.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"
#include "orvi_p2p_rtc.h"

namespace {

// The links to the library (tests put their own).
std::atomic<const TransferLinkOps*> g_ops{nullptr};

}  // namespace

namespace transfer_internal {

Module g;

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

void SeqText(uint8_t step, const char* format, ...) {
  if (g.seq == nullptr) return;
  char text[LOG_SEQ_VALUE_LEN + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  LogSeqEntry entry = log_seq_entry_text(step, text);
  insert_log_seq(g.seq, &entry);
}

int RaiseEvent(int event, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (g.event_cb == nullptr) return -1;
  uint32_t args[4] = {w0, w1, w2, w3};
  return g.event_cb(event, args);
}

int VideoChannelOf(const Session& s) { return transfer_stream_channel(s.stream.load()); }

uint32_t DefaultStream() {
  return g.media.channel_enable[0] == 1 && g.media.channel_enable[1] == 1 && g.live_mode == 0 ? 2 : 4;
}

}  // namespace transfer_internal

using namespace transfer_internal;

namespace {

// The library hands its records over in pieces of at most 8191
// bytes, and every piece is kept. A log line holds about 1000 bytes, so a
// longer piece goes out in numbered parts that read back into the whole.
void orvi_p2p_rtc_log_cb(const char* text, int len) {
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
  // The proof comes first: a viewer that cannot prove the password learns
  // nothing of the device, not even its video codec.
  if (orvi_p2p_rtc_auth(text, len, signature, signature_len) != 0) return -1;
  // Asked before the library answers the viewer's offer: a session that could
  // not be served is refused here, not after its ICE and DTLS.
  return orvi_ipc_webrtc_video_usable() ? 0 : -1;
}

int __p2p_v3_login_init() {
  uint32_t version = orvi_p2p_rtc_get_api_version();
  PR_NOTICE("P2P API Version: %d.%d.%d.%d", static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
            static_cast<int>((version >> 8) & 0xFF), static_cast<int>(version & 0xFF));
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", gw_cntl_get_dev_id());
  options.on_log = orvi_p2p_rtc_log_cb;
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
    std::thread(__p2p_mqtt_listen_sessions).detach();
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
  if (g.stopping.load()) {
    PR_ERR("The Transfer Module Is Stopping");
    return -1;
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
  // talk-back and speaker events to the same device callbacks. Its skills
  // (cloudGW and the stream list) are not registered: this device does not
  // offer the cloud gateway among its skills.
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
  CopyMedia(info);
  {
    std::unique_lock<std::shared_mutex> table(g.table_lock);
    g.max_clients = clients;
    g.sessions.reset(new Session[static_cast<size_t>(clients)]);
    for (int i = 0; i < clients; ++i) {
      g.sessions[i].client = i;
      g.sessions[i].stream = DefaultStream();
    }
  }
  if (Ops().local_auth(g.password, g.local_key) != 0) PR_ERR("get p2p auth info failed");
  g.speaker_owner = -1;
  g.speaker_run = 1;
  g.speaker_alive = 1;
  std::thread(__p2p_sessions_speaker_task).detach();
  PR_DEBUG("speaker task create success");
  g.detect_run = 1;
  g.detect_alive = 1;
  std::thread(__p2p_session_detech).detach();
  PR_DEBUG("__p2p_session_detech create");
  g.inited = 1;
  orvi_ipc_playback_set_session_ops(&kPbOps);
  if (__p2p_v3_login_init() != 0) {
    PR_ERR("p2p v3 init failed");
    return -1;
  }
  PR_NOTICE("p2p v3 init ok");
  return 0;
}

int orvi_ipc_tranfser_close(void) {
  std::shared_lock<std::shared_mutex> table(g.table_lock);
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
  // Marked stopping before inited is cleared: an init that finds the module
  // not inited while this quit runs finds it stopping, and is refused.
  int idle = 0;
  if (!g.stopping.compare_exchange_strong(idle, 1)) return -1;  // another quit is under way
  // Stopped first: from here on no caller from outside finds a session, and
  // the table goes only once the last one inside it has left.
  if (g.inited.exchange(0) == 0) {
    g.stopping = 0;
    return -1;
  }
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
  Ops().deinit();
  tstreamer_release();
  {
    // The playback module may still step the trace through its copy of the
    // session ops: the trace goes with the table, once no such caller is in.
    std::unique_lock<std::shared_mutex> table(g.table_lock);
    if (g.seq != nullptr) {
      LogSeqEntry entry = log_seq_entry_text(0, "p2p_quit");
      insert_error_log_seq(g.seq, &entry);
      destroy_log_seq(g.seq);
      g.seq = nullptr;
    }
    g.sessions.reset();
    g.max_clients = 0;
  }
  g.online = 0;
  g.secret = 0;
  g.speaker_owner = -1;
  g.event_cb = nullptr;
  g.recv_audio = nullptr;
  memset(g.password, 0, sizeof(g.password));
  memset(g.local_key, 0, sizeof(g.local_key));
  g.stopping = 0;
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
  int n = 0;
  {
    std::shared_lock<std::shared_mutex> table(g.table_lock);
    if (!g.inited.load()) return 0;
    for (int i = 0; i < g.max_clients; ++i) {
      std::lock_guard<std::mutex> guard(g.sessions[i].lock);
      if (g.sessions[i].in_use != 0) ++n;
    }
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
  std::shared_lock<std::shared_mutex> table(g.table_lock);
  if (!g.inited.load()) return -1;
  uint32_t wire = transfer_wire_audio_codec(frame->codec);
  if (!transfer_wire_audio_packable(wire)) return 0;  // no packer: no session is sent it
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
    int ret = PackAudioAndSend(s, wire, frame->data, frame->size);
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
  std::shared_lock<std::shared_mutex> table(g.table_lock);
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

LogSeq* transfer_log_seq_for_test(void) { return g.seq; }

void transfer_detect_pass_for_test(void) {
  if (g.inited.load()) DetectPass();
}
