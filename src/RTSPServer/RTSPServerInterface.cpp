// The door station's RTSP service.
#include "RTSPServerInterface.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/MonitorList.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "Media/AACDecode.h"
#include "Media/Audio.h"
#include "Media/Capture.h"
#include "Media/Video.h"
#include "Media/VideoStream.h"
#include "Peripheral/SerialKeyboard.h"
#include "RTSPServer/KeyFrameRequest.h"
#include "orvi/OrviG711.h"
#include "rtsp/EventLoop.h"
#include "rtsp/G711ASource.h"
#include "rtsp/H264Source.h"
#include "rtsp/H265Source.h"
#include "rtsp/Logger.h"
#include "rtsp/RtspServer.h"

namespace {

enum StreamKind { kMainStream = 0, kSubStream = 1, kThirdStream = 2 };
const char* const kKindNames[3] = {"MainStream", "SubStream", "ThirdStream"};
constexpr const char* kPrivateUser = "admin";
constexpr uint32_t kTalkbackPcmBytes = 640;
constexpr uint32_t kAdtsHeaderBytes = 7;
constexpr int kG711Bytes = 4096;

// The RTSP thread: one scheduler, running before the entry function. The
// wait makes sure that its signal settings come before the media pipeline's
// own handlers. Never destroyed: the server lives as long as the program.
rtsp::EventLoop* StartEventLoop() {
  auto* loop = new rtsp::EventLoop(1);
  auto running = std::make_shared<std::promise<void>>();
  std::future<void> started = running->get_future();
  if (loop->QueueTask([running] { running->set_value(); })) {
    started.wait_for(std::chrono::seconds(5));
  }
  return loop;
}

class OnlineLines;

struct RtspServiceState {
  std::atomic<uint8_t> running{0};
  rtsp::EventLoop* event_loop = StartEventLoop();
  std::mutex mutex;  // the server link, the URLs and the session ids while they change
  std::shared_ptr<rtsp::RtspServer> server;
  std::atomic<rtsp::RtspServer*> live_server{nullptr};
  uint32_t public_sub_clients = 0;
  uint32_t public_main_clients = 0;
  std::string bind_urls[kBindEntries][3];
  uint32_t public_main_session_id = 0;
  uint32_t public_sub_session_id = 0;
  std::string public_main_url;
  std::string public_sub_url;
  std::atomic<RTSPTalkbackOutput> talkback_output{nullptr};
  std::mutex thread_lock;  // the listen thread's handle while it starts and stops
  pthread_t listen_thread;
  bool thread_started = false;  // under thread_lock
  // Stopped servers: kept, since the frame pushers read live_server without a lock.
  std::vector<std::shared_ptr<rtsp::RtspServer>> stopped;  // under thread_lock
  // The client count lines of the server's streams by session id, under mutex.
  std::map<uint32_t, std::shared_ptr<OnlineLines>> online_lines;
};

RtspServiceState& State() {
  static RtspServiceState* state = new RtspServiceState();
  return *state;
}
// Made while static objects are set up, as the event loop must be.
RtspServiceState& initial_state = State();

// Counters and ids that other threads read while the RTSP thread writes them.
uint32_t Load(uint32_t& value) { return std::atomic_ref<uint32_t>(value).load(); }
void Store(uint32_t& value, uint32_t number) { std::atomic_ref<uint32_t>(value).store(number); }

// The bind fields change under the bind module's lock on other threads:
// read through its queries, never through the entry.
bool IsBound(int index) { return IsRingBound(index) == 1; }

std::string InterfaceAddress() {
  char address[32] = "";
  if (GetIPAddr(address, sizeof(address)) != 0) address[0] = '\0';
  return address;
}

std::string Evidence(const BindInfo& entry) {
  return std::string(entry.evidence, strnlen(entry.evidence, sizeof(entry.evidence)));
}

std::shared_ptr<rtsp::MediaSession> MakeSession(const std::string& suffix, bool audio) {
  auto session = rtsp::MediaSession::CreateSession(suffix);
  if (GetVideoEncodeType() == 1) {
    session->AddSource(0, rtsp::H265Source::CreateNew(25));
  } else {
    session->AddSource(0, rtsp::H264Source::CreateNew(25));
  }
  if (audio) session->AddSource(1, rtsp::G711ASource::CreateNew());
  return session;
}

// The client count lines of one stream. Any client sets them off at will,
// two for each DESCRIBE that it makes and leaves: a flood says once a period
// that the stream is watched and once that it is left, each with the number
// held back, while a client now and then is told in full. A count held back
// follows a period later, unless the count said meanwhile is the true one
// already: the last line of a stream always says how many watch it. When the
// stream goes (removed, or its server stopped), a count still held back is
// said at once and nothing follows later, so no count of an old stream comes
// after its end.
class OnlineLines : public std::enable_shared_from_this<OnlineLines> {
 public:
  explicit OnlineLines(std::string url) : url_(std::move(url)) {}

