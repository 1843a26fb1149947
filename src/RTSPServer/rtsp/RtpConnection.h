// The RTP side of one RTSP client: up to two media channels (0 video,
// 1 audio), each over TCP interleaving, UDP or multicast. Packets arrive from
// the media push threads and are sent on the RTSP connection's scheduler.
// Each client writes its own RTP header in front of the shared payload, so
// the packet bytes themselves are never changed. Held by shared pointer.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/BufferWriter.h"
#include "rtsp/RtpPacket.h"
#include "rtsp/TcpConnection.h"

namespace rtsp {

enum TransportMode : uint32_t {
  RTP_OVER_TCP = 1,
  RTP_OVER_UDP = 2,
  RTP_OVER_MULTICAST = 3,
};

class RtpConnection : public std::enable_shared_from_this<RtpConnection> {
 public:
  static constexpr uint32_t kMaxChannels = 2;
  static constexpr int kUdpSendBufferBytes = 51200;
  static constexpr int kPortAttempts = 10;

  explicit RtpConnection(std::weak_ptr<TcpConnection> rtsp_connection);
  virtual ~RtpConnection();
  RtpConnection(const RtpConnection&) = delete;
  RtpConnection& operator=(const RtpConnection&) = delete;

  // Set by the RTSP connection from the track's media source.
  void SetClockRate(uint32_t channel, uint32_t clock_rate);
  void SetPayloadType(uint32_t channel, uint32_t payload_type);

  bool SetupRtpOverTcp(uint32_t channel, uint16_t rtp_channel, uint16_t rtcp_channel);
  // Binds a fresh pair of even/odd local ports (never a reserved one).
  bool SetupRtpOverUdp(uint32_t channel, uint16_t peer_rtp_port, uint16_t peer_rtcp_port);
  bool SetupRtpOverMulticast(uint32_t channel, const std::string& ip, uint16_t port);

  void Play();
  void Record();
  // Ends the connection for good: nothing is sent afterwards.
  void Teardown();
  // Any thread: closes the RTSP connection this client came on.
  void CloseRtspConnection();

  std::string GetRtpInfo(const std::string& rtsp_url);
  std::string GetMulticastIp(uint32_t channel) const;
  // Id of the RTSP connection's scheduler, -1 when that connection is gone.
  int GetId() const;

  // Any thread. 0 when queued, -1 when closed, gone or the ring is full.
  int SendRtpPacket(uint32_t channel, const RtpPacket& packet);
  // On the RTSP connection's scheduler thread only: the packets of one unit
  // (one frame of a track), sent at once.
  void SendRtpPacketsOnLoop(uint32_t channel, const std::vector<RtpPacket>& packets);
  // The RTSP connection's scheduler; empty when that connection is gone.
  std::shared_ptr<TaskScheduler> GetTaskScheduler() const;

  TransportMode GetTransportMode() const { return transport_mode_; }
  bool IsMulticast() const { return is_multicast_; }
  bool IsClosed() const { return is_closed_.load(); }
  bool IsSetup(uint32_t channel) const;
  bool IsPlaying(uint32_t channel) const;
  uint16_t GetRtpPort(uint32_t channel) const;
  uint16_t GetRtcpPort(uint32_t channel) const;
  int GetRtpSocket(uint32_t channel) const;
  int GetRtcpSocket(uint32_t channel) const;
  std::string GetPeerIp() const { return peer_ip_; }

 private:
  struct MediaChannel {
    uint8_t header[kRtpHeaderSize] = {};
    uint16_t rtp_channel = 0;  // interleaved ids
    uint16_t rtcp_channel = 0;
    uint16_t peer_rtp_port = 0;
    uint16_t peer_rtcp_port = 0;
    uint16_t packet_seq = 0;
    uint32_t clock_rate = 0;
    uint8_t payload_type = 0;
    uint32_t ssrc = 0;
    bool is_setup = false;
    bool is_play = false;
    bool is_record = false;
    // Local sockets (UDP and multicast; -1 over TCP, whose socket is not ours).
    uint16_t local_rtp_port = 0;
    uint16_t local_rtcp_port = 0;
    int rtp_socket = -1;
    int rtcp_socket = -1;
    bool owns_sockets = false;
    struct sockaddr_in peer_rtp_address = {};
    struct sockaddr_in peer_rtcp_address = {};
    // The frame being gathered for TCP, sent whole once its last packet came.
    std::vector<BufferWriter::Packet> pending;
    bool frame_broken = false;
  };

  void CloseChannelSockets(MediaChannel& media);
  bool BindPortPair(MediaChannel& media, bool with_rtcp);
  void SendOnLoop(uint32_t channel, const RtpPacket& packet);
  // Whether the packet goes out: the channel plays, and video has reached
  // its first key unit. Notes the frame type.
  bool Admit(MediaChannel& media, const RtpPacket& packet);
  void SendUnitOverUdp(MediaChannel& media, const std::vector<RtpPacket>& packets);
  void WriteHeader(MediaChannel& media, const RtpPacket& packet, uint8_t* out);
  void SendOverTcp(MediaChannel& media, const RtpPacket& packet);
  void SendOverUdp(MediaChannel& media, const RtpPacket& packet);

  std::weak_ptr<TcpConnection> rtsp_connection_;
  std::string peer_ip_;
  struct sockaddr_in peer_address_ = {};
  bool has_peer_address_ = false;
  TransportMode transport_mode_ = RTP_OVER_TCP;
  bool is_multicast_ = false;
  std::atomic<bool> is_closed_{false};
  bool has_key_frame_ = false;
  uint8_t frame_type_ = 0;
  MediaChannel channels_[kMaxChannels];
};

}  // namespace rtsp
