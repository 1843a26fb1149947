// The cloud streamer (see streamer.h). The streaming thread runs a small
// state machine: idle, connect, disconnect, connected, server checked,
// waiting, streaming. The MQTT handler and the public operations only set
// the pending request and flags under the lock; the thread copies the
// request out under the same lock, so it never reads texts being written.
#include "orvi_ipc_sdk/streamer/streamer.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/SecretJson.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/streamer/streamer_wire.h"

namespace {

enum State { kIdle = 0, kConnect, kDisconnect, kConnected, kServerChecked, kWaiting, kStreaming };
enum RequestState { kNone = 0, kStartPending, kStopRequested };

constexpr int kAlreadyStreaming = -938;
// Waits on the gateway connection, in ms.
constexpr uint32_t kConnectWaitMs = 10000;
constexpr uint32_t kCommandWaitMs = 10000;
constexpr uint32_t kSendWaitMs = 10000;
constexpr uint32_t kIdleRoundMs = 200;
constexpr int kFrameLenError = -918;
constexpr int kConnReset = -703;
constexpr uint32_t kDefaultSendBuffer = 307320;
constexpr int kSlots = 4;
constexpr uint32_t kSlotBits[kSlots] = {TSTREAMER_STREAM_AUDIO, TSTREAMER_STREAM_MAIN, TSTREAMER_STREAM_SUB,
                                        TSTREAMER_STREAM_THIRD};
constexpr int kSlotChannels[kSlots] = {ORVI_IPC_CHANNEL_AUDIO, 0, 1, 2};

int DefaultIdentity(char dev_id[26], char local_key[17]) {
  GwCntl* gw = get_gw_cntl();
  const char* id = gw_cntl_get_dev_id();
  if (gw == nullptr || id == nullptr || id[0] == '\0' || strlen(gw->gw_ai.lckey) < 16) return -1;
  snprintf(dev_id, 26, "%s", id);
  snprintf(local_key, 17, "%s", gw->gw_ai.lckey);
  return 0;
}

int DefaultReady() { return gw_cntl_get_active_stat() == 2 ? 1 : 0; }

// The pauses before reconnecting to a gateway that keeps failing (see
// WaitBeforeReconnect); tests shorten them.
std::atomic<uint32_t> retry_first_ms{TSTREAMER_RETRY_FIRST_MS};
std::atomic<uint32_t> retry_max_ms{TSTREAMER_RETRY_MAX_MS};

struct Streamer {
  TStreamer ops{};
  std::mutex lock;  // request, flags, callbacks, media copy
  TStreamerEnv env{DefaultIdentity, DefaultReady};
  MediaInfo media{};
  OrviTransferEventCb event_cb = nullptr;
  OrviRecvAudioCb audio_cb = nullptr;
  char dev_id[26] = {};
  char local_key[17] = {};
  TStreamerRequest pending{};  // written by the MQTT thread
  TStreamerRequest active{};   // the streaming thread's own copy
  int request_state = kNone;
  bool standing = false;  // the active request asks for a stream (reconnect on failures)
  // Signalled under `lock` when a request, a stop, a pause or the end of the
  // thread comes: it cuts a pause before a reconnect short.
  std::condition_variable wake;
  bool waiting = false;  // inside that pause (under `lock`)
  // Connections in a row that failed before a session was authenticated
  // (the streaming thread's own).
  uint32_t failures = 0;
  std::atomic<int> state{kIdle};
  std::atomic<bool> paused{false};
  std::atomic<bool> quit{false};
  std::thread thread;
  int fd = -1;
  std::vector<uint8_t> send_buf;
  uint32_t send_len = 0, send_pos = 0;
  uint8_t recv_buf[TSTREAM_RECV_BUF_LEN];
  uint32_t recv_pos = 0;
  TStreamHeader recv_header{};
  char device_random[33] = {};
  uint32_t slot_mask = 0;
  int last_slot = -1;
  uint32_t seq[kSlots] = {};
  bool stream_started = false;
  // Talk-back audio parameters from the gateway; 0 until it names them.
  uint32_t talk_codec = 0, talk_sample = 0, talk_bits = 0, talk_channels = 0;
  std::atomic<uint32_t> connects{0}, auth_done{0}, audio_in{0};
  std::atomic<uint32_t> frames[kSlots] = {};
};

std::mutex instance_lock;
Streamer* instance = nullptr;

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The credentials and key are secrets: the log shows their length only.
void LogRequest(const TStreamerRequest& r) {
  PR_NOTICE("address %s:%d, auth %s:***(%zu), sessionID %s, stream type %u", r.host, r.port, r.user,
            strlen(r.password), r.session_id, r.stream_type);
}

void RaiseEvent(Streamer* s, int event, uint32_t word) {
  OrviTransferEventCb cb;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    cb = s->event_cb;
  }
  uint32_t args[4] = {word, 0, 0, 0};
  if (cb != nullptr) cb(event, args);
}

