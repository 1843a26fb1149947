// One TCP connection of the RTSP service, server or pusher side.
#include "rtsp/RtspConnection.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "platform/Random.h"
#include "rtsp/Logger.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RtspMessage.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
constexpr size_t kLargeAnswer = 4096;  // DESCRIBE, SETUP, 401, ANNOUNCE
constexpr size_t kSmallAnswer = 2048;
// Size of each recv while draining a client's RTCP socket.
constexpr size_t kMaxRtcpRead = 1024;
// Searched anywhere in the unparsed input, not as an RTSP method.
const char kForceIFrame[] = "Force IFrame";

// Differs between the open connections: consecutive numbers from a random
// start, never 0.
uint16_t NextSessionNumber() {
  // Initialized once, on first use, from a random value and shared by every connection. The 32-bit
  // counter is cut to 16 bits.
  static std::atomic<uint32_t> next{Plat_RandomU32()};
  uint16_t number;
  // Skips the one 16-bit value 0: a counter at 0x1FFFF gives 65535, then 0x20000 gives 0 and is
  // skipped, so 0x20001 gives 1.
  do {
    number = static_cast<uint16_t>(next.fetch_add(1));
  } while (number == 0);
  return number;
}
}  // namespace

RtspConnection::RtspConnection(std::shared_ptr<Rtsp> owner,
                               std::shared_ptr<TaskScheduler> task_scheduler, int sockfd, Mode mode)
    : TcpConnection(task_scheduler, sockfd),
      owner_(owner),
      scheduler_(task_scheduler),
      mode_(mode),
      session_number_(NextSessionNumber()) {
  // Both callbacks live in this object and are called with it held.
  SetReadCallback(
      [this](TcpConnection::Ptr, BufferReader& buffer) { return HandleRtspInput(buffer); });
  SetCloseCallback([this](TcpConnection::Ptr) { HandleConnectionClose(); });
  // Without an owner, no credential set is built and the hooks stay as they are.
  if (!owner) return;
  // Credentials are copied once, here: a later change on the owner reaches only connections opened
  // afterwards.
  Rtsp::Credentials private_set = owner->GetPrivateCredentials();
  if (private_set.configured) {
    private_auth_ = std::make_unique<DigestAuthentication>(private_set.realm, private_set.username,
                                                           private_set.password);
    private_auth_passed_ = false;
  }
  Rtsp::Credentials public_set = owner->GetPublicCredentials();
  if (public_set.configured) {
    public_auth_ = std::make_unique<DigestAuthentication>(public_set.realm, public_set.username,
                                                          public_set.password);
    public_auth_passed_ = false;
  }
  // The hooks are also a copy taken at construction, so a later SetHooks does not reach this
  // connection.
  hooks_ = owner->GetHooks();
}

RtspConnection::~RtspConnection() {
  // The RTCP channels leave the scheduler before being released. The RTP side is torn down last,
  // so nothing more is sent for this client.
  auto scheduler = scheduler_.lock();
  for (ChannelPtr& channel : rtcp_channels_) {
    if (channel && scheduler) scheduler->RemoveChannel(channel);
    channel.reset();
  }
  if (rtp_connection_) rtp_connection_->Teardown();
}

void RtspConnection::WatchIdle(uint32_t request_ms, uint32_t session_ms) {
  auto scheduler = scheduler_.lock();
  // Only server connections with both limits set and a live scheduler are watched; otherwise no
  // timer is added.
  if (!scheduler || mode_ != kServerMode || request_ms == 0 || session_ms == 0) return;
  request_limit_ms_ = request_ms;
  session_limit_ms_ = session_ms;
  idle_since_ms_ = SteadyNowMs();
  // A tenth of the shorter limit, at most a second: a close comes at most
  // that late.
  const uint32_t period = std::max<uint32_t>(10, std::min<uint32_t>(1000, std::min(request_ms, session_ms) / 10));
  std::weak_ptr<TcpConnection> weak = weak_from_this();
  // The timer holds only a weak pointer, so it does not keep the connection alive. Its result is
  // false once the connection is gone, otherwise CheckIdle's.
  scheduler->AddTimer(
      [weak] {
        auto self = std::static_pointer_cast<RtspConnection>(weak.lock());
        return self && self->CheckIdle();
      },
      period);
}