  // Every count the stream reports, on the server's threads.
  void Say(uint32_t clients) {
    std::lock_guard<std::mutex> guard(mutex_);
    latest_ = clients;
    if (ended_) return;
    if (!SayLatestLocked(false)) FollowUpLocked();
  }

  // The stream has ended: its clients are gone and it reports no more.
  void End() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ended_) return;
    ended_ = true;
    if (follow_up_ != 0) State().event_loop->RemoveTimer(follow_up_);
    follow_up_ = 0;
    if (said_any_ && said_ != latest_) SayLatestLocked(true);
  }

 private:
  // True when the line was said; `now` says it whatever its throttle holds.
  bool SayLatestLocked(bool now) {
    LogThrottle& throttle = latest_ > 0 ? watched_ : left_;
    uint64_t unsaid = 0;
    if (now) {
      unsaid = throttle.TakeNow();
    } else if (!throttle.Take(&unsaid)) {
      return false;
    }
    if (unsaid == 0) {
      RTSP_PRINT_LINE("[%s] Online: %u", url_.c_str(), latest_);
    } else {
      RTSP_PRINT_LINE("[%s] Online: %u (%llu more since this line last came)", url_.c_str(), latest_,
                      static_cast<unsigned long long>(unsaid));
    }
    said_ = latest_;
    said_any_ = true;
    return true;
  }

  void FollowUpLocked() {
    if (follow_up_ != 0) return;
    auto self = shared_from_this();
    const int64_t period = (latest_ > 0 ? watched_ : left_).Period();
    follow_up_ = State().event_loop->AddTimer(
        [self] {
          self->SayFollowUp();
          return false;
        },
        static_cast<uint32_t>(std::max<int64_t>(period, 1)));
  }

  void SayFollowUp() {
    std::lock_guard<std::mutex> guard(mutex_);
    follow_up_ = 0;
    if (ended_ || said_ == latest_) return;         // the true count was said meanwhile
    if (!SayLatestLocked(false)) FollowUpLocked();  // another came meanwhile: it follows again
  }

  const std::string url_;
  LogThrottleSite watched_;
  LogThrottleSite left_;
  std::mutex mutex_;
  rtsp::TimerId follow_up_ = 0;  // under mutex_, 0 while none is due
  uint32_t latest_ = 0;          // the count last reported, under mutex_
  uint32_t said_ = 0;            // the count of the last line said, under mutex_
  bool said_any_ = false;        // under mutex_
  bool ended_ = false;           // under mutex_
};

// The URL names the bind evidence, a secret: it is printed masked.
void AddSessionLocked(RtspServiceState& state, std::shared_ptr<rtsp::MediaSession> session, uint32_t* counter,
                      const std::string& printable_url, uint32_t* id_out) {
  rtsp::RtspServer& server = *state.server;
  auto lines = std::make_shared<OnlineLines>(printable_url);
  session->SetNotifyCallback([counter, printable_url, lines](uint32_t, uint32_t clients) {
    RTSPSessionNotifyCallback(counter, printable_url.c_str(), clients, false);
    lines->Say(clients);
  });
  printf("URL: %s\n", printable_url.c_str());
  const std::string suffix = session->GetRtspUrlSuffix();
  uint32_t id = server.AddSession(std::move(session));
  if (id != 0) {
    state.online_lines[id] = std::move(lines);
  } else {
    // The stream exists already (made twice): its id is kept, or its frames
    // would go nowhere.
    auto existing = server.FindSessionBySuffix(suffix);
    id = existing ? existing->GetMediaSessionId() : 0;
    LOG_WARN("%s exists already, kept", printable_url.c_str());
  }
  Store(*id_out, id);
}