void Disconnect(Streamer* s) {
  PR_NOTICE("disconnect");
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->recv_pos = 0;
  s->send_len = s->send_pos = 0;
  if (s->stream_started) {
    PR_NOTICE("stop speaker...");
    RaiseEvent(s, 17, 0);
    RaiseEvent(s, 101, s->slot_mask);
    s->stream_started = false;
  }
  s->state = kIdle;
}

// Header, sub-header, ciphertext of payload and signature into the send
// buffer: 0, or -1 when it does not fit or cannot be encrypted or signed.
int BuildFrame(Streamer* s, uint32_t type, const uint8_t* sub, uint32_t sub_len, const uint8_t* payload,
               uint32_t len) {
  Encryptor* enc = GetEncryptorInstance();
  uint32_t room = static_cast<uint32_t>(s->send_buf.size());
  uint32_t need = TSTREAM_HEADER_LEN + sub_len + ENCRYPTOR_PADDED_LEN(len) + TSTREAM_SIGN_LEN;
  if (need > room) {
    PR_ERR("frame of %u bytes over the send buffer %u", len, room);
    return -1;
  }
  uint8_t* out = s->send_buf.data();
  uint8_t iv[TSTREAM_IV_LEN];
  uint32_t ct_len = 0;
  if (enc == nullptr || enc->Encrypt(payload, len, out + TSTREAM_HEADER_LEN + sub_len, &ct_len, iv) != 0 ||
      ct_len < 16) {
    PR_ERR("encrypt fail");
    return -1;
  }
  uint32_t n = sub_len + ct_len + TSTREAM_SIGN_LEN;
  tstream_put_header(out, type, n, iv);
  memcpy(out + TSTREAM_HEADER_LEN, sub, sub_len);
  uint8_t* sign = out + TSTREAM_HEADER_LEN + sub_len + ct_len;
  if (tstream_frame_sign(s->local_key, out, TSTREAM_HEADER_LEN + sub_len, sign - 16, sign) != 0) {
    PR_ERR("fail to sign frame");
    return -1;
  }
  s->send_len = TSTREAM_HEADER_LEN + n;
  s->send_pos = 0;
  return 0;
}