bool RtspConnection::CheckIdle() {
  if (IsClosed()) return false;
  const int64_t now = SteadyNowMs();
  // A playing client never idles: its clock is reset on every tick.
  if (rtp_state_ == kRtpPlaying) {
    idle_since_ms_ = now;
    return true;
  }
  // Before any request has been served the shorter request limit applies; after that, the session
  // limit.
  const uint32_t limit = completed_request_ ? session_limit_ms_ : request_limit_ms_;
  // For example, with a 5000 ms limit, idle since 1000 and now 5500, 4500 ms have passed and the
  // connection stays.
  if (now - idle_since_ms_ < limit) return true;
  // Any client stays idle at will, one connection after the other.
  RTSP_LOG_DEBUG_THROTTLED("closing an idle connection (%s in %u ms)", completed_request_ ? "no session" : "no request",
                           limit);
  Disconnect();
  return false;
}

void RtspConnection::UpdateStanding() {
  Standing standing = Standing::kUntrusted;
  const bool set_up =
      rtp_connection_ && (rtp_connection_->IsSetup(0) || rtp_connection_->IsSetup(1));
  // Talking, playing or having a set-up channel counts most; a session from DESCRIBE alone counts
  // less; otherwise the connection is untrusted.
  if (talked_ || rtp_state_ == kRtpPlaying || set_up) {
    standing = Standing::kKept;
  } else if (session_id_ != 0) {
    standing = Standing::kAuthorized;  // a DESCRIBE passed the credentials
  }
  // The idle clock restarts only when the standing rises in the enum's order, not when it stays or
  // falls.
  if (standing > GetStanding()) idle_since_ms_ = SteadyNowMs();
  SetStanding(standing);
}

void RtspConnection::SendText(const char* text, int length) {
  // Builders return 0 when the text does not fit, and such answers are not sent.
  if (length > 0) Send(text, static_cast<uint32_t>(length));
}

bool RtspConnection::HandleRtspInput(BufferReader& buffer) {
  // Returns false on empty input, and in pusher mode when the server refused a request.
  if (buffer.ReadableBytes() == 0) return false;
  if (mode_ == kServerMode) {
    HandleRequest(buffer);
  } else if (mode_ == kPusherMode) {
    if (!HandleResponse(buffer)) return false;
  }
  // Unparsed input that has grown to kMaxUnparsedBytes is dropped whole rather than kept growing.
  if (buffer.ReadableBytes() >= kMaxUnparsedBytes) buffer.RetrieveAll();
  return true;
}

// Every complete request in the buffer is served in turn; what is left waits
// for the next read.
void RtspConnection::HandleRequest(BufferReader& buffer) {
  // The whole buffer is scanned before parsing, whatever the parse result. Session id 0 asks every
  // stream for a key frame.
  if (memmem(buffer.Peek(), buffer.ReadableBytes(), kForceIFrame, sizeof(kForceIFrame) - 1) !=
      nullptr) {
    // Only the monitor in the talk may ask for key frames.
    uint32_t talking = hooks_.talking_monitor ? hooks_.talking_monitor() : 0;
    // The connection's peer address must equal the talking monitor's address, and that address
    // must be non-zero.
    if (talking != 0 && talking == GetPeerAddress() && hooks_.request_key_frame) {
      hooks_.request_key_frame(0);
    }
  }
  // Stops once the connection closes mid-loop, for example after an idle or teardown path
  // disconnected it.
  while (buffer.ReadableBytes() > 0 && !IsClosed()) {
    const uint32_t before = buffer.ReadableBytes();
    if (!parser_.ParseRequest(buffer)) {
      char answer[kSmallAnswer];
      SendText(answer, BuildBadRequestAnswer(answer, sizeof(answer), parser_.GetCSeq()));
      parser_.Reset();
      // When the parser consumed nothing, the same bytes would fail again, so the loop waits for
      // more input instead of spinning.
      if (buffer.ReadableBytes() == before) break;
      continue;
    }
    const RtspMethod method = parser_.GetMethod();
    if (method == RTCP) {
      // An interleaved frame not yet complete stays in the buffer until the next read.
      if (!DiscardInterleavedFrame(buffer)) break;
      parser_.Reset();
      continue;
    }
    if (method == TALKBACK) {
      if (!HandleTalkbackFrames(buffer)) break;
      parser_.Reset();
      continue;
    }
    // GotRequest is false on a partial request. If the parser took some bytes, the loop tries
    // again; if it took none, the loop breaks below.
    if (parser_.GotRequest()) {
      ServeRequest();
      parser_.Reset();
      continue;
    }
    if (buffer.ReadableBytes() == before) break;
  }
}