void AddBindStreamsLocked(RtspServiceState& state, int index) {
  BindInfo bound;
  if (!state.server || GetBindEntry(index, &bound) != 0 || !(bound.flags & kBindFlagBound)) return;
  BindInfo* entry = GetBindInfo(index);
  const std::string address = InterfaceAddress();
  const std::string evidence = Evidence(bound);
  uint32_t* ids[3] = {&entry->MainSessionId, &entry->SubSessionId, &entry->ThirdSessionId};
  for (int kind = kMainStream; kind <= kThirdStream; ++kind) {
    state.bind_urls[index][kind] = "rtsp://" + address + "/" + evidence + "-" + kKindNames[kind];
    char suffix[64];
    snprintf(suffix, sizeof(suffix), "%s-%s", evidence.c_str(), kKindNames[kind]);
    auto session = MakeSession(suffix, kind != kSubStream);
    if (kind != kThirdStream) {
      // Main and sub streams go only to the monitors of this ring.
      session->SetClientFilter(
          [index](const std::string& ip) { return IsMonitorIPInList(index, ip.c_str()) == 1; });
    }
    AddSessionLocked(state, std::move(session), &entry->RtspClientCount,
                     "rtsp://" + address + "/***-" + kKindNames[kind], ids[kind]);
  }
}

// The session's clients are closed first, so its count lines end on the
// count it ended with.
void RemoveSessionLocked(RtspServiceState& state, uint32_t id) {
  state.server->RemoveSession(id);
  auto lines = state.online_lines.find(id);
  if (lines == state.online_lines.end()) return;
  lines->second->End();
  state.online_lines.erase(lines);
}

void RemoveBindStreamsLocked(RtspServiceState& state, int index) {
  BindInfo* entry = GetBindInfo(index);
  if (!state.server || !IsBound(index)) return;
  RemoveSessionLocked(state, Load(entry->MainSessionId));
  RemoveSessionLocked(state, Load(entry->SubSessionId));
  RemoveSessionLocked(state, Load(entry->ThirdSessionId));
}

void AddDefaultStreamsLocked(RtspServiceState& state) {
  if (!state.server) return;
  RemoveSessionLocked(state, Load(state.public_main_session_id));
  RemoveSessionLocked(state, Load(state.public_sub_session_id));
  const std::string address = InterfaceAddress();
  state.public_main_url = "rtsp://" + address + "/" + RTSPGetStreamSuffix(1);
  AddSessionLocked(state, MakeSession(RTSPGetStreamSuffix(1), true), &state.public_main_clients,
                   state.public_main_url, &state.public_main_session_id);
  state.public_sub_url = "rtsp://" + address + "/" + RTSPGetStreamSuffix(0);
  AddSessionLocked(state, MakeSession(RTSPGetStreamSuffix(0), true), &state.public_sub_clients,
                   state.public_sub_url, &state.public_sub_session_id);
}

void SetPublicCredentialsLocked(RtspServiceState& state) {
  if (!state.server) return;
  const UserSetting* setting = GetUserSetting();
  state.server->SetPublicCredentials(state.server->GetPrivateRealm(), setting->PublicRTSPUsername,
                                     setting->PublicRTSPPassword);
}

// The encoder channel that feeds a stream kind: the main sessions take the
// 1080p stream on a wired network and the 720p one on Wi-Fi.
int EncoderOf(StreamKind kind) {
  switch (kind) {
    case kMainStream:
      return GetNetworkMode() == 0 ? 1 : 0;
    case kSubStream:
      return 2;
    case kThirdStream:
      return 1;
  }
  return -1;
}

// The stream kind of a session by its id; -1 for none of ours.
int KindOfSession(uint32_t session_id) {
  if (session_id == 0) return -1;
  RtspServiceState& state = State();
  if (session_id == Load(state.public_main_session_id)) return kMainStream;
  if (session_id == Load(state.public_sub_session_id)) return kSubStream;
  for (int index = 0; index < kBindEntries; ++index) {
    if (!IsBound(index)) continue;
    BindInfo* entry = GetBindInfo(index);
    if (session_id == Load(entry->MainSessionId)) return kMainStream;
    if (session_id == Load(entry->SubSessionId)) return kSubStream;
    if (session_id == Load(entry->ThirdSessionId)) return kThirdStream;
  }
  return -1;
}