// Sends what is left of the send buffer: 0 done or would block (the rest
// goes in later rounds), -1 a failed send.
int Flush(Streamer* s) {
  while (s->send_pos < s->send_len) {
    ssize_t n = send(s->fd, s->send_buf.data() + s->send_pos, s->send_len - s->send_pos, MSG_NOSIGNAL);
    if (n > 0) {
      s->send_pos += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    PR_ERR("send failed: ret(%zd) status(%d)", n, s->state.load());
    return -1;
  }
  s->send_len = s->send_pos = 0;
  return 0;
}

// A command frame with a JSON text, sent whole before returning (commands
// are small and come before any media).
int SendCommand(Streamer* s, uint32_t cmd, const char* json) {
  uint8_t sub[TSTREAM_CMD_SUB_LEN];
  tstream_put_cmd_sub(sub, cmd, s->active.session_id);
  if (BuildFrame(s, TSTREAM_FRAME_CMD, sub, sizeof(sub), reinterpret_cast<const uint8_t*>(json),
                 static_cast<uint32_t>(strlen(json))) != 0) {
    return -1;
  }
  while (s->send_len != 0) {
    if (Flush(s) != 0) return -1;
    if (s->send_len != 0 && unw_poll(s->fd, POLLOUT, kCommandWaitMs) <= 0) return -1;
  }
  return 0;
}

int OpenSocket(const char* host, int port) {
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int ret = getaddrinfo(host, service, &hints, &found);
  if (ret != 0 || found == nullptr) return -1;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ret = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (ret != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (unw_poll(fd, POLLOUT, kConnectWaitMs) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      ret = 0;
    } else {
      ret = -1;
    }
  }
  if (ret != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Drops stream-type bits whose channel the device does not have: reading
// them would wait in every round and starve the others.
uint32_t UsableMask(Streamer* s, uint32_t mask) {
  uint32_t usable = 0;
  std::lock_guard<std::mutex> guard(s->lock);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!(mask & kSlotBits[slot])) continue;
    if (s->media.channel_enable[kSlotChannels[slot]]) {
      usable |= kSlotBits[slot];
    } else {
      PR_WARN("stream type %u has no channel, dropped", kSlotBits[slot]);
    }
  }
  if (mask & ~0xFu) PR_WARN("unexpect streamType %u", mask);
  return usable;
}

void Connect(Streamer* s) {
  Encryptor* enc = GetEncryptorInstance();
  if (s->active.enc_key_md5[0] != '\0' && enc != nullptr) enc->CheckAndUpdateEncKey(s->active.enc_key_md5);
  char key[ENCRYPTOR_KEY_LEN + 1];
  if (EncryptorCopyKey(key) != 0) {
    // No frames under an empty key: the stream waits for a request that
    // comes with a key.
    PR_ERR("no media key, streaming not started");
    s->standing = false;
    s->state = kIdle;
    return;
  }
  memset(key, 0, sizeof(key));
  if (s->send_buf.empty()) {
    int max_frame = orvi_ipc_ring_buffer_get_max_frame_size();
    uint32_t size = max_frame > 0 ? static_cast<uint32_t>(max_frame) + 120 : kDefaultSendBuffer;
    s->send_buf.assign(size, 0);
  }
  PR_NOTICE("connect to %s:%d", s->active.host, s->active.port);
  s->fd = OpenSocket(s->active.host, s->active.port);
  if (s->fd < 0) {
    PR_ERR("fail to connect to server, ret %d", -1);
    s->standing = false;
    s->state = kIdle;
    return;
  }
  ++s->connects;
  PR_NOTICE("connect success, ready to start auth");
  s->state = kConnected;
  s->recv_pos = 0;
  uni_random_hex_string(s->device_random, 32);
  s->device_random[32] = '\0';
  char json[160];
  snprintf(json, sizeof(json), "{\"devId\":\"%s\",\"authorization\":\"random=%s\"}", s->dev_id, s->device_random);
  if (SendCommand(s, TSTREAM_CMD_HELLO, json) != 0) {
    Disconnect(s);
    s->state = kDisconnect;
    return;
  }
  s->state = kWaiting;
}

// Command 1: the gateway's proof. 0 when it holds (command 2 is sent).
int CheckServer(Streamer* s, cJSON* root) {
  const cJSON* auth = cJSON_GetObjectItemCaseSensitive(root, "authorization");
  if (!cJSON_IsString(auth)) {
    PR_ERR("unexpected format authinfo [%s]", "");
    return -1;
  }
  PR_DEBUG("auth string[%s]", auth->valuestring);
  char signature[65], random[65];
  if (tstream_parse_authorization(auth->valuestring, signature, random) != 0) {
    PR_ERR("unexpected format authinfo [%s]", auth->valuestring);
    return -1;
  }
  char text[512];
  int n = tstream_server_sign_text(text, sizeof(text), s->active.user, s->active.session_id, s->dev_id,
                                   s->device_random);
  char expected[65];
  if (n < 0 || tstream_hmac_hex(s->active.password, text, expected) != 0) return -1;
  PR_DEBUG("string to sign [%s] size %d", text, n);
  if (strlen(signature) != 64 ||
      !tstream_equal(reinterpret_cast<const uint8_t*>(signature), reinterpret_cast<const uint8_t*>(expected), 64)) {
    PR_ERR("sign not match [%s][%s]", signature, expected);
    return -1;
  }
  PR_NOTICE("check server sign PASS");
  s->state = kServerChecked;
  n = tstream_device_sign_text(text, sizeof(text), s->active.user, s->active.session_id, s->dev_id, signature,
                               random);
  char mine[65];
  if (n < 0 || tstream_hmac_hex(s->active.password, text, mine) != 0) return -1;
  char json[200];
  snprintf(json, sizeof(json), "{\"devId\":\"%s\",\"statuscode\":%d,\"authorization\":\"signature=%s\"}",
           s->dev_id, 200, mine);
  if (SendCommand(s, TSTREAM_CMD_DEVICE_AUTH, json) != 0) return -2;
  s->state = kWaiting;
  return 0;
}

void StartSession(Streamer* s) {
  PR_NOTICE("auth complete, 200 OK");
  s->slot_mask = UsableMask(s, s->active.stream_type);
  s->last_slot = -1;
  memset(s->seq, 0, sizeof(s->seq));
  // A new session starts on a key frame.
  for (int slot = 0; slot < kSlots; ++slot) {
    orvi_ipc_ring_buffer_clean_user_state(kSlotChannels[slot], RING_BUFFER_USER_STREAMER);
  }
  s->state = kStreaming;
  s->failures = 0;  // a gateway that works: the next failure reconnects at once again
  ++s->auth_done;
  s->stream_started = true;
  RaiseEvent(s, 100, s->slot_mask);
}

// Commands 5 and 6: settings for the running session.
int ApplySettings(Streamer* s, cJSON* root) {
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(root, "sessionId");
  if (!cJSON_IsString(session)) {
    PR_ERR("no sessionId exist");
    return -1;
  }
  if (strcmp(session->valuestring, s->active.session_id) != 0) {
    PR_ERR("sessionId error");
    return -1;
  }
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "streamType");
  if (cJSON_IsNumber(type)) {
    PR_NOTICE("set streamType to %d", type->valueint);
    s->active.stream_type = static_cast<uint32_t>(type->valueint);
    s->slot_mask = UsableMask(s, s->active.stream_type);
  }
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(root, "status");
  if (cJSON_IsNumber(status)) {
    PR_NOTICE("set speaker... %d", status->valueint);
    RaiseEvent(s, status->valueint ? 16 : 17, 0);
  }
  const cJSON* codec = cJSON_GetObjectItemCaseSensitive(root, "audioCodec");
  if (cJSON_IsObject(codec)) {
    const cJSON* c = cJSON_GetObjectItemCaseSensitive(codec, "codecType");
    const cJSON* r = cJSON_GetObjectItemCaseSensitive(codec, "sample");
    const cJSON* b = cJSON_GetObjectItemCaseSensitive(codec, "dateBit");
    const cJSON* ch = cJSON_GetObjectItemCaseSensitive(codec, "channels");
    if (cJSON_IsNumber(c)) s->talk_codec = static_cast<uint32_t>(c->valueint);
    if (cJSON_IsNumber(r)) s->talk_sample = static_cast<uint32_t>(r->valueint);
    if (cJSON_IsNumber(b)) s->talk_bits = static_cast<uint32_t>(b->valueint);
    if (cJSON_IsNumber(ch)) s->talk_channels = static_cast<uint32_t>(ch->valueint);
  }
  return 0;
}

