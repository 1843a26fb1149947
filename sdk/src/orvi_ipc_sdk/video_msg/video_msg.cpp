// Video messages. One message at a time: idle -> recording (by a caller) ->
// finished (duration reached or buffer full) -> uploaded and idle again, all
// driven by the "video_msg" thread. Each message gets a fresh key and vector
// from the CSPRNG; the key travels in the notification, the vector in the
// header. A new message never repeats frames of the previous one: it starts
// at an I-frame newer than the last video frame taken.
#include "orvi_ipc_sdk/video_msg/video_msg.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/notification/ipc_notification.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"

namespace {

// The ring-buffer reader index that belongs to video messages; BeginMessage anchors it and Step
// reads through it.
const int kReader = RING_BUFFER_USER_VIDEO_MSG;
const int kVideo = ORVI_IPC_CHANNEL_VIDEO_MAIN;
const int kAudio = ORVI_IPC_CHANNEL_AUDIO;
// notify_type is accepted from 0 to 22 inclusive.
const int kNotifyTypeMax = 22;
const int kLeaveMsgEvent = 5;   // "ipc_leave_msg"
// The data point number and timeout passed to notification_message_upload_generic.
const uint8_t kDpGenericNotify = 185;
const uint32_t kNotifyTimeout = 5;

// Fields are guarded by lock. state and stop are atomics so that the thread loop and
// orvi_ipc_video_msg_state can read them without it.
struct VideoMsg {
  std::mutex lock;
  bool inited = false;
  std::atomic<bool> stop{false};
  std::thread thread;
  // VIDEO_MSG_AUDIO records audio only. Audio is recorded for any type other than VIDEO_MSG_VIDEO,
  // and only when the audio channel is enabled.
  int type = 0;
  int duration = 10;
  int notify_type = kLeaveMsgEvent;
  std::atomic<int> state{VIDEO_MSG_IDLE};
  MediaInfo media{};
  // Holds the header followed by the frame records. used stays 0 until the first stored frame,
  // which sets it to VIDEO_MSG_HEAD_LEN.
  uint8_t* buf = nullptr;
  uint32_t buf_size = 0;
  uint32_t used = 0;
  uint8_t* snap = nullptr;
  uint32_t snap_len = 0;
  uint64_t start_ms = 0;
  uint32_t video_frames = 0;
  bool wait_iframe = true;
  // A hex string of VIDEO_MSG_KEY_LEN characters. An empty key also tells Step that BeginMessage
  // has not run yet for this message.
  char key[VIDEO_MSG_KEY_LEN + 1] = {0};
  uint8_t iv[ENCRYPTOR_IV_LEN] = {0};
  // Kept across messages, and reset only by init, so that BeginMessage can tell when the newest
  // frame was already taken.
  uint32_t last_video_seq = 0;
  uint32_t last_audio_seq = 0;
  uint8_t* crypt = nullptr;   // encryption output, largest frame + 16
  uint32_t crypt_size = 0;
};

// Never destroyed: its thread may still run while the process exits.
VideoMsg& s_msg = *new VideoMsg;
std::atomic<int (*)(const char*)> s_doorbell_cb{nullptr};
// Null makes Step upload through __upload_video_message.
std::atomic<VideoMsgUploadFn> s_upload_fn{nullptr};

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when audio is recorded: a type other than VIDEO_MSG_VIDEO and an enabled audio channel.
bool AudioOn(const VideoMsg& m) { return m.type != VIDEO_MSG_VIDEO && m.media.channel_enable[kAudio] == 1; }

// The media buffer is zeroed before it is freed, and the key is cleared. The cleared key is what
// makes Step run BeginMessage for the next message.
void FreeBuffers(VideoMsg* m) {
  if (m->buf != nullptr) memset(m->buf, 0, m->buf_size);
  Free(m->buf);
  Free(m->snap);
  Free(m->crypt);
  m->buf = nullptr;
  m->snap = nullptr;
  m->crypt = nullptr;
  m->buf_size = m->used = m->snap_len = m->crypt_size = 0;
  memset(m->key, 0, sizeof(m->key));
}

// Under the lock. 0 or -3.
int __prepare_media_buffer(VideoMsg* m) {
  // Sized for duration + 1 seconds. For example, a duration of 10 with a video bitrate of 512
  // gives 11 × 512 × 1024 / 8 = 720896 bytes; 8000 Hz 16-bit audio adds 11 × 8000 × 16 / 8 =
  // 176000 bytes; VIDEO_MSG_HEAD_LEN is added last.
  if (m->buf == nullptr) {
    uint64_t seconds = static_cast<uint64_t>(m->duration) + 1;
    uint64_t size = 0;
    if (m->type != VIDEO_MSG_AUDIO) size += seconds * m->media.video_bitrate[kVideo] * 1024 / 8;
    if (AudioOn(*m)) size += seconds * m->media.audio_sample[kAudio] * m->media.audio_databits[kAudio] / 8;
    size += VIDEO_MSG_HEAD_LEN;
    // A size above UINT32_MAX is treated like a failed allocation, so the result is -3.
    m->buf = size <= UINT32_MAX ? static_cast<uint8_t*>(Malloc(static_cast<uint32_t>(size))) : nullptr;
    if (m->buf == nullptr) {
      PR_ERR("fail to malloc buffer for video msg size %d. [type %d, MAX_MESSAGE_TIME %d]", static_cast<int>(size),
             m->type, m->duration);
      return -3;
    }
    m->buf_size = static_cast<uint32_t>(size);
    m->used = 0;
  }
  if (m->crypt == nullptr) {
    int largest = orvi_ipc_ring_buffer_get_max_frame_size();
    // A negative largest frame gives a buffer of just 16 bytes; ENCRYPTOR_PADDED_LEN is checked
    // against it before every encryption.
    m->crypt_size = static_cast<uint32_t>(largest > 0 ? largest : 0) + 16;
    m->crypt = static_cast<uint8_t*>(Malloc(m->crypt_size));
  }
  if (m->snap == nullptr && m->type != VIDEO_MSG_AUDIO) {
    m->snap = static_cast<uint8_t*>(Malloc(VIDEO_MSG_SNAPSHOT_MAX));
    if (m->snap == nullptr) PR_ERR("fail to malloc buffer for video msg size %d. ", VIDEO_MSG_SNAPSHOT_MAX);
  }
  // Any failure frees every buffer, the media buffer included, so a message is never started
  // half-prepared.
  if (m->crypt == nullptr || (m->snap == nullptr && m->type != VIDEO_MSG_AUDIO)) {
    PR_ERR("aes out buffer malloc error!");
    FreeBuffers(m);
    return -3;
  }
  PR_DEBUG("video msg seize %d bytes memory for media data, each slice %d seconds", static_cast<int>(m->buf_size),
           m->duration);
  return 0;
}

// A new message: key, vector, and the reader on a frame newer than the last
// message's. Under the lock.
void BeginMessage(VideoMsg* m) {
  PR_DEBUG("get pre record av needed");
  uni_random_hex_string(m->key, VIDEO_MSG_KEY_LEN);
  m->key[VIDEO_MSG_KEY_LEN] = '\0';
  uni_random_bytes(m->iv, sizeof(m->iv), 0);
  m->video_frames = 0;
  m->wait_iframe = true;
  m->start_ms = 0;
  if (m->type != VIDEO_MSG_AUDIO) {
    // The newest I-frame, or the next one when the last message took it; the
    // audio follows from the same moment.
    RingBufferNode* node = orvi_ipc_ring_buffer_find_pre_video_by_frame(kVideo, 0);
    if (node == nullptr || node->seqNo <= m->last_video_seq) PR_DEBUG("event overlap, skip to next I frame");
    orvi_ipc_ring_buffer_anchor_user(kVideo, kReader, 0, 1);
  } else if (AudioOn(*m)) {
    RingBufferNode* node = orvi_ipc_ring_buffer_find_pre_audio_by_frame(kAudio, 0);
    if (node == nullptr || node->seqNo <= m->last_audio_seq) PR_DEBUG("event overlap, skip to next audio frame");
    orvi_ipc_ring_buffer_anchor_user(kAudio, kReader, 0, 1);
  }
}

// Appends one frame. Under the lock.
void __append_media_frame(VideoMsg* m, const RingBufferNode* node, bool video) {
  PR_TRACE("upload frame type %d, timestamp %lld", static_cast<int>(node->type),
           static_cast<long long>(node->timestamp));
  if (video) {
    m->last_video_seq = node->seqNo;
  } else {
    m->last_audio_seq = node->seqNo;
  }
  if (video && node->type == ORVI_IPC_FRAME_P && m->wait_iframe) {
    PR_TRACE("P frame arrive before I frame, skip");
    return;
  }
  if (m->used == 0) {
    m->start_ms = node->timestamp;
    m->used = VIDEO_MSG_HEAD_LEN;
  }
  // The frame that reaches the limit is not stored. For example, with a duration of 10 and
  // start_ms 5000, a frame at 15000 finishes the message.
  if (node->timestamp >= m->start_ms + static_cast<uint64_t>(m->duration) * 1000) {
    PR_DEBUG("STOP because of timeout");
    m->state = VIDEO_MSG_FINISHED;
    return;
  }
  // The 40-byte margin ends the message before the buffer is full, and this frame is not stored.
  if (static_cast<uint64_t>(m->used) + node->size + 40 >= m->buf_size) {
    PR_DEBUG("memory insufficient to buffer data[%d + %d > %d]", static_cast<int>(m->used),
             static_cast<int>(node->size), static_cast<int>(m->buf_size));
    m->state = VIDEO_MSG_FINISHED;
    return;
  }
  const uint8_t* data = node->data;
  uint32_t len = node->size;
  // Every frame whose type is not P, audio included, is stored AES-CBC-128 encrypted with the
  // message key and vector, and P frames go in plain. When encryption fails the frame is skipped,
  // but its sequence number has already been recorded.
  if (node->type != ORVI_IPC_FRAME_P) {
    if (ENCRYPTOR_PADDED_LEN(len) > m->crypt_size ||
        OpensslAES_CBC128_encrypt(node->data, node->size, m->crypt, &len, reinterpret_cast<const uint8_t*>(m->key),
                                  m->iv) != 0) {
      PR_ERR("encrypt frame of %u bytes failed", static_cast<unsigned>(node->size));
      return;
    }
    data = m->crypt;
  }
  uint8_t* rec = m->buf + m->used;
  PutLe32(rec, node->type);
  PutLe32(rec + 4, len);
  PutLe64(rec + 8, node->timestamp);
  PutLe64(rec + 16, node->pts);
  memcpy(rec + VIDEO_MSG_RECORD_HEAD_LEN, data, len);
  m->used += VIDEO_MSG_RECORD_HEAD_LEN + len;
  if (node->type == ORVI_IPC_FRAME_I) m->wait_iframe = false;
  if (video) ++m->video_frames;
}

// Word 1 goes at offset 0. The video fields at 4 to 20 stay zero for audio-only messages, the
// audio fields at 24 to 36 are always written, and the vector sits at 40.
void WriteHeader(VideoMsg* m) {
  uint8_t* h = m->buf;
  memset(h, 0, VIDEO_MSG_HEAD_LEN);
  PutLe32(h, 1);
  if (m->type != VIDEO_MSG_AUDIO) {
    PutLe32(h + 4, m->media.video_codec[kVideo]);
    PutLe32(h + 8, m->media.video_fps[kVideo]);
    PutLe32(h + 12, m->media.video_width[kVideo]);
    PutLe32(h + 16, m->media.video_height[kVideo]);
    PutLe32(h + 20, m->video_frames);
  }
  PutLe32(h + 24, m->media.audio_codec[kAudio]);
  PutLe32(h + 28, m->media.audio_databits[kAudio]);
  PutLe32(h + 32, m->media.audio_channel[kAudio]);
  PutLe32(h + 36, m->media.audio_sample[kAudio]);
  memcpy(h + 40, m->iv, sizeof(m->iv));
}

// One round of the thread; false when there was nothing to do.
bool Step(VideoMsg* m) {
  std::unique_lock<std::mutex> guard(m->lock);
  if (m->state == VIDEO_MSG_RECORDING && m->buf != nullptr && m->used == 0 && m->key[0] == '\0') BeginMessage(m);
  if (m->state == VIDEO_MSG_RECORDING) {
    bool any = false;
    if (m->type != VIDEO_MSG_AUDIO) {
      RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(kVideo, kReader, 0);
      if (node != nullptr) {
        __append_media_frame(m, node, true);
        any = true;
      }
    }
    if (m->state == VIDEO_MSG_RECORDING && AudioOn(*m)) {
      RingBufferNode* node = orvi_ipc_ring_buffer_get_audio_frame(kAudio, kReader, 0);
      if (node != nullptr) {
        __append_media_frame(m, node, false);
        any = true;
      }
    }
    return any;
  }
  if (m->state != VIDEO_MSG_FINISHED) return false;
  PR_DEBUG("START TO upload....");
  WriteHeader(m);
  VideoMsgUpload up{m->type,  m->notify_type, uni_get_posix_time(), m->type != VIDEO_MSG_AUDIO ? m->snap : nullptr,
                    m->snap_len, m->buf, m->used, m->key};
  VideoMsgUploadFn fn = s_upload_fn.load();
  // The upload (network) runs without the lock: a caller is refused while
  // the state is not idle.
  guard.unlock();
  int ret = fn != nullptr ? fn(&up) : __upload_video_message(&up);
  if (ret != 0) PR_ERR("video msg upload failed %d", ret);
  guard.lock();
  FreeBuffers(m);
  m->state = VIDEO_MSG_IDLE;
  return true;
}

// The thread sleeps 100 ms when idle, not at all after a round that stored a frame, and 10 ms
// otherwise.
void __thread_video_msg(VideoMsg* m) {
  pthread_setname_np(pthread_self(), "video_msg");
  while (!m->stop.load()) {
    bool busy = Step(m);
    int state = m->state.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(state == VIDEO_MSG_IDLE ? 100 : busy ? 0 : 10));
  }
}

