// One named stream: tracks, clients, SDP and the fan-out of RTP packets.
#include "rtsp/MediaSession.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/socket.h>

#include "platform/Clock.h"
#include "platform/Random.h"
#include "rtsp/LocalAddress.h"
#include "rtsp/Logger.h"
#include "rtsp/MulticastRegistry.h"

namespace rtsp {

namespace {
// Starts at 1 and is incremented before use: the first session gets 2.
std::atomic<uint32_t> last_session_id{1};
}  // namespace

std::shared_ptr<MediaSession> MediaSession::CreateSession(std::string url_suffix) {
  return std::make_shared<MediaSession>(std::move(url_suffix));
}

MediaSession::MediaSession(std::string url_suffix)
    : session_id_(++last_session_id), suffix_(std::move(url_suffix)) {}

MediaSession::~MediaSession() {
  if (!multicast_ip_.empty()) MulticastRegistry::Instance().ReleaseAddress(multicast_ip_);
}

bool MediaSession::AddSource(uint32_t channel, MediaSource* source) {
  std::unique_ptr<MediaSource> owned(source);
  if (channel >= kMaxChannels || !owned) return false;
  owned->SetSendFrameCallback(
      [this](uint32_t track, RtpPacket packet) { return SendPacket(track, packet); });
  std::lock_guard<std::mutex> lock(frame_mutex_);
  sources_[channel] = std::move(owned);
  return true;
}

bool MediaSession::RemoveSource(uint32_t channel) {
  if (channel >= kMaxChannels) return false;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  sources_[channel].reset();
  return true;
}

MediaSource* MediaSession::GetSource(uint32_t channel) {
  if (channel >= kMaxChannels) return nullptr;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return sources_[channel].get();
}

void MediaSession::SetNotifyCallback(NotifyCallback callback) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  notify_callback_ = std::move(callback);
}

void MediaSession::SetClientFilter(ClientFilter filter) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_filter_ = std::move(filter);
}

bool MediaSession::AddClient(int sockfd, std::shared_ptr<RtpConnection> rtp_connection) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (ended_.load() || clients_.count(sockfd) != 0 || !rtp_connection) return false;
  clients_[sockfd] = Client{rtp_connection, rtp_connection->GetPeerIp()};
  client_count_.store(static_cast<uint32_t>(clients_.size()));
  if (notify_callback_) notify_callback_(session_id_, client_count_.load());

  // Room for a whole key frame in the kernel before the output queue fills.
  int size = kClientSendBufferBytes;
  if (setsockopt(sockfd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    perror("getsockopt: ");
  }
  socklen_t length = sizeof(size);
  if (getsockopt(sockfd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
    perror("getsockopt: ");
  } else {
    // Every client that passes DESCRIBE sets it off, as many as it likes.
    RTSP_PRINT_THROTTLED("GetLen(%d)", size);
  }
  has_new_client_.store(true);
  return true;
}

void MediaSession::RemoveClient(int sockfd) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  auto found = clients_.find(sockfd);
  if (found == clients_.end()) return;
  clients_.erase(found);
  client_count_.store(static_cast<uint32_t>(clients_.size()));
  if (notify_callback_) notify_callback_(session_id_, client_count_.load());
}

void MediaSession::End() {
  std::vector<std::shared_ptr<RtpConnection>> leaving;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    if (ended_.exchange(true)) return;
    for (auto& [sockfd, client] : clients_) {
      if (auto connection = client.connection.lock()) leaving.push_back(std::move(connection));
    }
    const bool had_clients = !clients_.empty();
    clients_.clear();
    client_count_.store(0);
    if (had_clients && notify_callback_) notify_callback_(session_id_, 0);
  }
  // Outside the client lock: closing takes the connections' own locks.
  for (auto& connection : leaving) connection->CloseRtspConnection();
}

std::string MediaSession::OriginLine(int64_t seconds, uint32_t version,
                                     const std::string& address) {
  char head[64];
  snprintf(head, sizeof(head), "o=- 9%" PRId64 " %" PRIu32 " IN IP4 ", seconds, version);
  return head + address + "\r\n";
}