// Checks the signature of the frame in the receive buffer (sub-header of
// sub_len bytes) and decrypts its payload into out: the plain length, or -1.
int OpenFrame(Streamer* s, uint32_t sub_len, std::vector<uint8_t>& out) {
  uint32_t n = s->recv_header.length;
  if (n < sub_len + 16 + TSTREAM_SIGN_LEN) return -1;
  uint32_t ct_len = n - sub_len - TSTREAM_SIGN_LEN;
  if (ct_len % 16 != 0) return -1;
  const uint8_t* ct = s->recv_buf + TSTREAM_HEADER_LEN + sub_len;
  uint8_t sign[TSTREAM_SIGN_LEN];
  if (tstream_frame_sign(s->local_key, s->recv_buf, TSTREAM_HEADER_LEN + sub_len, ct + ct_len - 16, sign) != 0 ||
      !tstream_equal(sign, ct + ct_len, TSTREAM_SIGN_LEN)) {
    PR_ERR("Signature error!");
    return -1;
  }
  Encryptor* enc = GetEncryptorInstance();
  out.assign(ct_len, 0);
  uint32_t plain = 0;
  if (enc == nullptr || enc->Decrypt(ct, ct_len, out.data(), &plain, s->recv_header.iv) != 0) {
    PR_ERR("decrypt fail");
    return -1;
  }
  return static_cast<int>(plain);
}

// A whole frame is in the receive buffer. 0 to go on, a negative value to
// disconnect.
int HandleFrame(Streamer* s) {
  const TStreamHeader& h = s->recv_header;
  if (h.type == TSTREAM_FRAME_P || h.type == TSTREAM_FRAME_I) return 0;  // video from the gateway: not used
  if (h.type == TSTREAM_FRAME_AUDIO) {
    if (s->state != kStreaming) {
      PR_WARN("Not auth ready for receive audio data");
      return 0;
    }
    if (h.length < TSTREAM_AUDIO_MIN_LEN) {
      PR_WARN("audio frame of %u bytes dropped", h.length);
      return 0;
    }
    std::vector<uint8_t> pcm;
    int len = OpenFrame(s, TSTREAM_AUDIO_SUB_LEN, pcm);
    if (len <= 0) return 0;
    TStreamAudioSub sub;
    tstream_get_audio_sub(s->recv_buf + TSTREAM_HEADER_LEN, &sub);
    TransferAudioFrame frame{};
    frame.codec = s->talk_codec ? s->talk_codec : sub.codec;
    frame.sample_rate = s->talk_sample ? s->talk_sample : sub.sample_rate;
    frame.databits = s->talk_bits ? s->talk_bits : sub.databits;
    frame.channel = s->talk_channels;
    frame.data = pcm.data();
    frame.size = static_cast<uint32_t>(len);
    frame.timestamp = sub.timestamp;
    OrviRecvAudioCb cb;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      cb = s->audio_cb;
    }
    ++s->audio_in;
    if (cb != nullptr) cb(-1, &frame);
    return 0;
  }
  if (h.type != TSTREAM_FRAME_CMD) {
    PR_ERR("receive unknown frame type %u", h.type);
    return -4;
  }
  if (h.length < TSTREAM_CMD_SUB_LEN || (h.length > TSTREAM_CMD_SUB_LEN && h.length < TSTREAM_CMD_MIN_WITH_PAYLOAD)) {
    PR_ERR("frame len error!!!!");
    return kFrameLenError;
  }
  char session[TSTREAM_SESSION_LEN + 1];
  uint32_t cmd = tstream_get_cmd_sub(s->recv_buf + TSTREAM_HEADER_LEN, session);
  PR_DEBUG("receive cmd frame id %u", cmd);
  cJSON* root = nullptr;
  if (h.length > TSTREAM_CMD_SUB_LEN) {
    std::vector<uint8_t> text;
    int len = OpenFrame(s, TSTREAM_CMD_SUB_LEN, text);
    if (len < 0) return -1;
    std::string unparsed;
    root = ParseReceivedJson(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(len), &unparsed);
    if (root == nullptr) {
      PR_ERR("json parse fail. Rev:%s", unparsed.c_str());
      return -1;
    }
  }
  int ret = 0;
  switch (cmd) {
    case TSTREAM_CMD_SERVER_AUTH:
      if (s->state != kWaiting || root == nullptr || CheckServer(s, root) != 0) {
        s->standing = false;  // a failed check ends the session
        ret = -1;
      }
      break;
    case TSTREAM_CMD_AUTH_DONE: {
      const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "statuscode") : nullptr;
      if (s->state == kWaiting && cJSON_IsNumber(code) && code->valueint == 200) {
        StartSession(s);
      } else {
        PR_ERR("auth 401 fail");
        s->standing = false;
        ret = -1;
      }
      break;
    }
    case TSTREAM_CMD_SET_5:
    case TSTREAM_CMD_SET_6:
      if (root != nullptr) ApplySettings(s, root);
      break;
    default:
      PR_ERR("unknow cmd ID: %u", cmd);
      ret = -1;
  }
  cJSON_Delete(root);
  return ret;
}

