// One named stream of the RTSP server: up to two tracks (channel 0 video,
// channel 1 audio), the clients that watch it and its SDP. Every RTP packet
// that a track makes of a pushed frame is fanned out here to the clients.
// Held by shared pointer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtsp/MediaSource.h"
#include "rtsp/RtpConnection.h"

namespace rtsp {

class MediaSession {
 public:
  static constexpr uint32_t kMaxChannels = 2;
  static constexpr int kClientSendBufferBytes = 131072;
  static constexpr size_t kMaxSdp = 2048;

  // Called with (session id, client count) whenever a client comes or goes.
  using NotifyCallback = std::function<void(uint32_t session_id, uint32_t clients)>;
  // True when the client with this IPv4 address (dotted text) may receive
  // the session's media.
  using ClientFilter = std::function<bool(const std::string& client_ip)>;

  static std::shared_ptr<MediaSession> CreateSession(std::string url_suffix);
  explicit MediaSession(std::string url_suffix);
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  // Takes ownership of the source (a source already in the slot is deleted).
  bool AddSource(uint32_t channel, MediaSource* source);
  bool RemoveSource(uint32_t channel);
  // Valid while the slot is not changed; null when empty.
  MediaSource* GetSource(uint32_t channel);

  void SetNotifyCallback(NotifyCallback callback);
  void SetClientFilter(ClientFilter filter);

  // False when the socket is a client already, or the session has ended.
  bool AddClient(int sockfd, std::shared_ptr<RtpConnection> rtp_connection);
  void RemoveClient(int sockfd);
  // The session leaves the server: its clients would wait for media that
  // never comes, so each one's connection is closed (a player sees the end
  // and may connect to whatever replaced the stream), the count drops to 0
  // and is reported, and no client is taken any more. Any thread; once.
  void End();
  bool IsEnded() const { return ended_.load(); }
  uint32_t GetNumClient() const { return client_count_.load(); }
  bool HasNewClient() const { return has_new_client_.load(); }

  // Cached, and built again only when the video track's parameter sets
  // changed; empty when the session has no track.
  std::string GetSdp(const std::string& session_name);
  // The SDP origin line, "o=- 9<seconds> <version> IN IP4 <address>\r\n".
  // The seconds are printed as a 64-bit number, so the line is the same on
  // the 32-bit board as here, past 2038 too.
  static std::string OriginLine(int64_t seconds, uint32_t version, const std::string& address);

  // Packetises the frame on that channel's track; false when the slot is empty.
  bool HandleFrame(uint32_t channel, RtspFrame frame);
  // While nobody watches: the track keeps a parameter set for the SDP, and
  // nothing else is done with the frame. True when it was one.
  bool KeepParameterSet(uint32_t channel, const RtspFrame& frame);

  bool StartMulticast();
  bool IsMulticast() const { return is_multicast_.load(); }
  std::string GetMulticastIp();
  uint16_t GetMulticastPort(uint32_t channel);

  uint32_t GetMediaSessionId() const { return session_id_; }
  std::string GetRtspUrlSuffix() const { return suffix_; }

 private:
  struct Client {
    std::weak_ptr<RtpConnection> connection;
    std::string ip;
  };
  struct Target {
    std::shared_ptr<RtpConnection> connection;
    std::shared_ptr<TaskScheduler> scheduler;
    std::string ip;
  };

  // A track's callback for each RTP packet; runs under frame_mutex_.
  bool SendPacket(uint32_t channel, const RtpPacket& packet);
  // The live clients that may receive the session's media, in socket order.
  void CollectTargets();
  void SendUnit(uint32_t channel);

  const uint32_t session_id_;
  const std::string suffix_;

  std::mutex frame_mutex_;  // sources_, units_ and targets_
  std::unique_ptr<MediaSource> sources_[kMaxChannels];
  // The packets of the unit (one NAL unit or audio frame) being packetised.
  std::vector<RtpPacket> units_[kMaxChannels];
  std::vector<Target> targets_;

  std::mutex client_mutex_;  // clients_, the callbacks
  std::map<int, Client> clients_;
  std::atomic<uint32_t> client_count_{0};
  NotifyCallback notify_callback_;
  ClientFilter client_filter_;
  std::atomic<bool> has_new_client_{false};
  std::atomic<bool> ended_{false};  // set under client_mutex_

  // The sum of the tracks' parameter-set versions under frame_mutex_.
  uint32_t DescriptionVersionLocked();

  std::mutex sdp_mutex_;
  std::string sdp_;
  uint32_t sdp_version_ = 0;  // the tracks' description version sdp_ was built from

  std::atomic<bool> is_multicast_{false};
  uint16_t multicast_port_[kMaxChannels] = {0, 0};
  std::string multicast_ip_;
};

}  // namespace rtsp