// A client starts playing (only its stream's encoder is asked, and requests
// close together are merged), or the talking monitor asks for every stream.
void RequestKeyFrame(uint32_t session_id) {
  if (session_id == 0) {
    RequestVideoIDR();
    return;
  }
  const int kind = KindOfSession(session_id);
  if (kind >= 0) KeyFrameRequestAsk(EncoderOf(static_cast<StreamKind>(kind)));
}

void Talkback(uint8_t kind, const uint8_t* payload, uint32_t size) {
  RTSPTalkbackOutput output = State().talkback_output.load();
  (output ? output : RTSPTalkbackToSpeaker)(kind, payload, size);
}

void* RTPClientListenThread(void*) {
  SetThreadName("RTPClientListen");
  RtspServiceState& state = State();
  while (!IsNetworkReady()) {
    if (!state.running.load()) return nullptr;
    SleepMs(300);
  }
  LOG_DEBUG("NetWork Ready, Init RTPClientListenThread");

  auto server = rtsp::RtspServer::CreateServer(state.event_loop);
  rtsp::RtspHooks hooks;
  hooks.request_key_frame = RequestKeyFrame;
  hooks.talking_monitor = [] { return GetTalkingMonitor(); };
  hooks.talkback = Talkback;
  server->SetHooks(hooks);
  server->SetPublicSuffixes({RTSPGetStreamSuffix(1), RTSPGetStreamSuffix(0)});
  const uint16_t cap = GetUserSetting()->RTSPMaxConnections;
  server->SetMaxConnections(cap != 0 ? cap : kDefaultRtspMaxConnections);
  if (!server->Start("0.0.0.0", kRtspPort)) {
    LOG_ERROR("Create RTSP Server Fail");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.server = server;
    state.live_server.store(server.get());
    uuid_t id;
    uuid_generate(id);
    char realm[64];
    uuid_unparse_lower(id, realm);
    server->SetPrivateCredentials(realm, kPrivateUser, GetUserSetting()->PrivateRTSPPassword);
    for (int index = 0; index < kBindEntries; ++index) {
      LOG_DEBUG("[%d] %d %d", index, IsRingBound(index), RTSPGetBindSlotClientCount(index));
      AddBindStreamsLocked(state, index);
    }
    SetPublicCredentialsLocked(state);
    AddDefaultStreamsLocked(state);
  }
  // The thread stays while the flag is set (the whole life of the program;
  // RTSPServerStop clears it).
  while (state.running.load()) SleepMs(100);
  return nullptr;
}

void PushVideo(StreamKind kind, int codec, const uint8_t* data, size_t length) {
  rtsp::RtspServer* server = State().live_server.load();
  if (server == nullptr || data == nullptr || length == 0 || length > UINT32_MAX) return;
  if (codec != kVideoCodecH264 && codec != kVideoCodecH265) return;
  const uint32_t size = static_cast<uint32_t>(length);
  // The unit's own codec, not the setting: a unit of the encoder before a
  // codec change is read as what it is.
  const bool h265 = codec == kVideoCodecH265;
  const bool parameter_set = h265 ? rtsp::H265Source::ParameterSetSlotOf(data, size) >= 0
                                  : rtsp::H264Source::ParameterSetSlotOf(data, size) >= 0;
  const bool key_picture = h265 ? rtsp::H265Source::IsKeyPictureNal(data, size)
                                : rtsp::H264Source::IsKeyPictureNal(data, size);
  KeyFrameRequestOnUnit(EncoderOf(kind), key_picture ? 1 : 0);

  uint32_t ids[kBindEntries + 1];
  int count = 0;
  for (int index = 0; index < kBindEntries; ++index) {
    if (!IsBound(index)) continue;
    BindInfo* entry = GetBindInfo(index);
    uint32_t& id = kind == kMainStream  ? entry->MainSessionId
                   : kind == kSubStream ? entry->SubSessionId
                                        : entry->ThirdSessionId;
    ids[count++] = Load(id);
  }
  if (kind != kThirdStream && IsPublicRtspEnabled()) {
    RtspServiceState& state = State();
    ids[count++] =
        Load(kind == kMainStream ? state.public_main_session_id : state.public_sub_session_id);
  }
  // Nobody watches: no copy. Parameter sets are small and rare, and kept for
  // the SDP of the next client.
  bool watched = false;
  for (int i = 0; i < count && !watched; ++i) watched = server->HasClient(ids[i]);
  if (!watched && !parameter_set) return;
  // One copy, shared by every session it goes to.
  rtsp::RtspFrame frame =
      rtsp::CopyFrame(data, size, parameter_set || key_picture ? rtsp::kFrameVideoKey : rtsp::kFrameVideo,
                      rtsp::H264Source::GetTimestamp());
  frame.codec = h265 ? rtsp::H265 : rtsp::H264;
  for (int i = 0; i < count; ++i) server->PushFrame(ids[i], 0, frame);
}

}  // namespace