// Reads what the socket has: the header, then the n bytes, resumable across
// rounds. 0 to go on, a negative value to disconnect.
int Receive(Streamer* s) {
  for (;;) {
    uint32_t want = TSTREAM_HEADER_LEN;
    if (s->recv_pos >= TSTREAM_HEADER_LEN) want += s->recv_header.length;
    ssize_t n = recv(s->fd, s->recv_buf + s->recv_pos, want - s->recv_pos, 0);
    if (n == 0) {
      PR_ERR("service stopped by server!");
      return kConnReset;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      PR_ERR("remote service reset!");
      return kConnReset;
    }
    s->recv_pos += static_cast<uint32_t>(n);
    if (s->recv_pos == TSTREAM_HEADER_LEN) {
      tstream_get_header(s->recv_buf, &s->recv_header);
      // Checked before any read into the buffer.
      if (s->recv_header.length > TSTREAM_RECV_BUF_LEN - TSTREAM_HEADER_LEN) {
        PR_ERR("frame len error!!!! %u", s->recv_header.length);
        return kFrameLenError;
      }
    }
    if (s->recv_pos >= TSTREAM_HEADER_LEN && s->recv_pos == TSTREAM_HEADER_LEN + s->recv_header.length) {
      s->recv_pos = 0;
      int ret = HandleFrame(s);
      if (ret != 0) return ret;
      if (s->state == kIdle) return -1;
    }
  }
}

// One frame of the next slot in turn into the send buffer: 1 a frame is
// ready, 0 none waiting, -1 a frame that could not be made.
int NextFrame(Streamer* s) {
  for (int step = 1; step <= kSlots; ++step) {
    int slot = (s->last_slot + step) % kSlots;
    if (!(s->slot_mask & kSlotBits[slot])) continue;
    int channel = kSlotChannels[slot];
    RingBufferNode* node = slot == 0 ? orvi_ipc_ring_buffer_get_audio_frame(channel, RING_BUFFER_USER_STREAMER, 0)
                                     : orvi_ipc_ring_buffer_get_video_frame(channel, RING_BUFFER_USER_STREAMER, 0);
    if (node == nullptr) continue;
    s->last_slot = slot;
    if (node->type != 0 && node->type != 1 && node->type != 3) {
      PR_ERR("node type wrong");
      continue;
    }
    // The node is this reader's own copy of the frame (the ring buffer
    // copies out), so the writer cannot change it while it is encrypted.
    uint8_t sub[TSTREAM_VIDEO_SUB_LEN];
    uint32_t sub_len;
    uint32_t type;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (slot == 0) {
        TStreamAudioSub a{};
        a.stream_bit = kSlotBits[slot];
        a.seq = ++s->seq[slot];
        a.databits = s->media.audio_databits[channel];
        a.sample_rate = s->media.audio_sample[channel];
        a.codec = s->media.audio_codec[channel];
        a.timestamp = node->timestamp;
        a.pts = node->pts;
        tstream_put_audio_sub(sub, &a);
        sub_len = TSTREAM_AUDIO_SUB_LEN;
        type = TSTREAM_FRAME_AUDIO;
      } else {
        TStreamVideoSub v{};
        v.stream_bit = kSlotBits[slot];
        v.seq = ++s->seq[slot];
        v.frame_type = node->type;
        v.codec = s->media.video_codec[channel];
        v.width = s->media.video_width[channel];
        v.height = s->media.video_height[channel];
        v.fps = s->media.video_fps[channel];
        v.timestamp = node->timestamp;
        v.pts = node->pts;
        tstream_put_video_sub(sub, &v);
        sub_len = TSTREAM_VIDEO_SUB_LEN;
        type = node->type;
      }
    }
    if (BuildFrame(s, type, sub, sub_len, node->data, node->size) != 0) return -1;
    ++s->frames[slot];
    return 1;
  }
  return 0;
}