// Session lines in the order SDP requires: v, o, s, c, t, then attributes.
std::string MediaSession::GetSdp(const std::string& session_name) {
  std::lock_guard<std::mutex> sdp_lock(sdp_mutex_);
  std::lock_guard<std::mutex> lock(frame_mutex_);
  const uint32_t version = DescriptionVersionLocked();
  if (!sdp_.empty() && version == sdp_version_) return sdp_;
  bool has_source = false;
  for (const auto& source : sources_) has_source = has_source || source != nullptr;
  if (!has_source) return "";

  const bool multicast = is_multicast_.load();
  char text[kMaxSdp];
  std::string sdp;
  // The session version grows with each change of the parameter sets.
  sdp += "v=0\r\n";
  sdp += OriginLine(static_cast<int64_t>(Plat_Time()), version + 1, GetLocalIPv4());
  snprintf(text, sizeof(text), "s=%s\r\n",
           session_name.empty() ? suffix_.c_str() : session_name.c_str());
  sdp += text;
  if (!multicast) sdp += "c=IN IP4 0.0.0.0\r\n";
  sdp += "t=0 0\r\na=control:*\r\n";
  if (multicast) sdp += "a=type:broadcast\r\na=rtcp-unicast: reflection\r\n";
  for (uint32_t channel = 0; channel < kMaxChannels; ++channel) {
    MediaSource* source = sources_[channel].get();
    if (source == nullptr) continue;
    sdp += source->GetMediaDescription(multicast ? multicast_port_[channel] : 0);
    sdp += "\r\n";
    if (multicast) {
      snprintf(text, sizeof(text), "c=IN IP4 %s/255\r\n", multicast_ip_.c_str());
      sdp += text;
    }
    sdp += source->GetAttribute();
    sdp += "\r\n";
    snprintf(text, sizeof(text), "a=control:track%u\r\n", channel);
    sdp += text;
  }
  if (sdp.size() >= kMaxSdp) sdp.resize(kMaxSdp - 1);
  sdp_ = sdp;
  sdp_version_ = version;
  return sdp_;
}

uint32_t MediaSession::DescriptionVersionLocked() {
  uint32_t version = 0;
  for (const auto& source : sources_) {
    if (source) version += source->GetParameterSetsVersion();
  }
  return version;
}

bool MediaSession::HandleFrame(uint32_t channel, RtspFrame frame) {
  if (channel >= kMaxChannels) return false;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (!sources_[channel]) return false;
  return sources_[channel]->HandleFrame(channel, std::move(frame));
}

bool MediaSession::KeepParameterSet(uint32_t channel, const RtspFrame& frame) {
  if (channel >= kMaxChannels) return false;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return sources_[channel] && sources_[channel]->KeepParameterSet(frame);
}

// A packet is shared by every client: each one writes its own RTP header in
// front of the payload when it sends. The packets of one unit go out together:
// one task per scheduler carries them to all of its clients, instead of a
// task per packet and client.
bool MediaSession::SendPacket(uint32_t channel, const RtpPacket& packet) {
  if (is_multicast_.load()) {
    // One group for everybody: the first client that takes the packet sends it.
    CollectTargets();
    for (Target& target : targets_) {
      if (target.connection->SendRtpPacket(channel, packet) == 0) break;
    }
    targets_.clear();
    return true;
  }
  units_[channel].push_back(packet);
  if (packet.last) SendUnit(channel);
  return true;
}

void MediaSession::CollectTargets() {
  ClientFilter filter;
  targets_.clear();
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      std::shared_ptr<RtpConnection> connection = it->second.connection.lock();
      if (!connection) {
        it = clients_.erase(it);
        continue;
      }
      // A client whose RTSP connection has gone is skipped.
      std::shared_ptr<TaskScheduler> scheduler = connection->GetTaskScheduler();
      if (scheduler)
        targets_.push_back(Target{std::move(connection), std::move(scheduler), it->second.ip});
      ++it;
    }
    client_count_.store(static_cast<uint32_t>(clients_.size()));
    filter = client_filter_;
  }
  if (!filter) return;
  // Asked outside the client lock: the filter may take locks of its own.
  size_t kept = 0;
  for (Target& target : targets_) {
    if (filter(target.ip)) targets_[kept++] = std::move(target);
  }
  targets_.resize(kept);
}

void MediaSession::SendUnit(uint32_t channel) {
  auto packets = std::make_shared<const std::vector<RtpPacket>>(std::move(units_[channel]));
  units_[channel].clear();
  CollectTargets();
  while (!targets_.empty()) {
    // The clients of one scheduler, taken out of the list together.
    std::shared_ptr<TaskScheduler> scheduler = targets_.front().scheduler;
    std::vector<std::shared_ptr<RtpConnection>> group;
    size_t kept = 0;
    for (Target& target : targets_) {
      if (target.scheduler == scheduler) {
        group.push_back(std::move(target.connection));
      } else {
        targets_[kept++] = std::move(target);
      }
    }
    targets_.resize(kept);
    scheduler->QueueTask([channel, packets, group = std::move(group)] {
      for (const auto& connection : group) connection->SendRtpPacketsOnLoop(channel, *packets);
    });
  }
}

bool MediaSession::StartMulticast() {
  if (is_multicast_.load()) return true;
  std::string address = MulticastRegistry::Instance().GetAddress();
  if (address.empty()) return false;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  multicast_ip_ = address;
  for (uint16_t& port : multicast_port_) port = static_cast<uint16_t>(Plat_RandomU32() & 0xFFFE);
  is_multicast_.store(true);
  return true;
}

std::string MediaSession::GetMulticastIp() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return multicast_ip_;
}

uint16_t MediaSession::GetMulticastPort(uint32_t channel) {
  if (channel >= kMaxChannels) return 0;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return multicast_port_[channel];
}

}  // namespace rtsp