int DoorbellHook(const char* action, const char* data) { return __doorbell_status_change_callback(action, data); }

}  // namespace

// Any type out of range, a null media description or a bitrate above RING_BUFFER_MAX_BITRATE gives
// -2, and a second init gives -1. inited is set only after the thread has started.
int orvi_ipc_video_msg_init(const MediaInfo* media, int type, int duration) {
  PR_DEBUG("init video msg begin");
  if (media == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  if (type < 0 || type > VIDEO_MSG_AUDIO) {
    PR_ERR("invalid type");
    return -2;
  }
  if (media->video_bitrate[kVideo] > RING_BUFFER_MAX_BITRATE) {
    PR_ERR("main video stream bitrate too big: %d", static_cast<int>(media->video_bitrate[kVideo]));
    return -2;
  }
  std::lock_guard<std::mutex> guard(s_msg.lock);
  if (s_msg.inited) {
    PR_ERR("video msg already inited");
    return -1;
  }
  // A duration out of range falls back to the longest: an audio-only message of 20 or 0 seconds
  // becomes 15, and any other type becomes 10.
  int longest = type == VIDEO_MSG_AUDIO ? 15 : 10;
  if (duration < 1 || duration > longest) {
    PR_NOTICE("invalid msg_duration ,set to %d seconds", longest);
    duration = longest;
  }
  s_msg.media = *media;
  s_msg.type = type;
  s_msg.duration = duration;
  s_msg.state = VIDEO_MSG_IDLE;
  s_msg.stop = false;
  s_msg.last_video_seq = s_msg.last_audio_seq = 0;
  try {
    s_msg.thread = std::thread(__thread_video_msg, &s_msg);
  } catch (...) {
    PR_ERR("pthread_attr_init failed ret[%d]", -302);
    return -302;
  }
  s_msg.inited = true;
  orvi_ipc_set_doorbell_status_hook(DoorbellHook);
  const int doorbell_storage = 1;  // the app may ask for messages
  orvi_ipc_skill_enable(ORVI_SKILL_DOORBELL_STORAGE, &doorbell_storage);
  PR_DEBUG("init video msg success");
  return 0;
}

// The thread is joined outside the lock because each Step takes it; a running upload finishes
// before the join returns.
int orvi_ipc_video_msg_uninit(void) {
  PR_DEBUG("orvi_ipc_video_msg_uninit start");
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(s_msg.lock);
    if (!s_msg.inited) return 0;
    s_msg.inited = false;
    s_msg.stop = true;
    thread = std::move(s_msg.thread);
  }
  orvi_ipc_set_doorbell_status_hook(nullptr);
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> guard(s_msg.lock);
  FreeBuffers(&s_msg);
  s_msg.state = VIDEO_MSG_IDLE;
  PR_DEBUG("orvi_ipc_video_msg_uninit end");
  return 0;
}