// One round with a connection: wait, receive, then send.
void Round(Streamer* s) {
  bool want_write = s->state == kStreaming;
  // Rounds without media stay short so requests and stops are seen.
  int ready = unw_poll(s->fd, want_write ? POLLIN | POLLOUT : POLLIN, want_write ? kSendWaitMs : kIdleRoundMs);
  if (ready < 0) {
    PR_ERR("Select failed,errno:%d", errno);
    Disconnect(s);
    s->state = kDisconnect;
    return;
  }
  if (ready == 0) return;
  // A failed or closed connection is found by the receive.
  if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0) {
    int ret = Receive(s);
    if (ret != 0) {
      PR_ERR("recv failed: ret(%d) status(%d)", ret, s->state.load());
      Disconnect(s);
      s->state = kDisconnect;
      return;
    }
  }
  if (s->state != kStreaming || (ready & POLLOUT) == 0) return;
  if (s->send_len == 0) {
    int made = NextFrame(s);
    if (made == 0) {
      SleepMs(5);  // nothing new in any stream yet
      return;
    }
    if (made < 0) return;
  }
  if (Flush(s) != 0) {
    PR_ERR("channel[%d] send data fail ret %d", s->last_slot, -1);
    Disconnect(s);
    s->state = kDisconnect;
  }
}

// A failed connection while the request stands: the first reconnect comes
// after retry_first_ms, as before; each further failure in a row without an
// authenticated session doubles the pause up to retry_max_ms. A gateway that
// accepts and drops every connection (restarting, overloaded, behind a
// balancer) then sees a few connects a minute instead of ten a second, for
// as long as the cloud leaves the request standing. True when the pause ran
// out; false when a request, a stop, a pause or the end of the thread came
// first, for the loop to act on.
bool WaitBeforeReconnect(Streamer* s) {
  ++s->failures;
  uint32_t wait = uni_retry_wait_ms(s->failures, retry_first_ms.load(), retry_max_ms.load());
  // An error line like the failure it follows: the door shows SDK errors only.
  PR_ERR("reconnect in %u ms (failure %u in a row)", wait, s->failures);
  std::unique_lock<std::mutex> guard(s->lock);
  s->waiting = true;
  bool cut = s->wake.wait_for(guard, std::chrono::milliseconds(wait),
                              [s] { return s->quit || s->paused || s->request_state != kNone; });
  s->waiting = false;
  return !cut;
}

void ThreadStreaming(Streamer* s) {
  pthread_setname_np(pthread_self(), "streamer");
  PR_NOTICE("ThreadStreaming thread start");
  for (;;) {
    if (s->quit) return;
    TStreamerEnv env;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      env = s->env;
    }
    if (env.identity(s->dev_id, s->local_key) == 0) break;
    PR_DEBUG("wait gw init ...");
    SleepMs(200);
  }
  PR_NOTICE("local key ***(%zu)", strlen(s->local_key));
  for (;;) {
    if (s->quit) return;
    TStreamerEnv env;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      env = s->env;
    }
    if (env.ready()) break;
    for (int i = 0; i < 20 && !s->quit; ++i) SleepMs(100);
  }
  while (!s->quit) {
    int request;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      request = s->request_state;
      if (request == kStopRequested) {
        s->request_state = kNone;
        s->standing = false;
        s->failures = 0;
      } else if (request == kStartPending && s->state == kIdle) {
        s->active = s->pending;  // copied under the lock
        s->request_state = kNone;
        s->standing = true;
        s->failures = 0;  // a new request starts with a prompt reconnect
      }
    }
    if (s->paused || request == kStopRequested) {
      if (s->state != kIdle) Disconnect(s);
      SleepMs(100);
      continue;
    }
    if (request == kStartPending) {
      if (s->state != kIdle) {
        Disconnect(s);  // the new request connects in the next round
      } else {
        s->state = kConnect;
      }
      continue;
    }
    switch (s->state.load()) {
      case kIdle:
        SleepMs(100);
        break;
      case kConnect:
        Connect(s);
        break;
      case kDisconnect:
        if (s->fd >= 0) Disconnect(s);
        if (!s->standing) {
          s->state = kIdle;
        } else if (WaitBeforeReconnect(s)) {
          s->state = kConnect;
        }
        break;
      default:
        Round(s);
        if (s->state == kIdle && s->standing) s->state = kDisconnect;
        break;
    }
  }
  if (s->fd >= 0) Disconnect(s);
}

Streamer* Get() {
  std::lock_guard<std::mutex> guard(instance_lock);
  return instance;
}

int OpStart() {
  Streamer* s = Get();
  if (s == nullptr) return -1;
  if (s->state != kIdle) {
    PR_WARN("already streaming %d", s->state.load());
    return kAlreadyStreaming;
  }
  PR_NOTICE("start streaming");
  PR_NOTICE("start streaming done");
  return 0;
}

int OpStop() {
  Streamer* s = Get();
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  s->request_state = kStopRequested;
  s->wake.notify_all();
  return 0;
}

int OpPause() {
  Streamer* s = Get();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  s->paused = true;
  s->wake.notify_all();
  return 0;
}

int OpResume() {
  Streamer* s = Get();
  if (s != nullptr) s->paused = false;
  return 0;
}

