// WebRTC viewers: four slots, a thread per session, the speaker shared
// between them, and the moto bus handler for their control messages.
#include "orvi_ipc_sdk/transfer/webrtc.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "orvi/OrviG711.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/transfer/transfer.h"

namespace {

// Size of the stack output buffer in SendAudio. PCM input is clamped so that its G.711 output fits
// here, G.711U input is cut to it, and any other codec sends a zeroed frame of exactly this
// length.
constexpr uint32_t kAudioMax = 1600;   // bytes pushed per audio frame at most
// Capacity offered to recv_frame for each talk-back frame; the library writes into a stack buffer
// of this size.
constexpr uint32_t kTalkBuf = 1024;    // one talk-back frame
// Protocol number passed with every control reply that orvi_ipc_webrtc_parse publishes.
constexpr uint32_t kReplyProtocol = 312;

// Session bytes that control messages change while the session thread reads
// them are atomics.
struct WebRtcSession {
  // Set under slot_lock when create_session takes the slot and cleared by the session thread as it
  // ends; FindSlot, orvi_ipc_webrtc_stop, alive_cnt and webrtc_slot_view only look at slots with
  // it set.
  std::atomic<int> in_use{0};
  std::atomic<int> running{0};
  // The thread clears in_use before it raises its stop event and logs, so create_session also
  // skips a slot while this is set; webrtc_reset_for_test polls it to wait for the thread.
  std::atomic<int> alive{0};  // the thread has not finished yet
  // Always equal to the slot index; it is the key under which the shared speaker is taken and
  // released.
  int channel = 0;
  // While 0, SendVideo reads the pre-video frame instead of the next one, and it stays 0 until
  // such a frame is returned.
  int first_video = 0;
  int first_audio = 0;
  // 1 selects the sub video stream and any other value the main stream; a "resolution" message
  // writes it from another thread.
  std::atomic<int> resolution{1};
  int used_resolution = 1;  // the session thread's: the stream it reads
  int switched = 0;         // the session thread's: a "resolution" message changed the stream
  std::atomic<int> mic{0};
  std::atomic<int> speaker{0};
  std::atomic<int> video{0};
  int talk_enabled = 0;
  char session_id[65] = {0};  // written before the thread starts, read-only after
  // Library session handle passed to every push, receive and close call; -1 while the slot is
  // free.
  int handle = -1;
  // Until a frame with NAL type 7 has been seen, SendVideo drops every video frame and SendAudio
  // sends nothing, so the viewer's first packet is an SPS.
  uint32_t sps_seen = 0;
};

// Module state shared by the four sessions, the moto handler and the public calls; there is one
// instance, g.
struct WebRtcContext {
  // While set, create_session refuses every new session; clearing it does not restart the stopped
  // ones.
  std::atomic<int> private_mode{0};
  OrviRecvAudioCb recv_audio = nullptr;
  OrviTransferEventCb event_cb = nullptr;
  void* user = nullptr;
  WebRtcHook start_hook = nullptr;
  WebRtcHook stop_hook = nullptr;
  // Copied by orvi_ipc_webrtc_audio_init; SendAudio reads the audio codec and sample rate from it
  // and H265Channel reads the video codecs.
  MediaInfo media{};
  // Set only after the moto module registration succeeds; create_session refuses, and video_usable
  // skips its H.265 check, while it is 0.
  std::atomic<int> ready{0};
  // Guards speaker_active and speaker_channel, so at most one channel holds the speaker at a time.
  std::mutex speaker_lock;
  int speaker_active = 0;
  int speaker_channel = -1;
  std::mutex slot_lock;  // taking and freeing slots
  WebRtcSession slots[WEBRTC_SLOT_MAX];
};

WebRtcContext g;

// The library's media calls; replies go nowhere until the device's glue
// hands over the moto bus (webrtc_library_link_ops).
const WebRtcLinkOps kLibraryOps = {orvi_p2p_rtc_push_frame, orvi_p2p_rtc_recv_frame, orvi_p2p_rtc_close, nullptr};
// Atomic so that orvi_ipc_webrtc_set_link_ops can swap the table while session threads call Ops();
// the table it points at is read on later calls, so it has to stay valid while set.
std::atomic<const WebRtcLinkOps*> g_ops{&kLibraryOps};

const WebRtcLinkOps& Ops() { return *g_ops.load(); }

// Returns -1 when no event callback is set (before audio init or after a test reset), else the
// callback's result; the two words go first in a four-word array whose last two words are zero.
int RaiseEvent(int event, uint32_t w0, uint32_t w1) {
  if (g.event_cb == nullptr) return -1;
  uint32_t args[4] = {w0, w1, 0, 0};
  return g.event_cb(event, args);
}

// Speaker control under the module's mutex: start (1) or stop (0) for a channel.
int webRtc_set_audio(int channel, int start) {
  std::lock_guard<std::mutex> guard(g.speaker_lock);
  if (start) {
    if (g.speaker_active && g.speaker_channel == channel) {
      PR_DEBUG("audio is already start, do not need restart");
      return 0;
    }
    if (g.speaker_active) {
      PR_ERR("audio is start\xEF\xBC\x8Cstart failed ");
      return -1;
    }
    int ret = RaiseEvent(TRANSFER_EV_SPEAKER_START, static_cast<uint32_t>(channel), 0);
    if (ret != 0) {
      PR_ERR("speak set failed! %d", ret);
      return -1;
    }
    g.speaker_active = 1;
    g.speaker_channel = channel;
    PR_DEBUG("TRANS_SPEAKER_START channel:%d return %d", channel, ret);
    return 0;
  }
  // Only the holder may stop: a stop for any other channel, or with no holder, returns -1 and
  // changes nothing.
  if (!g.speaker_active || g.speaker_channel != channel) {
    PR_ERR("speaker channel not match [%d] [%d]\xEF\xBC\x8C" "audio stop failed", g.speaker_channel, channel);
    return -1;
  }
  int ret = RaiseEvent(TRANSFER_EV_SPEAKER_STOP, static_cast<uint32_t>(channel), 0);
  if (ret != 0) PR_ERR("speak set failed! %d", ret);
  // The speaker is released even when the stop event fails, so a failing callback cannot leave it
  // held; the callback's result is still returned.
  g.speaker_active = 0;
  g.speaker_channel = -1;
  PR_DEBUG("TRANS_SPEAKER_STOP channel:%d return %d", channel, ret);
  return ret;
}

bool SpeakerIsMine(int channel) {
  std::lock_guard<std::mutex> guard(g.speaker_lock);
  return g.speaker_active && g.speaker_channel == channel;
}

// Assumes a 4-byte start code, so the NAL type is the low five bits of byte 4: 0x67 gives 7 (SPS)
// and 0x65 gives 5 (IDR). Frames of 4 bytes or fewer give -1.
int NalType(const RingBufferNode* node) { return node->size > 4 ? node->data[4] & 0x1F : -1; }

// One video frame: 0 pushed or skipped, -1 none available, -2 ends the session.
int SendVideo(WebRtcSession& s, int user) {
  // A "resolution" message changes the stream: its next frame is taken
  // afresh, a key frame of the new stream.
  const int resolution = s.resolution.load();
  // A new value from a "resolution" message restarts the read at a pre-video frame of the new
  // stream; switched only changes which log line follows.
  if (resolution != s.used_resolution) {
    s.used_resolution = resolution;
    s.first_video = 0;
    s.switched = 1;
  }
  int channel = resolution == 1 ? ORVI_IPC_CHANNEL_VIDEO_SUB : ORVI_IPC_CHANNEL_VIDEO_MAIN;
  RingBufferNode* node;
  if (!s.first_video) {
    node = orvi_ipc_ring_buffer_get_pre_video_frame(channel, user, 1);
    if (node != nullptr) {
      // The session's first stream, or the one a "resolution" message chose.
      if (s.switched) {
        PR_DEBUG("get second video, channel(%d)", channel);
      } else {
        PR_DEBUG("get first video, channel(%d)", channel);
      }
      s.first_video = 1;
    }
  } else {
    node = orvi_ipc_ring_buffer_get_video_frame(channel, user, 0);
  }
  // -1 makes the session loop sleep 10 ms before its next round instead of 10 µs.
  if (node == nullptr || node->data == nullptr || node->size == 0) return -1;
  // A short or unprefixed frame is only logged. It still goes on: below 5 bytes its NAL type is
  // -1, so it is dropped before the first SPS and pushed as type 1 after it.
  if (node->size < 5) {
    PR_ERR("data len too short %u", node->size);
  } else if (node->data[0] != 0 || node->data[1] != 0 || node->data[2] != 0 || node->data[3] != 1) {
    PR_ERR("nalu header error, %d %d %d %d", node->data[0], node->data[1], node->data[2], node->data[3]);
  }
  int nal = NalType(node);
  if (!s.sps_seen) {
    if (nal != 7) return 0;
    s.sps_seen = 1;
    PR_DEBUG("video get sps pps info...");
  }
  RtcMediaFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.data = node->data;
  frame.capacity = frame.length = node->size;
  frame.pts = node->pts;
  frame.timestamp = node->timestamp;
  // Frame type 2 for IDR, SPS and PPS units and 1 for every other video NAL; audio frames use 0.
  frame.frame_type = (nal == 5 || nal == 7 || nal == 8) ? 2 : 1;
  // The frame points straight into the ring-buffer node. A negative push result ends the session
  // through the -2 return.
  int ret = Ops().push_frame(s.handle, &frame);
  if (ret < 0) {
    PR_ERR("send video frame failed, ret = %d", ret);
    return -2;
  }
  return 0;
}

// One audio frame, only once the SPS went out: 0 sent, -1 none, -2 ends the session.
int SendAudio(WebRtcSession& s, int user) {
  // Audio waits for the SPS too, so audio never reaches the viewer before the first video frame.
  if (!s.sps_seen) return -1;
  RingBufferNode* node = orvi_ipc_ring_buffer_get_audio_frame(ORVI_IPC_CHANNEL_AUDIO, user, 0);
  if (node == nullptr || node->data == nullptr) return -1;
  if (!s.first_audio) {
    s.first_audio = 1;
    PR_DEBUG("get first audio, channel(%d)", ORVI_IPC_CHANNEL_AUDIO);
    PR_DEBUG("first audio pts(%llu)", static_cast<unsigned long long>(node->pts));
  }
  uint8_t out[kAudioMax];
  uint32_t count = 0;
  const uint32_t codec = g.media.audio_codec[ORVI_IPC_CHANNEL_AUDIO];
  const uint32_t rate = g.media.audio_sample[ORVI_IPC_CHANNEL_AUDIO];
  // For example, at 8 kHz a node of 4000 bytes is clamped to 3200 bytes of samples, which gives at
  // most 1600 codes, the size of out. Any rate other than 8000 or 16000 sends nothing.
  if (codec == ORVI_IPC_CODEC_AUDIO_PCM) {
    // At most what fits the output: 2 (8 kHz) or 4 (16 kHz) bytes per code.
    const int16_t* pcm = reinterpret_cast<const int16_t*>(node->data);
    if (rate == 8000) {
      uint32_t len = node->size < kAudioMax * 2 ? node->size : kAudioMax * 2;
      orvi_g711_encode(1, pcm, len, out, &count);
    } else if (rate == 16000) {
      uint32_t len = node->size < kAudioMax * 4 ? node->size : kAudioMax * 4;
      orvi_g711_encode_16K(1, pcm, len, out, &count);
    } else {
      PR_ERR("sample not support(%u)", rate);
      return -1;
    }
  } else if (codec == ORVI_IPC_CODEC_AUDIO_G711U) {
    count = node->size < kAudioMax ? node->size : kAudioMax;
    memcpy(out, node->data, count);
  } else {
    // Any other codec sends a frame of 1600 zero bytes that carries the node's timestamps.
    count = kAudioMax;
    memset(out, 0, sizeof(out));
  }
  RtcMediaFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.data = out;
  frame.capacity = frame.length = count;
  frame.pts = node->pts;
  frame.timestamp = node->timestamp;
  frame.frame_type = 0;
  int ret = Ops().push_frame(s.handle, &frame);
  if (ret < 0) {
    PR_ERR("send audio frame failed, ret = %d", ret);
    return -2;
  }
  return 0;
}

// One talk-back frame to the device; its length (0 none, negative on error).
int RecvTalk(WebRtcSession& s) {
  uint8_t buf[kTalkBuf];
  RtcMediaFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.data = buf;
  frame.capacity = sizeof(buf);
  int ret = Ops().recv_frame(s.handle, &frame);
  if (ret <= 0 || frame.length == 0) return ret;
  TransferAudioFrame audio;
  memset(&audio, 0, sizeof(audio));
  audio.codec = ORVI_IPC_CODEC_AUDIO_G711U;
  audio.sample_rate = 8000;
  audio.databits = 16;
  audio.channel = 1;
  audio.data = buf;
  audio.size = frame.length;
  audio.timestamp = frame.timestamp;
  if (g.recv_audio != nullptr) g.recv_audio(2, &audio);
  return static_cast<int>(frame.length);
}

// Runs one session on its own detached thread. It streams audio, video and talk-back while running
// is 1. Then it releases the speaker, closes the library session, calls the stop hook and frees
// the slot, in that order.
void orvi_ipc_webrtc_session_proc(int index) {
  WebRtcSession& s = g.slots[index];
  char name[16];
  // Thread names are limited to 16 bytes including the terminator, so the handle's digits may be
  // cut short.
  snprintf(name, sizeof(name), "sess%d", s.handle);
  pthread_setname_np(pthread_self(), name);
  const int user = orvi_ipc_ring_buffer_webrtc_user(index);
  PR_DEBUG("begin___, (%d)", s.handle);
  // A nonzero result from the start hook skips streaming, but the cleanup below still closes the
  // session and frees the slot.
  if (g.start_hook != nullptr && g.start_hook(g.user, 0, 0) != 0) {
    PR_NOTICE("end___, no need to start webrtc server!");
  } else {
    // The call with 0 is the counterpart of the call with 1 that orvi_ipc_webrtc_stop makes on
    // this reader, and it is made before the first read.
    orvi_ipc_ring_buffer_stop_user_wait(user, 0);
    s.talk_enabled = 1;
    // Talk-back is read only when this start took the speaker. A later "speaker" message can take
    // it, but it never sets talk_enabled.
    if (webRtc_set_audio(s.channel, 1) != 0) s.talk_enabled = 0;
    while (s.running.load() == 1) {
      if (SendAudio(s, user) == -2) break;
      int video = SendVideo(s, user);
      if (video == -2) break;
      // SpeakerIsMine is checked every round because a "speaker" 0 message may release the speaker
      // from another thread.
      if (s.talk_enabled && SpeakerIsMine(s.channel)) {
        int n = RecvTalk(s);
        // Short talk-back frames arrive in bursts: a first frame of 1 to 80 bytes is followed by
        // three more reads, 81 to 160 bytes by one more, and anything else by none. So n = 80
        // gives four frames in this round and n = 160 gives two.
        int more = (n >= 1 && n <= 80) ? 3 : (n >= 81 && n <= 160) ? 1 : 0;
        for (int i = 0; i < more; ++i) RecvTalk(s);
      }
      if (video == -1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
    }
  }
  // The speaker is released only if this channel still holds it, so a session that never took it
  // leaves another session's speaker alone.
  if (SpeakerIsMine(s.channel)) {
    int ret = webRtc_set_audio(s.channel, 0);
    PR_DEBUG("rtc close,TRANS_SPEAKER_STOP return %d", ret);
  }
  Ops().close(s.handle, WEBRTC_CLOSE_END);
  if (g.stop_hook != nullptr) g.stop_hook(g.user, 0, 0);
  {
    std::lock_guard<std::mutex> guard(g.slot_lock);
    s.running = 0;
    s.handle = -1;
    s.session_id[0] = '\0';
    s.in_use = 0;
  }
  RaiseEvent(TRANSFER_EV_VIDEO_STOP, 10, 2);
  PR_DEBUG("end___");
  s.alive = 0;
}

// The slot of a session id, -1 none.
int FindSlot(const char* session_id) {
  if (session_id == nullptr || session_id[0] == '\0') {
    PR_ERR("sessionId is error");
    return -1;
  }
  std::lock_guard<std::mutex> guard(g.slot_lock);
  for (int i = 0; i < WEBRTC_SLOT_MAX; ++i) {
    if (!g.slots[i].in_use.load()) continue;
    PR_DEBUG("sessionId is %s", g.slots[i].session_id);
    if (strcmp(g.slots[i].session_id, session_id) == 0) return i;
  }
  return -1;
}

// An unknown type changes nothing and still returns 0. The "mic" and "video" values are only
// stored for webrtc_slot_view. Only "speaker" has a result that can fail: 1 starts the speaker and
// any other value stops it, so a "speaker" 0 while another channel holds it returns -1.
int webRtc_set_callback(const char* type, int value, const char* session_id) {
  int index = FindSlot(session_id);
  if (index < 0) return -1;
  WebRtcSession& s = g.slots[index];
  int ret = 0;
  if (strcmp(type, "resolution") == 0) {
    // The session thread sees the change and starts the new stream afresh.
    s.resolution = value;
  } else if (strcmp(type, "mic") == 0) {
    s.mic = value;
  } else if (strcmp(type, "video") == 0) {
    s.video = value;
  } else if (strcmp(type, "speaker") == 0) {
    s.speaker = value;
    ret = webRtc_set_audio(s.channel, value == 1 ? 1 : 0);
  }
  PR_DEBUG("webRtc_set_callback:session_id:%s,ch:%d,%s is %d", session_id, s.channel, type, value);
  return ret;
}

// nullptr unless the key holds a JSON string, so a missing key and one of the wrong type fail in
// the same way.
const char* HeaderText(const cJSON* header, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(header, key);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

}  // namespace

namespace {

// The session finds its start in an H.264 SPS; H.265 video would keep it
// silent for ever, audio included. The first H.265 video channel, or -1.
int H265Channel() {
  for (int c = ORVI_IPC_CHANNEL_VIDEO_MAIN; c <= ORVI_IPC_CHANNEL_VIDEO_SUB; ++c) {
    if (g.media.channel_enable[c] == 1 && g.media.video_codec[c] == ORVI_IPC_CODEC_VIDEO_H265) return c;
  }
  return -1;
}

}  // namespace

// Null restores the library table, whose publish is null, so control replies are dropped until the
// device's glue sets its own table.
void orvi_ipc_webrtc_set_link_ops(const WebRtcLinkOps* ops) { g_ops = ops != nullptr ? ops : &kLibraryOps; }

// When the moto registration fails, the callbacks and media stay stored but ready stays 0, so
// every session is refused.
int orvi_ipc_webrtc_audio_init(OrviRecvAudioCb recv_audio, OrviTransferEventCb event_cb, const MediaInfo* media) {
  if (recv_audio == nullptr || event_cb == nullptr || media == nullptr) {
    PR_ERR("input param error");
    return -1;
  }
  g.recv_audio = recv_audio;
  g.event_cb = event_cb;
  g.media = *media;
  PR_DEBUG("--audio-:%d,format:%d", static_cast<int>(media->audio_sample[ORVI_IPC_CHANNEL_AUDIO]),
           static_cast<int>(media->audio_codec[ORVI_IPC_CHANNEL_AUDIO]));
  PR_DEBUG("end___ audiocbk_hdl(%p)", reinterpret_cast<void*>(recv_audio));
  int ret = MotoModuleRegist("webrtc", orvi_ipc_webrtc_parse);
  if (ret != 0) return ret;
  g.ready = 1;
  return 0;
}

int orvi_ipc_webrtc_init(void* user, WebRtcHook start, WebRtcHook stop) {
  g.user = user;
  g.start_hook = start;
  g.stop_hook = stop;
  // The WebRTC skill is enabled with the value 3.
  int value = 3;
  return orvi_ipc_skill_enable(ORVI_SKILL_WEBRTC, &value);
}

// Before audio init no media description is known, so the answer is 1.
int orvi_ipc_webrtc_video_usable(void) {
  int h265 = g.ready.load() ? H265Channel() : -1;
  if (h265 < 0) return 1;
  PR_ERR("webrtc session refused before its answer: video channel %d is H.265", h265);
  return 0;
}

// The checks run in order: private mode, then readiness, then H.265. Under slot_lock the first
// slot with neither in_use nor alive set is taken, and every per-session field is reset there
// before the thread starts.
int orvi_ipc_webrtc_create_session(int handle, const char* session_id) {
  if (g.private_mode.load()) {
    PR_NOTICE("end___,id: %d, in private mode!", handle);
    return -1;
  }
  if (!g.ready.load() || session_id == nullptr) {
    PR_ERR("webrtc not ready, session %d refused", handle);
    return -1;
  }
  int h265 = H265Channel();
  if (h265 >= 0) {
    PR_ERR("webrtc session %d refused: video channel %d is H.265", handle, h265);
    return -1;
  }
  int index = -1;
  {
    std::lock_guard<std::mutex> guard(g.slot_lock);
    for (int i = 0; i < WEBRTC_SLOT_MAX && index < 0; ++i) {
      if (!g.slots[i].in_use.load() && !g.slots[i].alive.load()) index = i;
    }
    if (index < 0) {
      PR_ERR("no free webrtc slot, session %d refused", handle);
      return -1;
    }
    WebRtcSession& s = g.slots[index];
    s.in_use = 1;
    s.running = 1;
    s.alive = 1;
    s.channel = index;
    s.first_video = s.first_audio = 0;
    s.resolution = 1;
    s.used_resolution = 1;
    s.switched = 0;
    s.mic = s.speaker = s.video = 0;
    s.talk_enabled = 0;
    s.sps_seen = 0;
    s.handle = handle;
    // "%.64s" keeps at most 64 characters, which always fits the 65-byte field with its
    // terminator.
    snprintf(s.session_id, sizeof(s.session_id), "%.64s", session_id);
  }
  // std::thread throws std::system_error when the thread cannot start; the slot is then given back
  // under the lock, and the caller has to close the library session.
  try {
    std::thread(orvi_ipc_webrtc_session_proc, index).detach();
  } catch (...) {
    PR_ERR("webrtc session thread start failed");
    std::lock_guard<std::mutex> guard(g.slot_lock);
    g.slots[index].in_use = 0;
    g.slots[index].running = 0;
    g.slots[index].alive = 0;
    g.slots[index].handle = -1;
    return -1;
  }
  PR_DEBUG("end___, index: %d, channel: %d ,sessionid:%s", index, index, session_id);
  return 0;
}

// Any nonzero flag is stored as 1.
int orvi_ipc_webrtc_set_private_mode(int flag) {
  g.private_mode = flag != 0;
  if (flag) orvi_ipc_webrtc_stop();
  return 0;
}

// Only asks: running is cleared under slot_lock and waits on each reader are cut short, but
// nothing here waits for the threads to end.
int orvi_ipc_webrtc_stop(void) {
  std::lock_guard<std::mutex> guard(g.slot_lock);
  for (int i = 0; i < WEBRTC_SLOT_MAX; ++i) {
    if (!g.slots[i].in_use.load()) continue;
    g.slots[i].running = 0;
    // A read waiting for a key frame ends at once.
    orvi_ipc_ring_buffer_stop_user_wait(orvi_ipc_ring_buffer_webrtc_user(i), 1);
  }
  return 0;
}

// Reads in_use without slot_lock, so the count is a snapshot that a session starting or ending may
// change at once.
int orvi_ipc_webrtc_alive_cnt(int* count) {
  if (count == nullptr) {
    PR_ERR("input param error");
    return -2;
  }
  int n = 0;
  for (const WebRtcSession& s : g.slots) n += s.in_use.load() ? 1 : 0;
  *count = n;
  return 0;
}

// Every one of the seven header strings and a numeric cmdValue is required. The result of
// webRtc_set_callback, -1 included, goes back as resCode, with from and to swapped; note that the
// reply's key is "sessionid" in lower case. Without a publish call the result is -1.
int orvi_ipc_webrtc_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("null mqtt message");
    return -1;
  }
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(root, "header");
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "msg");
  if (!cJSON_IsObject(header) || !cJSON_IsObject(msg)) {
    PR_ERR("No header or msg in message");
    return -1;
  }
  const char* type = HeaderText(header, "type");
  const char* from = HeaderText(header, "from");
  const char* to = HeaderText(header, "to");
  const char* session_id = HeaderText(header, "sessionId");
  const char* moto_id = HeaderText(header, "moto_id");
  const char* tid = HeaderText(header, "tid");
  const char* sub_dev_id = HeaderText(header, "sub_dev_id");
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(msg, "cmdValue");
  if (type == nullptr || from == nullptr || to == nullptr || session_id == nullptr || moto_id == nullptr ||
      tid == nullptr || sub_dev_id == nullptr || !cJSON_IsNumber(value)) {
    PR_ERR("webrtc control message incomplete, dropped");
    return -1;
  }
  int result = webRtc_set_callback(type, value->valueint, session_id);
  // The reply is built by the JSON library, each text escaped once.
  cJSON* reply = cJSON_CreateObject();
  cJSON* rh = cJSON_AddObjectToObject(reply, "header");
  cJSON_AddStringToObject(rh, "from", to);
  cJSON_AddStringToObject(rh, "to", from);
  cJSON_AddStringToObject(rh, "type", type);
  cJSON_AddStringToObject(rh, "sessionid", session_id);
  cJSON_AddStringToObject(rh, "sub_dev_id", sub_dev_id);
  cJSON_AddStringToObject(rh, "moto_id", moto_id);
  cJSON_AddStringToObject(rh, "tid", tid);
  cJSON* rm = cJSON_AddObjectToObject(reply, "msg");
  cJSON_AddNumberToObject(rm, "resCode", result);
  // The printed text is allocated by cJSON and is freed with cJSON_free on every path below.
  char* text = cJSON_PrintUnformatted(reply);
  cJSON_Delete(reply);
  if (text == nullptr) return -1;
  // The bus refuses a moto id that may not name a topic.
  int ret = -1;
  // A reply text longer than 1024 characters is dropped, and the function returns -1.
  if (strlen(text) > 1024) {
    PR_ERR("webrtc reply too long, dropped");
  } else if (Ops().publish == nullptr) {
    PR_ERR("webrtc reply dropped: no moto link");
  } else {
    ret = Ops().publish(moto_id, kReplyProtocol, text);
  }
  cJSON_free(text);
  return ret;
}