int orvi_ipc_leave_video_msg(const uint8_t* snapshot, uint32_t size) {
  return __leave_video_msg(snapshot, size, kLeaveMsgEvent);
}

// The snapshot must be shorter than VIDEO_MSG_SNAPSHOT_MAX bytes. The state turns to recording
// last, so the thread only ever sees complete buffers.
int __leave_video_msg(const uint8_t* snapshot, uint32_t size, int notify_type) {
  std::lock_guard<std::mutex> guard(s_msg.lock);
  if (!s_msg.inited) {
    PR_ERR("orvi_ipc_leave_video_msg error");
    return -1;
  }
  if (notify_type < 0 || notify_type > kNotifyTypeMax) {
    PR_ERR("invalid notification name %d", notify_type);
    return -2;
  }
  if (s_msg.type != VIDEO_MSG_AUDIO && (snapshot == nullptr || size == 0 || size >= VIDEO_MSG_SNAPSHOT_MAX)) {
    PR_ERR("PIC is null or too big");
    return -1;
  }
  if (s_msg.state != VIDEO_MSG_IDLE) {
    PR_ERR("Already start leaving message");
    return -1;
  }
  int ret = __prepare_media_buffer(&s_msg);
  if (ret != 0) return ret;
  s_msg.notify_type = notify_type;
  if (s_msg.type != VIDEO_MSG_AUDIO) {
    memcpy(s_msg.snap, snapshot, size);
    s_msg.snap_len = size;
  }
  s_msg.state = VIDEO_MSG_RECORDING;
  return 0;
}