int OpSetMedia(const MediaInfo* media) {
  Streamer* s = Get();
  if (s == nullptr || media == nullptr) return -2;
  std::lock_guard<std::mutex> guard(s->lock);
  s->media = *media;
  return 0;
}

int OpRegister(OrviTransferEventCb event_cb, OrviRecvAudioCb audio_cb) {
  Streamer* s = Get();
  if (s == nullptr) return -2;
  std::lock_guard<std::mutex> guard(s->lock);
  s->event_cb = event_cb;
  s->audio_cb = audio_cb;
  return 0;
}

int OpSetAddress(const char* host, int port) {
  Streamer* s = Get();
  if (s == nullptr || host == nullptr || strlen(host) > TSTREAMER_HOST_MAX) return -2;
  std::lock_guard<std::mutex> guard(s->lock);
  snprintf(s->pending.host, sizeof(s->pending.host), "%s", host);
  s->pending.port = port;
  return 0;
}

int OpStatus(int* out) {
  Streamer* s = Get();
  if (out != nullptr) *out = s != nullptr && s->state != kIdle ? 1 : 0;
  return 0;
}

// Copies a text member of at most max characters: 1 when present and fits.
int TakeText(const cJSON* obj, const char* name, char* out, size_t max) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(item) || strlen(item->valuestring) > max) return 0;
  memcpy(out, item->valuestring, strlen(item->valuestring) + 1);
  return 1;
}

const char* HeaderText(const cJSON* header, const char* name) {
  const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(header, name));
  return text != nullptr ? text : "";
}

// The answer to the moto server that sent a message: protocol 312 on its
// topic, the header turned round (its "to" becomes "from", its "from" "to";
// the device id when it names nobody) and the handling's result as resCode.
// A message without a moto id has nobody to answer.
void ReplyToMoto(const cJSON* header, const char* session_id, int result) {
  const char* moto = HeaderText(header, "moto_id");
  if (moto[0] == '\0') return;
  char dev_id[26] = {};
  char local_key[17] = {};
  Streamer* s = Get();
  if (s != nullptr) {
    TStreamerEnv env;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      env = s->env;
    }
    if (env.identity(dev_id, local_key) != 0) dev_id[0] = '\0';
    memset(local_key, 0, sizeof(local_key));
  }
  const char* to = HeaderText(header, "to");
  cJSON* root = cJSON_CreateObject();
  cJSON* head = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(head, "from", to[0] != '\0' ? to : dev_id);
  cJSON_AddStringToObject(head, "to", HeaderText(header, "from"));
  cJSON_AddStringToObject(head, "type", HeaderText(header, "type"));
  cJSON_AddStringToObject(head, "sessionid", session_id);
  cJSON_AddStringToObject(head, "sub_dev_id", HeaderText(header, "sub_dev_id"));
  cJSON_AddStringToObject(head, "moto_id", moto);
  cJSON_AddStringToObject(head, "tid", HeaderText(header, "tid"));
  cJSON* msg = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(msg, "mode", "wg");
  cJSON_AddNumberToObject(msg, "resCode", result);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) {
    PR_ERR("moto reply: out of memory");
    return;
  }
  int ret = MotoPublishMqttMsg(moto, 312, text);
  if (ret != 0) PR_ERR("moto reply to %s fails %d", moto, ret);
  cJSON_free(text);
}

// The request's session id, for the reply; empty when it has none that fits.
void SessionOf(const cJSON* header, const cJSON* msg, char session[33]) {
  session[0] = '\0';
  if (!TakeText(msg, "sessionId", session, 32) && !TakeText(header, "sessionId", session, 32)) {
    TakeText(header, "sessionid", session, 32);
  }
}

}  // namespace

TStreamer* GetTStreamerInstance(void) {
  std::lock_guard<std::mutex> guard(instance_lock);
  if (instance != nullptr) return &instance->ops;
  PR_NOTICE("tstream init start");
  auto* s = new (std::nothrow) Streamer;
  if (s == nullptr) {
    PR_ERR("fail to malloc buffer for streaming");
    return nullptr;
  }
  GetEncryptorInstance();
  s->ops = TStreamer{OpStart, OpStop, OpPause, OpResume, OpSetMedia, OpRegister, OpSetAddress, OpStatus};
  instance = s;
  s->thread = std::thread(ThreadStreaming, s);
  // The gateway's stream requests arrive on the moto bus as mode "wg".
  MotoModuleRegist("wg", ProcessMqttMessage);
  PR_NOTICE("tstream init done");
  return &s->ops;
}

int tstreamer_request(const TStreamerRequest* request) {
  Streamer* s = Get();
  if (s == nullptr) {
    GetTStreamerInstance();
    s = Get();
  }
  if (s == nullptr || request == nullptr || request->host[0] == '\0' || request->port <= 0 ||
      request->port > 65535 || request->user[0] == '\0' || request->password[0] == '\0' ||
      request->session_id[0] == '\0') {
    PR_ERR("mqtt message format error");
    return -2;
  }
  LogRequest(*request);
  std::lock_guard<std::mutex> guard(s->lock);
  s->pending = *request;
  s->request_state = kStartPending;
  s->wake.notify_all();
  PR_NOTICE("new mqtt request pending");
  return 0;
}