// Only what a request changes in the client's stream counts as progress:
// an answer alone (OPTIONS, a refusal) neither protects the client at the
// server's cap nor keeps it open.
void RtspConnection::ServeRequest() {
  // Marks that the session idle limit applies from now on, whatever the method, even an unknown
  // one.
  completed_request_ = true;
  switch (parser_.GetMethod()) {
    case OPTIONS:
      HandleCmdOptions();
      break;
    case DESCRIBE:
      HandleCmdDescribe();
      break;
    case SETUP:
      HandleCmdSetup();
      break;
    case PLAY:
      HandleCmdPlay();
      break;
    case TEARDOWN:
      HandleCmdTeardown();
      break;
    case GET_PARAMETER:
    case SET_PARAMETER:
      HandleCmdParameter();
      break;
    default:
      break;
  }
  // Standing is recomputed after every served request, since SETUP, PLAY and TEARDOWN each change
  // its inputs.
  UpdateStanding();
}

void RtspConnection::HandleCmdOptions() {
  char answer[kSmallAnswer];
  SendText(answer, BuildOptionsAnswer(answer, sizeof(answer), parser_.GetCSeq()));
}

void RtspConnection::HandleCmdDescribe() {
  // On failure CheckAuthorization has already sent the 401, so nothing more is answered here.
  if (!CheckAuthorization()) return;
  const uint32_t cseq = parser_.GetCSeq();
  char answer[kLargeAnswer];
  auto owner = owner_.lock();
  std::shared_ptr<MediaSession> session =
      owner ? owner->FindSessionBySuffix(parser_.GetRtspUrlSuffix()) : nullptr;
  if (!session) {
    SendText(answer, BuildNotFoundAnswer(answer, sizeof(answer), cseq));
    return;
  }
  // A client that moves to another stream on the same connection leaves the
  // old one first, or it would receive both on the same channels.
  if (session_id_ != 0 && session_id_ != session->GetMediaSessionId()) LeaveSession();
  // The RTP side is kept across DESCRIBEs until LeaveSession drops it.
  if (!rtp_connection_) {
    rtp_connection_ = std::make_shared<RtpConnection>(weak_from_this());
  }
  // Only a refusal from a session that has ended stops here. Other refusals still go on to the SDP
  // answer.
  if (!session->AddClient(GetSocket(), rtp_connection_) && session->IsEnded()) {
    // Removed while this request was on its way: it takes no client any more.
    LeaveSession();
    SendText(answer, BuildNotFoundAnswer(answer, sizeof(answer), cseq));
    return;
  }
  session_id_ = session->GetMediaSessionId();
  // Clock rate and payload type are copied per track now, so SETUP and PLAY find the RTP headers
  // ready.
  for (uint32_t channel = 0; channel < MediaSession::kMaxChannels; ++channel) {
    MediaSource* source = session->GetSource(channel);
    if (source == nullptr) continue;
    rtp_connection_->SetClockRate(channel, source->GetClockRate());
    rtp_connection_->SetPayloadType(channel, source->GetPayloadType());
  }
  // owner is non-null here: the session was found through it.
  std::string sdp = session->GetSdp(owner->GetSessionName());
  if (sdp.empty()) {
    SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), cseq));
    return;
  }
  std::string base = parser_.GetRtspUrl();
  if (base.back() != '/') base += '/';
  SendText(answer,
           BuildDescribeAnswerWithBase(answer, sizeof(answer), cseq, base.c_str(), sdp.c_str()));
}