// Polls each slot's alive flag every 5 ms until its thread has finished, then rearms its reader
// with 0. The link ops and private-mode-free state are left as set here.
void webrtc_reset_for_test(void) {
  g.private_mode = 0;
  orvi_ipc_webrtc_stop();
  for (int i = 0; i < WEBRTC_SLOT_MAX; ++i) {
    while (g.slots[i].alive.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    orvi_ipc_ring_buffer_stop_user_wait(orvi_ipc_ring_buffer_webrtc_user(i), 0);
  }
  {
    std::lock_guard<std::mutex> guard(g.speaker_lock);
    g.speaker_active = 0;
    g.speaker_channel = -1;
  }
  g.recv_audio = nullptr;
  g.event_cb = nullptr;
  g.user = nullptr;
  g.start_hook = g.stop_hook = nullptr;
  g.media = MediaInfo{};
  g.ready = 0;
}

// The values are read under slot_lock, so a slot cannot be freed halfway through the copy.
int webrtc_slot_view(int slot, WebRtcSlotView* out) {
  if (slot < 0 || slot >= WEBRTC_SLOT_MAX || out == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g.slot_lock);
  if (!g.slots[slot].in_use.load()) return -1;
  const WebRtcSession& s = g.slots[slot];
  out->resolution = s.resolution.load();
  out->speaker = s.speaker.load();
  out->mic = s.mic.load();
  out->video = s.video.load();
  out->handle = s.handle;
  return 0;
}

int webrtc_speaker_channel(void) {
  std::lock_guard<std::mutex> guard(g.speaker_lock);
  return g.speaker_active ? g.speaker_channel : -1;
}