int RTSPServerStart() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> guard(state.thread_lock);
  if (state.thread_started) return 0;
  state.running.store(1);
  if (pthread_create(&state.listen_thread, nullptr, RTPClientListenThread, nullptr) != 0) {
    LOG_ERROR("create RTPClientListenThread failed");
    state.running.store(0);
    return -1;
  }
  state.thread_started = true;
  return 0;
}

void RTSPServerStop() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> guard(state.thread_lock);
  if (!state.thread_started) return;
  state.running.store(0);
  pthread_join(state.listen_thread, nullptr);
  state.thread_started = false;
  std::shared_ptr<rtsp::RtspServer> server;
  std::map<uint32_t, std::shared_ptr<OnlineLines>> online_lines;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    online_lines.swap(state.online_lines);
    server = std::move(state.server);
    state.server.reset();
    state.live_server.store(nullptr);
    Store(state.public_main_session_id, 0);
    Store(state.public_sub_session_id, 0);
    Store(state.public_main_clients, 0);
    Store(state.public_sub_clients, 0);
    for (auto& urls : state.bind_urls) {
      for (std::string& url : urls) url.clear();
    }
    state.public_main_url.clear();
    state.public_sub_url.clear();
  }
  // Closes the listening socket and every client; frames pushed meanwhile
  // find no server.
  if (server) {
    server->Stop();
    state.stopped.push_back(std::move(server));
  }
  // Its streams end with it: what their clients' closes left held back is
  // said now, and nothing of this server follows later.
  for (auto& [id, lines] : online_lines) lines->End();
}

int RTSPReloadStreams() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (int index = 0; index < kBindEntries; ++index) RemoveBindStreamsLocked(state, index);
  for (int index = 0; index < kBindEntries; ++index) AddBindStreamsLocked(state, index);
  AddDefaultStreamsLocked(state);
  return 0;
}

void RTSPAddBindStreams(int index) {
  if (index < 0 || index >= kBindEntries) return;
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  AddBindStreamsLocked(state, index);
}

void RTSPRemoveBindStreams(int index) {
  if (index < 0 || index >= kBindEntries) return;
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RemoveBindStreamsLocked(state, index);
}

void RTSPAddDefaultStreams() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  AddDefaultStreamsLocked(state);
}

void RTSPSetAuthInfo() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  SetPublicCredentialsLocked(state);
}

const char* RTSPGetStreamSuffix(int main_stream) { return main_stream ? "01/main" : "01/sub"; }

uint32_t RTSPGetBindClientCount() {
  uint32_t total = 0;
  for (int index = 0; index < kBindEntries; ++index) total += RTSPGetBindSlotClientCount(index);
  return total;
}

uint32_t RTSPGetBindSlotClientCount(int index) {
  BindInfo* entry = GetBindInfo(index);
  return entry ? Load(entry->RtspClientCount) : 0;
}

uint32_t RTSPGetTotalClientCount() {
  RtspServiceState& state = State();
  return RTSPGetBindClientCount() + Load(state.public_main_clients) +
         Load(state.public_sub_clients);
}

void RTSPPushMainVideoFrame(int codec, const uint8_t* data, size_t length) {
  PushVideo(kMainStream, codec, data, length);
}
void RTSPPushSubVideoFrame(int codec, const uint8_t* data, size_t length) {
  PushVideo(kSubStream, codec, data, length);
}
void RTSPPushThirdVideoFrame(int codec, const uint8_t* data, size_t length) {
  PushVideo(kThirdStream, codec, data, length);
}