void RtspConnection::HandleCmdSetup() {
  if (!CheckAuthorization()) return;
  const uint32_t cseq = parser_.GetCSeq();
  const uint32_t channel = parser_.GetChannel();
  char answer[kLargeAnswer];
  auto owner = owner_.lock();
  // Needs the session and RTP side that DESCRIBE set up; a SETUP without them gets a server error.
  std::shared_ptr<MediaSession> session = owner ? owner->FindSessionById(session_id_) : nullptr;
  if (!session || !rtp_connection_) {
    SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), cseq));
    return;
  }
  const uint32_t transport = parser_.GetTransportMode();
  // A multicast session accepts only multicast transport; TCP or UDP SETUPs are refused as
  // unsupported.
  if (session->IsMulticast()) {
    if (transport != RTP_OVER_MULTICAST) {
      SendText(answer, BuildUnsupportedTransportAnswer(answer, sizeof(answer), cseq));
      return;
    }
    std::string group = session->GetMulticastIp();
    uint16_t port = session->GetMulticastPort(channel);
    if (!rtp_connection_->SetupRtpOverMulticast(channel, group, port)) {
      SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), cseq));
      return;
    }
    SendText(answer, BuildSetupMulticastAnswer(answer, sizeof(answer), cseq, group.c_str(),
                                               parser_.GetIp().c_str(), port, session_number_));
    return;
  }
  if (transport == RTP_OVER_TCP) {
    // The interleaved ids are the client's own, echoed back in the answer.
    if (!rtp_connection_->SetupRtpOverTcp(channel, parser_.GetRtpChannel(),
                                          parser_.GetRtcpChannel())) {
      SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), cseq));
      return;
    }
    SendText(answer, BuildSetupTcpAnswer(answer, sizeof(answer), cseq, parser_.GetRtpChannel(),
                                         parser_.GetRtcpChannel(), session_number_));
    return;
  }
  if (transport == RTP_OVER_UDP) {
    RemoveRtcpChannel(channel);  // a repeated SETUP rebinds the ports
    if (!rtp_connection_->SetupRtpOverUdp(channel, parser_.GetRtpPort(), parser_.GetRtcpPort())) {
      SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), cseq));
      return;
    }
    int rtcp_fd = rtp_connection_->GetRtcpSocket(channel);
    auto scheduler = scheduler_.lock();
    // The RTCP socket is registered with the scheduler only when UDP setup produced one and the
    // scheduler still exists.
    if (rtcp_fd >= 0 && scheduler) {
      // Client reports are read and not evaluated, so the socket never fills.
      auto rtcp = std::make_shared<Channel>(rtcp_fd);
      rtcp->SetReadCallback([rtcp_fd] {
        char discard[kMaxRtcpRead];
        // MSG_DONTWAIT makes the drain stop as soon as the socket is empty, instead of blocking
        // the scheduler thread.
        while (recv(rtcp_fd, discard, sizeof(discard), MSG_DONTWAIT) > 0) {
        }
      });
      rtcp->EnableReading();
      scheduler->UpdateChannel(rtcp);
      rtcp_channels_[channel] = rtcp;
    }
    // The answer pairs the client's ports with the local ports just bound for this channel.
    SendText(answer,
             BuildSetupUdpAnswer(answer, sizeof(answer), cseq, parser_.GetRtpPort(),
                                 parser_.GetRtcpPort(), rtp_connection_->GetRtpPort(channel),
                                 rtp_connection_->GetRtcpPort(channel), session_number_));
    return;
  }
  SendText(answer, BuildUnsupportedTransportAnswer(answer, sizeof(answer), cseq));
}