// An action that begins with "accept" publishes the answer, with "{}" when data is null. The
// installed callback is called for every action, and the result is 0 even when the publish fails.
int __doorbell_status_change_callback(const char* action, const char* data) {
  if (action == nullptr) return -2;
  PR_DEBUG("receive message from server[action:%s ]", action);
  if (strncmp(action, "accept", 6) == 0) {
    int ret = mqc_door_bell_answer(data != nullptr ? data : "{}");
    if (ret != 0) PR_ERR("doorbell answer publish failed %d", ret);
  }
  int (*cb)(const char*) = s_doorbell_cb.load();
  if (cb != nullptr) cb(action);
  return 0;
}

void orvi_ipc_video_msg_set_doorbell_cb(int (*cb)(const char* action)) { s_doorbell_cb = cb; }

int orvi_ipc_video_msg_state(void) { return s_msg.state.load(); }

// Video messages upload the JPEG snapshot and then the keyed media; audio-only ones upload only
// "pcm". Each step runs only if the previous one returned 0, and the message is freed on every
// path.
int __upload_video_message(const VideoMsgUpload* up) {
  if (up == nullptr || up->media == nullptr || up->key == nullptr) return -2;
  bool audio_only = up->type == VIDEO_MSG_AUDIO;
  NotifyMessage* msg = notification_message_malloc(audio_only ? 1 : 2);
  if (msg == nullptr) {
    PR_ERR("NOTIFYCATION MALLOC FAILED");
    return -3;
  }
  int ret = 0;
  if (!audio_only) {
    ret = notification_content_upload_from_buffer_generic(up->time, "jpeg", up->snapshot, up->snapshot_len, 0, msg);
  }
  if (ret == 0) {
    ret = notification_content_upload_keyed(up->time, audio_only ? "pcm" : "media", up->media, up->media_len,
                                            up->key, msg);
  }
  if (ret == 0) {
    const char* name = orvi_ipc_event_name(up->notify_type);
    ret = notification_message_upload_generic(kDpGenericNotify, msg, kNotifyTimeout, name != nullptr ? name : "",
                                              "resources", audio_only ? "audio" : "video", nullptr);
  }
  notification_message_free(msg);
  return ret;
}

void orvi_ipc_video_msg_set_upload_fn(VideoMsgUploadFn fn) { s_upload_fn = fn; }