int RTSPAudioGoesToEntry(int media_status, int current_ring, int call_ring, int entry) {
  switch (media_status) {
    case TALKING_SIP:
      return 0;
    case TALKING_MONITOR:
    case TALKING_CLOUD:
      return entry == current_ring || current_ring < 0 || current_ring == kNoRing;
    case RING:
    case LvMsg:
      return entry == call_ring;
    case NORMAL:
    case MONITOR:
      return 1;
    default:
      return 0;
  }
}

// The per-button sessions get the PCM as captured (the indoor monitors play
// it so, though the track is announced as PCMA); the public ones A-law.
void RTSPPushAudioFrame(const void* pcm, size_t length) {
  rtsp::RtspServer* server = State().live_server.load();
  if (server == nullptr || pcm == nullptr || length == 0) return;
  if (length > 2 * kG711Bytes) {
    LOG_WARN("audio frame of %zu bytes dropped", length);
    return;
  }
  const rtsp::RtspFrame raw = rtsp::CopyFrame(pcm, static_cast<uint32_t>(length), rtsp::kFrameAudio,
                                              rtsp::G711ASource::GetTimestamp());

  const int status = GetMediaStatus();
  const int current_ring = GetCurrentRing();
  const int call_ring = GetCallRing();
  for (int index = 0; index < kBindEntries; ++index) {
    if (!IsBound(index) || !RTSPAudioGoesToEntry(status, current_ring, call_ring, index)) continue;
    BindInfo* entry = GetBindInfo(index);
    server->PushFrame(Load(entry->MainSessionId), 1, raw);
    server->PushFrame(Load(entry->ThirdSessionId), 1, raw);
  }

  // The copy is new storage, so it is aligned for 16-bit samples.
  uint8_t alaw[kG711Bytes];
  uint32_t alaw_length = 0;
  if (orvi_g711_encode(0, reinterpret_cast<const int16_t*>(raw.data.get()), raw.size, alaw,
                       &alaw_length) != 0) {
    return;
  }
  if (!IsPublicRtspEnabled() || alaw_length == 0) return;
  const rtsp::RtspFrame encoded =
      rtsp::CopyFrame(alaw, alaw_length, rtsp::kFrameAudio, raw.timestamp);
  RtspServiceState& state = State();
  server->PushFrame(Load(state.public_main_session_id), 1, encoded);
  server->PushFrame(Load(state.public_sub_session_id), 1, encoded);
}

void RTSPSessionNotifyCallback(uint32_t* counter, const char* url, uint32_t clients, bool print) {
  if (counter != nullptr) Store(*counter, clients);
  VideoStatusNotifyUsed();
  if (print) RTSP_PRINT_LINE("[%s] Online: %u", url ? url : "", clients);
}

// Runs on the RTSP thread for each talk-back frame of the talking monitor.
void RTSPTalkbackToSpeaker(uint8_t kind, const uint8_t* payload, uint32_t size) {
  if (payload == nullptr) return;
  if (kind == 0) {
    if (size != kTalkbackPcmBytes || IsTonePlaying() || IsBeeping()) return;
    SendFrameToAo(payload, static_cast<int>(size));
    return;
  }
  if (kind != 'a' || size < kAdtsHeaderBytes) return;
  // The decoder opens on a stream at the output's own sample rate only.
  const uint8_t rate_index = (payload[2] >> 2) & 0x0F;
  if (!AACAsyncDecoderIsOpen() && rate_index == GetAoSampleRateIndex()) {
    AACAsyncDecoderDeInit(payload, kAdtsHeaderBytes);
  }
  // Frames go only to an open decoder: nobody would take them off its queue.
  if (GetToneMarker() != kToneMarkerNone && AACAsyncDecoderIsOpen()) {
    AACAsyncDecoderPushData(payload, size);
  }
}

std::shared_ptr<rtsp::RtspServer> RTSPGetServer() {
  RtspServiceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.server;
}

void RTSPSetTalkbackOutputForTest(RTSPTalkbackOutput output) {
  State().talkback_output.store(output);
}