void RtspConnection::HandleCmdPlay() {
  if (!CheckAuthorization()) return;
  char answer[kSmallAnswer];
  if (!rtp_connection_) {
    SendText(answer, BuildServerErrorAnswer(answer, sizeof(answer), parser_.GetCSeq()));
    return;
  }
  // The state is set before Play, so CheckIdle treats the client as active from now on.
  rtp_state_ = kRtpPlaying;
  rtp_connection_->Play();
  SendText(answer, BuildPlayAnswer(answer, sizeof(answer), parser_.GetCSeq(), session_number_));
  // The new client should not wait a whole GOP for its first picture.
  if (hooks_.request_key_frame) hooks_.request_key_frame(session_id_);
}

void RtspConnection::HandleCmdParameter() {
  char answer[kSmallAnswer];
  SendText(answer,
           BuildParameterAnswer(answer, sizeof(answer), parser_.GetCSeq(), session_number_));
}

// The client's media has ended when the answer goes out; the connection
// stays open until the client closes it, and may describe a stream again.
void RtspConnection::HandleCmdTeardown() {
  LeaveSession();
  char answer[kSmallAnswer];
  SendText(answer, BuildTeardownAnswer(answer, sizeof(answer), parser_.GetCSeq(), session_number_));
}

void RtspConnection::LeaveSession() {
  // The session is searched only when one was described; StopMedia ends the RTP and RTCP traffic
  // either way.
  StopMedia(session_id_ != 0);
  // Dropping the RTP side means the next DESCRIBE builds a fresh one with no channels set up.
  rtp_connection_.reset();
  session_id_ = 0;
  rtp_state_ = kRtpNone;
}

// Takes this client out of its session's fan-out (when it is in one) and
// ends its RTP and RTCP traffic.
void RtspConnection::StopMedia(bool in_session) {
  if (in_session) {
    auto owner = owner_.lock();
    std::shared_ptr<MediaSession> session = owner ? owner->FindSessionById(session_id_) : nullptr;
    // Removal is by this connection's socket, the key AddClient was given.
    if (session) session->RemoveClient(GetSocket());
  }
  for (uint32_t channel = 0; channel < RtpConnection::kMaxChannels; ++channel) {
    RemoveRtcpChannel(channel);
  }
  // Teardown comes after leaving the fan-out, so the session stops handing this client packets
  // before its sending ends.
  if (rtp_connection_) rtp_connection_->Teardown();
}

void RtspConnection::RemoveRtcpChannel(uint32_t channel) {
  // An out-of-range channel or one with no RTCP channel is left as it is.
  if (channel >= RtpConnection::kMaxChannels || !rtcp_channels_[channel]) return;
  if (auto scheduler = scheduler_.lock()) scheduler->RemoveChannel(rtcp_channels_[channel]);
  rtcp_channels_[channel].reset();
}

// Each credential set is asked for at most once per connection: once passed
// it stays passed.
bool RtspConnection::CheckAuthorization() {
  if (!private_auth_) return true;
  auto owner = owner_.lock();
  // A request is public when its URL suffix contains one of the owner's public suffixes; without
  // an owner every request uses the private set.
  const bool is_public = owner && owner->IsPublicSuffix(parser_.GetRtspUrlSuffix());
  DigestAuthentication* auth = is_public ? public_auth_.get() : private_auth_.get();
  bool& passed = is_public ? public_auth_passed_ : private_auth_passed_;
  // A public request passes when no public set is configured. Either set passes once it has been
  // passed on this connection.
  if (auth == nullptr || passed) return true;

  const std::string response = parser_.GetAuthResponse();
  if (!response.empty()) {
    std::string uri = parser_.GetRtspUrl();
    // Public requests check the digest against the client's own uri when it sent one; private ones
    // always use the request URL.
    if (is_public && !parser_.GetAuthUri().empty()) uri = parser_.GetAuthUri();
    // Checked against the nonce of this connection's last challenge; it is cleared after a pass.
    if (auth->CheckResponse(nonce_, parser_.GetMethodName(), uri, response)) {
      passed = true;
      nonce_.clear();
      return true;
    }
  }
  // Each missing or wrong response gets a fresh nonce, so an earlier nonce no longer verifies.
  nonce_ = auth->MakeNonce();
  char answer[kLargeAnswer];
  SendText(answer, BuildUnauthorizedAnswer(answer, sizeof(answer), parser_.GetCSeq(),
                                           auth->GetRealm().c_str(), nonce_.c_str()));
  return false;
}