int tstreamer_stop_session(const char* session_id) {
  Streamer* s = Get();
  if (s == nullptr || session_id == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  const char* current = s->request_state == kStartPending ? s->pending.session_id : s->active.session_id;
  if (strcmp(current, session_id) != 0) {
    PR_WARN("receive invalid stop, ignore: %s", session_id);
    return -1;
  }
  PR_NOTICE("receive session stop request: %s", session_id);
  s->request_state = kStopRequested;
  s->wake.notify_all();
  return 0;
}

namespace {

// ProcessMqttMessage without its reply: the result the reply carries.
int HandleMqttMessage(cJSON* root, const cJSON* header, const cJSON* msg) {
  Streamer* s = Get();
  if (s != nullptr && s->paused) {
    PR_WARN("streamer is paused!");
    return TSTREAMER_REPLY_PAUSED;
  }
  if (root == nullptr) {
    PR_ERR("null mqtt message");
    return -2;
  }
  if (!cJSON_IsObject(header) || !cJSON_IsObject(msg)) {
    PR_ERR("No header or msg in message");
    return -2;
  }
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(header, "type");
  if (cJSON_IsString(type) && strcmp(type->valuestring, "stop") == 0) {
    char session[33] = {};
    SessionOf(header, msg, session);
    if (session[0] == '\0') {
      PR_ERR("mqtt message format error");
      return -2;
    }
    return tstreamer_stop_session(session) == 0 ? 0 : TSTREAMER_REPLY_NOT_CURRENT;
  }
  TStreamerRequest request{};
  TakeText(header, "moto_id", request.moto_id, TSTREAMER_MOTO_ID_MAX);
  TakeText(msg, "encKeyMd5", request.enc_key_md5, 32);
  const cJSON* port = cJSON_GetObjectItemCaseSensitive(msg, "port");
  const cJSON* stream = cJSON_GetObjectItemCaseSensitive(msg, "streamType");
  if (!TakeText(msg, "host", request.host, TSTREAMER_HOST_MAX) || !cJSON_IsNumber(port) ||
      !TakeText(msg, "username", request.user, TSTREAMER_CRED_MAX) ||
      !TakeText(msg, "password", request.password, TSTREAMER_CRED_MAX) || !cJSON_IsNumber(stream) ||
      !TakeText(msg, "sessionId", request.session_id, 32)) {
    PR_ERR("mqtt message format error");
    return -2;
  }
  request.port = port->valueint;
  request.stream_type = static_cast<uint32_t>(stream->valueint);
  return tstreamer_request(&request);
}

}  // namespace

int ProcessMqttMessage(cJSON* root) {
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(root, "header");
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "msg");
  int result = HandleMqttMessage(root, header, msg);
  if (cJSON_IsObject(header)) {
    char session[33];
    SessionOf(header, msg, session);
    ReplyToMoto(header, session, result);
  }
  // A paused streamer still takes the message (the cloud hears why nothing streams).
  return result == TSTREAMER_REPLY_PAUSED || result == TSTREAMER_REPLY_NOT_CURRENT ? 0 : result;
}

void tstreamer_set_env(const TStreamerEnv* env) {
  GetTStreamerInstance();
  Streamer* s = Get();
  if (s == nullptr) return;
  std::lock_guard<std::mutex> guard(s->lock);
  s->env = env != nullptr ? *env : TStreamerEnv{DefaultIdentity, DefaultReady};
}

void tstreamer_set_retry_waits(uint32_t first_ms, uint32_t max_ms) {
  retry_first_ms = first_ms;
  retry_max_ms = max_ms;
}

void tstreamer_view(TStreamerView* view) {
  *view = TStreamerView{};
  Streamer* s = Get();
  if (s == nullptr) return;
  view->state = s->state;
  view->connects = s->connects;
  view->auth_done = s->auth_done;
  for (int i = 0; i < kSlots; ++i) view->frames[i] = s->frames[i];
  view->audio_in = s->audio_in;
  std::lock_guard<std::mutex> guard(s->lock);
  view->waiting = s->waiting ? 1 : 0;
}

void tstreamer_release(void) {
  Streamer* s;
  {
    std::lock_guard<std::mutex> guard(instance_lock);
    s = instance;
  }
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->quit = true;
    s->wake.notify_all();
  }
  orvi_ipc_ring_buffer_stop_user_wait(RING_BUFFER_USER_STREAMER, 1);
  if (s->thread.joinable()) s->thread.join();
  orvi_ipc_ring_buffer_stop_user_wait(RING_BUFFER_USER_STREAMER, 0);
  {
    std::lock_guard<std::mutex> guard(instance_lock);
    instance = nullptr;
  }
  delete s;
}