bool RtspConnection::FromTalkingMonitor(const uint8_t* frame_address) {
  uint32_t talking = hooks_.talking_monitor ? hooks_.talking_monitor() : 0;
  // The frame is taken only when the connection's peer is the talking monitor. The address written
  // in the frame must also match it.
  if (talking == 0 || talking != GetPeerAddress()) return false;
  uint32_t claimed;
  memcpy(&claimed, frame_address, sizeof(claimed));  // network byte order, as sent
  return claimed == talking;
}

// TalkbackFrame: "#", one byte, L (16-bit big-endian, the frame length less
// 4), the sender's IPv4 address, the kind, 7 bytes, then L - 12 payload bytes.
bool RtspConnection::HandleTalkbackFrames(BufferReader& buffer) {
  // Frames are taken back to back while the next byte is '#'; any other byte is left for the
  // request parser.
  while (buffer.ReadableBytes() > 0 && buffer.Peek()[0] == '#') {
    if (buffer.ReadableBytes() < kTalkbackMinBytes) return false;
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(buffer.Peek());
    // For example, bytes 2-3 of 0x02 0x8C give L = 652, a total of 656 bytes, and 640 payload
    // bytes, the size of one PCM frame.
    const uint32_t length = (static_cast<uint32_t>(frame[2]) << 8) | frame[3];
    const uint32_t total = length + 4;
    if (total < kTalkbackHeaderBytes) {
      RTSP_LOG_WARNING_THROTTLED("talk-back frame of %u bytes is shorter than its header, dropped", total);
      // A frame too short for its header is skipped whole. L = 4, for example, drops 8 bytes.
      buffer.Retrieve(total);
      continue;
    }
    // An incomplete frame waits for more input, and the caller breaks out of its loop.
    if (buffer.ReadableBytes() < total) return false;
    if (FromTalkingMonitor(frame + 4)) {
      // The talking monitor keeps its place at the cap, and stays open while
      // it talks.
      talked_ = true;
      idle_since_ms_ = SteadyNowMs();
      UpdateStanding();
      const uint8_t kind = frame[8];
      const uint8_t* payload = frame + kTalkbackHeaderBytes;
      const uint32_t size = total - kTalkbackHeaderBytes;
      // PCM must be exactly one frame's size; AAC may be any non-empty size. Other kinds or sizes
      // are dropped, though still consumed below.
      if (hooks_.talkback && ((kind == kTalkbackPcm && size == kTalkbackPcmBytes) ||
                              (kind == kTalkbackAac && size > 0))) {
        hooks_.talkback(kind, payload, size);
      }
    }
    // Frames that are not from the talking monitor are consumed too, so they never reach the
    // request parser.
    buffer.Retrieve(total);
  }
  return true;
}

// "$", channel, 16-bit length: client RTCP, not evaluated.
bool RtspConnection::DiscardInterleavedFrame(BufferReader& buffer) {
  // The 4-byte prefix must be there before the length is known. For example, 0x24 0x01 0x00 0x34
  // gives 52 + 4 = 56 bytes.
  if (buffer.ReadableBytes() < 4) return false;
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(buffer.Peek());
  const uint32_t total = ((static_cast<uint32_t>(frame[2]) << 8) | frame[3]) + 4;
  if (buffer.ReadableBytes() < total) return false;
  buffer.Retrieve(total);
  return true;
}

void RtspConnection::HandleConnectionClose() {
  // A pusher counts as in its session even when session_id_ is 0, so it always tries to leave the
  // session it recorded into.
  StopMedia(session_id_ != 0 || mode_ == kPusherMode);
}

// ---- pusher side ----

void RtspConnection::SendOptionsRequest() {
  // The pusher creates its RTP side up front. The URL is read from the owner again on each
  // OPTIONS.
  if (!rtp_connection_) rtp_connection_ = std::make_shared<RtpConnection>(weak_from_this());
  if (auto owner = owner_.lock()) client_state_.SetUrl(owner->GetUrl());
  char request[kSmallAnswer];
  SendText(request, client_state_.BuildOptionsRequest(request, sizeof(request)));
}

bool RtspConnection::HandleResponse(BufferReader& buffer) {
  while (buffer.ReadableBytes() > 0) {
    // The server's interleaved frames are skipped. An incomplete one waits without ending the
    // connection.
    if (buffer.Peek()[0] == '$') {
      if (!DiscardInterleavedFrame(buffer)) return true;
      continue;
    }
    bool complete = false;
    if (!client_state_.ParseResponse(buffer, &complete)) return false;
    if (!complete) return true;
    // Each complete 200 answer moves the push one step: OPTIONS leads to ANNOUNCE, each later
    // answer to the next SETUP or RECORD, and RECORD's answer to sending.
    switch (client_state_.GetLastRequest()) {
      case RtspClientState::kOptions:
        // Returning false makes HandleRtspInput report failure for this input.
        if (!SendAnnounceRequest()) return false;
        break;
      case RtspClientState::kDescribe:
      case RtspClientState::kAnnounce:
      case RtspClientState::kSetup:
        if (!SendSetupOrRecord()) return false;
        break;
      case RtspClientState::kRecord:
        StartRecording();
        break;
    }
  }
  return true;
}

bool RtspConnection::SendAnnounceRequest() {
  auto owner = owner_.lock();
  std::shared_ptr<MediaSession> session = owner ? owner->FindSessionById(session_id_) : nullptr;
  if (!session) {
    RTSP_LOG_ERROR("no session to announce");
    return false;
  }
  std::string sdp = session->GetSdp(owner->GetSessionName());
  if (sdp.empty()) {
    RTSP_LOG_ERROR("the session has no SDP");
    return false;
  }
  char request[kLargeAnswer];
  int length = client_state_.BuildAnnounceRequest(request, sizeof(request), sdp);
  // 0 when the SDP does not fit the request buffer; the push stops.
  if (length <= 0) return false;
  SendText(request, length);
  return true;
}

bool RtspConnection::SendSetupOrRecord() {
  auto owner = owner_.lock();
  std::shared_ptr<MediaSession> session = owner ? owner->FindSessionById(session_id_) : nullptr;
  if (!session || !rtp_connection_) return false;
  char request[kSmallAnswer];
  for (uint32_t channel = 0; channel < MediaSession::kMaxChannels; ++channel) {
    MediaSource* source = session->GetSource(channel);
    // One SETUP per answer, for the first track with a source that is not yet set up. With video
    // and audio, ANNOUNCE's answer sets up track 0, that answer sets up track 1, and the next one
    // triggers RECORD.
    if (source == nullptr || rtp_connection_->IsSetup(channel)) continue;
    rtp_connection_->SetClockRate(channel, source->GetClockRate());
    rtp_connection_->SetPayloadType(channel, source->GetPayloadType());
    const uint16_t first = static_cast<uint16_t>(channel * 2);
    // The local channel is set up before the server answers, with the same 0-1 or 2-3 ids the
    // request names.
    rtp_connection_->SetupRtpOverTcp(channel, first, static_cast<uint16_t>(first + 1));
    SendText(request, client_state_.BuildSetupTcpRequest(request, sizeof(request),
                                                         static_cast<int>(channel)));
    return true;
  }
  SendText(request, client_state_.BuildRecordRequest(request, sizeof(request)));
  return true;
}

// The session's packets reach the remote server through this connection
// from now on.
void RtspConnection::StartRecording() {
  if (!rtp_connection_) return;
  rtp_state_ = kRtpRecording;
  // Record comes before AddClient, so the channels are recording before the session fans packets
  // out to them.
  rtp_connection_->Record();
  auto owner = owner_.lock();
  std::shared_ptr<MediaSession> session = owner ? owner->FindSessionById(session_id_) : nullptr;
  if (session) session->AddClient(GetSocket(), rtp_connection_);
}

}  // namespace rtsp
