// The RTP side of one RTSP client.
#include "rtsp/RtpConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/Random.h"
#include "rtsp/Logger.h"
#include "rtsp/ReservedPorts.h"
#include "rtsp/SocketUtil.h"
#include "rtsp/SteadyClock.h"

namespace rtsp {

namespace {
// This bounds every random draw, counting those skipped as reserved; kPortAttempts separately
// bounds the draws that actually try to bind.
constexpr int kMaxPortDraws = 1000;
constexpr size_t kMaxRtpInfo = 2047;
// The interleaved length field has 16 bits, so a packet longer than this cannot be framed over
// TCP.
constexpr uint32_t kMaxInterleavedLength = 0xFFFF;

// Network byte order: the high byte comes first.
void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Non-blocking, so a full send buffer returns EAGAIN instead of stalling the scheduler thread; it
// is bound on every interface.
int OpenUdpSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!SocketUtil::Bind(fd, "0.0.0.0", port)) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

RtpConnection::RtpConnection(std::weak_ptr<TcpConnection> rtsp_connection)
    : rtsp_connection_(std::move(rtsp_connection)) {
  for (MediaChannel& media : channels_) {
    media.header[0] = 0x80;  // version 2, no padding, extension or CSRC
    media.packet_seq = static_cast<uint16_t>(Plat_RandomU32());
    PutU32(media.header + 4, Plat_RandomU32());
    media.ssrc = Plat_RandomU32();
    PutU32(media.header + 8, media.ssrc);
  }
  peer_ip_ = "0.0.0.0";
  if (auto connection = rtsp_connection_.lock()) {
    if (SocketUtil::GetPeerAddr(connection->GetSocket(), &peer_address_) == 0 &&
        peer_address_.sin_family == AF_INET) {
      has_peer_address_ = true;
      peer_ip_ = SocketUtil::GetPeerIp(connection->GetSocket());
    }
  }
}

RtpConnection::~RtpConnection() {
  for (MediaChannel& media : channels_) CloseChannelSockets(media);
}

void RtpConnection::SetClockRate(uint32_t channel, uint32_t clock_rate) {
  // A channel out of range is ignored, here and in every per-channel accessor below.
  if (channel < kMaxChannels) channels_[channel].clock_rate = clock_rate;
}

void RtpConnection::SetPayloadType(uint32_t channel, uint32_t payload_type) {
  // Masked to 7 bits because WriteHeader puts it in the same byte as the marker bit.
  if (channel < kMaxChannels) channels_[channel].payload_type = payload_type & 0x7F;
}

// TCP channels borrow the RTSP socket without owning it, so only owned sockets are closed. The
// reset leaves the channel ready for a new setup.
void RtpConnection::CloseChannelSockets(MediaChannel& media) {
  if (media.owns_sockets) {
    if (media.rtp_socket >= 0) close(media.rtp_socket);
    if (media.rtcp_socket >= 0) close(media.rtcp_socket);
  }
  media.rtp_socket = -1;
  media.rtcp_socket = -1;
  media.owns_sockets = false;
  media.local_rtp_port = 0;
  media.local_rtcp_port = 0;
}

// Even RTP port, RTCP on the next odd one; drawn from the CSPRNG, never a
// port of the device's own services.
bool RtpConnection::BindPortPair(MediaChannel& media, bool with_rtcp) {
  // binds counts only draws that reach a bind attempt; draws landing on reserved ports cost a draw
  // but not an attempt.
  int binds = 0;
  for (int draw = 0; draw < kMaxPortDraws && binds < kPortAttempts; ++draw) {
    // Clearing bit 0 makes the RTP port even; for example, a draw of 4661 gives 4660 for RTP and
    // 4661 for RTCP. The largest value, 65534, still leaves 65535 for RTCP without overflow.
    uint16_t rtp_port = static_cast<uint16_t>(Plat_RandomU32() & 0xFFFE);
    uint16_t rtcp_port = static_cast<uint16_t>(rtp_port + 1);
    if (IsReservedPort(rtp_port) || IsReservedPort(rtcp_port)) continue;
    ++binds;
    int rtp_fd = OpenUdpSocket(rtp_port);
    if (rtp_fd < 0) continue;
    int rtcp_fd = -1;
    if (with_rtcp) {
      rtcp_fd = OpenUdpSocket(rtcp_port);
      // The RTP socket is released before the next draw, so a half-bound pair is never kept.
      if (rtcp_fd < 0) {
        close(rtp_fd);
        continue;
      }
    }
    SocketUtil::SetSendBufSize(rtp_fd, kUdpSendBufferBytes);
    media.rtp_socket = rtp_fd;
    media.rtcp_socket = rtcp_fd;
    media.owns_sockets = true;
    media.local_rtp_port = rtp_port;
    // Multicast binds no RTCP socket and reports port 0 for it.
    media.local_rtcp_port = with_rtcp ? rtcp_port : 0;
    return true;
  }
  RTSP_LOG_ERROR("no free RTP port pair after %d attempts", binds);
  return false;
}

bool RtpConnection::SetupRtpOverTcp(uint32_t channel, uint16_t rtp_channel, uint16_t rtcp_channel) {
  if (channel >= kMaxChannels) return false;
  auto connection = rtsp_connection_.lock();
  if (!connection) return false;
  MediaChannel& media = channels_[channel];
  // Over TCP both RTP and RTCP go through the RTSP socket. owns_sockets stays false, so
  // CloseChannelSockets will never close that socket. transport_mode_ is per connection: the last
  // SETUP sets it.
  CloseChannelSockets(media);
  media.rtp_channel = rtp_channel;
  media.rtcp_channel = rtcp_channel;
  media.rtp_socket = connection->GetSocket();
  media.rtcp_socket = connection->GetSocket();
  media.is_setup = true;
  transport_mode_ = RTP_OVER_TCP;
  return true;
}

bool RtpConnection::SetupRtpOverUdp(uint32_t channel, uint16_t peer_rtp_port,
                                    uint16_t peer_rtcp_port) {
  if (channel >= kMaxChannels) return false;
  auto connection = rtsp_connection_.lock();
  if (!connection) return false;
  struct sockaddr_in peer = {};
  // UDP media goes to the RTSP peer's own IPv4 address, at the ports the client named.
  if (SocketUtil::GetPeerAddr(connection->GetSocket(), &peer) != 0 || peer.sin_family != AF_INET) {
    return false;
  }
  MediaChannel& media = channels_[channel];
  CloseChannelSockets(media);  // a repeated SETUP must not leak the old pair
  media.peer_rtp_port = peer_rtp_port;
  media.peer_rtcp_port = peer_rtcp_port;
  // When no pair binds, is_setup stays false and the call fails, although the peer ports are
  // already stored.
  if (!BindPortPair(media, true)) return false;
  media.peer_rtp_address = peer;
  media.peer_rtp_address.sin_port = htons(peer_rtp_port);
  media.peer_rtcp_address = peer;
  media.peer_rtcp_address.sin_port = htons(peer_rtcp_port);
  media.is_setup = true;
  transport_mode_ = RTP_OVER_UDP;
  return true;
}

bool RtpConnection::SetupRtpOverMulticast(uint32_t channel, const std::string& ip, uint16_t port) {
  if (channel >= kMaxChannels) return false;
  struct sockaddr_in group;
  if (!SocketUtil::MakeAddress(ip, port, &group)) {
    RTSP_LOG_ERROR("bad multicast address \"%s\"", ip.c_str());
    return false;
  }
  MediaChannel& media = channels_[channel];
  CloseChannelSockets(media);
  // Sending to a group needs only a local RTP socket; no RTCP socket is bound.
  if (!BindPortPair(media, false)) return false;
  media.peer_rtp_port = port;
  media.peer_rtp_address = group;
  media.is_setup = true;
  transport_mode_ = RTP_OVER_MULTICAST;
  is_multicast_ = true;
  return true;
}

// Channels never set up stay silent even after PLAY.
void RtpConnection::Play() {
  for (MediaChannel& media : channels_) {
    if (media.is_setup) media.is_play = true;
  }
}

void RtpConnection::Record() {
  for (MediaChannel& media : channels_) {
    if (media.is_setup) {
      media.is_play = true;
      media.is_record = true;
    }
  }
}

void RtpConnection::Teardown() {
  // The exchange makes teardown happen once. is_closed_ is never cleared, so from then on
  // SendRtpPacket, SendRtpPacketsOnLoop and Admit refuse everything.
  if (is_closed_.exchange(true)) return;
  for (MediaChannel& media : channels_) {
    media.is_play = false;
    media.is_record = false;
  }
}

// "seq" names the sequence number that the channel's next packet carries.
std::string RtpConnection::GetRtpInfo(const std::string& rtsp_url) {
  std::string info = "RTP-Info: ";
  bool first = true;
  int64_t now_ms = SteadyNowMs();
  for (uint32_t channel = 0; channel < kMaxChannels; ++channel) {
    const MediaChannel& media = channels_[channel];
    if (!media.is_setup) continue;
    // rtptime is steady-clock milliseconds times the channel's clock rate, cut to 32 bits; for
    // example, 2000 ms at 90000 Hz gives 180000000.
    uint32_t rtptime = static_cast<uint32_t>(static_cast<uint64_t>(now_ms) * media.clock_rate / 1000);
    // snprintf truncates an entry whose URL would overflow 640 bytes.
    char entry[640];
    snprintf(entry, sizeof(entry), "%surl=%s/track%u;seq=%u;rtptime=%u", first ? "" : ",",
             rtsp_url.c_str(), channel, media.packet_seq, rtptime);
    info += entry;
    first = false;
  }
  // The whole header is capped at kMaxRtpInfo characters.
  if (info.size() > kMaxRtpInfo) info.resize(kMaxRtpInfo);
  return info;
}

std::string RtpConnection::GetMulticastIp(uint32_t channel) const {
  if (channel >= kMaxChannels) return "0.0.0.0";
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &channels_[channel].peer_rtp_address.sin_addr, text, sizeof(text));
  return text;
}

// The id of the scheduler that runs the RTSP connection; it is -1 when that connection or its
// scheduler is gone.
int RtpConnection::GetId() const {
  auto connection = rtsp_connection_.lock();
  if (!connection) return -1;
  auto scheduler = connection->GetTaskScheduler();
  return scheduler ? scheduler->GetId() : -1;
}

bool RtpConnection::IsSetup(uint32_t channel) const {
  return channel < kMaxChannels && channels_[channel].is_setup;
}

bool RtpConnection::IsPlaying(uint32_t channel) const {
  return channel < kMaxChannels && channels_[channel].is_play;
}

uint16_t RtpConnection::GetRtpPort(uint32_t channel) const {
  return channel < kMaxChannels ? channels_[channel].local_rtp_port : 0;
}

uint16_t RtpConnection::GetRtcpPort(uint32_t channel) const {
  return channel < kMaxChannels ? channels_[channel].local_rtcp_port : 0;
}

int RtpConnection::GetRtpSocket(uint32_t channel) const {
  return channel < kMaxChannels ? channels_[channel].rtp_socket : -1;
}

int RtpConnection::GetRtcpSocket(uint32_t channel) const {
  return channel < kMaxChannels ? channels_[channel].rtcp_socket : -1;
}

int RtpConnection::SendRtpPacket(uint32_t channel, const RtpPacket& packet) {
  if (channel >= kMaxChannels || is_closed_.load()) return -1;
  // The size must at least cover the reserved offset, and size minus kRtpPrefixSize must fit the
  // 16-bit interleaved length.
  if (!packet.data || packet.size < kRtpPayloadOffset ||
      packet.size - kRtpPrefixSize > kMaxInterleavedLength) {
    return -1;
  }
  auto connection = rtsp_connection_.lock();
  if (!connection) return -1;
  auto scheduler = connection->GetTaskScheduler();
  if (!scheduler) return -1;
  // The task holds a shared pointer to this connection, so it stays alive until the queued send
  // has run.
  auto self = shared_from_this();
  // Returns 0 once the task is queued; -1 when the scheduler refuses it, in which case the packet
  // is lost.
  return scheduler->QueueTask([self, channel, packet] { self->SendOnLoop(channel, packet); }) ? 0
                                                                                             : -1;
}

void RtpConnection::SendRtpPacketsOnLoop(uint32_t channel, const std::vector<RtpPacket>& packets) {
  if (channel >= kMaxChannels || is_closed_.load()) return;
  // One bad packet drops the whole unit before anything is sent.
  for (const RtpPacket& packet : packets) {
    if (!packet.data || packet.size < kRtpPayloadOffset ||
        packet.size - kRtpPrefixSize > kMaxInterleavedLength) {
      return;
    }
  }
  // Only owned UDP sockets with more than one packet take the batched path. TCP and single packets
  // go one by one through SendOnLoop.
  if (channels_[channel].owns_sockets && packets.size() > 1) {
    SendUnitOverUdp(channels_[channel], packets);
    return;
  }
  for (const RtpPacket& packet : packets) SendOnLoop(channel, packet);
}

void RtpConnection::CloseRtspConnection() {
  if (auto connection = rtsp_connection_.lock()) connection->Disconnect();
}

std::shared_ptr<TaskScheduler> RtpConnection::GetTaskScheduler() const {
  auto connection = rtsp_connection_.lock();
  return connection ? connection->GetTaskScheduler() : nullptr;
}

// Byte 1 is rebuilt from the marker bit (set on a unit's last packet) and the payload type; for
// example, the last packet with type 96 gives 0x80 | 0x60 = 0xE0. The sequence number is
// post-incremented and wraps from 65535 to 0.
void RtpConnection::WriteHeader(MediaChannel& media, const RtpPacket& packet, uint8_t* out) {
  memcpy(out, media.header, kRtpHeaderSize);
  out[1] = static_cast<uint8_t>((packet.last ? 0x80 : 0x00) | media.payload_type);
  PutU16(out + 2, media.packet_seq++);
  PutU32(out + 4, packet.timestamp);
  PutU32(out + 8, media.ssrc);
}

// Scheduler thread. Media flows once the channel plays; video only from the
// first key unit on (its parameter sets and key picture), which is all a
// client needs to decode what follows. Audio needs no such start.
void RtpConnection::SendOnLoop(uint32_t channel, const RtpPacket& packet) {
  // Callers have already bounds-checked the channel.
  MediaChannel& media = channels_[channel];
  if (!Admit(media, packet)) return;
  if (media.owns_sockets) {
    SendOverUdp(media, packet);
  } else {
    SendOverTcp(media, packet);
  }
}

// The packets of a frame are gathered and queued together, so a slow client
// loses whole frames. A frame with a gap (a packet lost to a full task ring)
// is not sent at all.
void RtpConnection::SendOverTcp(MediaChannel& media, const RtpPacket& packet) {
  auto connection = rtsp_connection_.lock();
  if (!connection) return;
  BufferWriter::Packet out;
  out.head[0] = '$';
  out.head[1] = static_cast<uint8_t>(media.rtp_channel);
  // The interleaved length counts the RTP header and payload, that is, the size minus the
  // transport prefix.
  PutU16(out.head + 2, static_cast<uint16_t>(packet.size - kRtpPrefixSize));
  WriteHeader(media, packet, out.head + kRtpPrefixSize);
  out.head_size = kRtpPayloadOffset;
  out.data = packet.data;
  out.start = kRtpPayloadOffset;
  out.size = packet.size;

  // Index 0 starts a new frame and discards any unfinished one. A later packet whose index differs
  // from the count gathered marks a gap: for example, with indexes 0, 1 and 3, at index 3 only 2
  // are gathered, so the rest of that frame is discarded until its last packet.
  if (packet.index == 0) {
    media.pending.clear();
    media.frame_broken = false;
  } else if (media.frame_broken || media.pending.size() != packet.index) {
    media.pending.clear();
    media.frame_broken = true;
  }
  if (!media.frame_broken) media.pending.push_back(std::move(out));
  if (packet.last) {
    // The whole frame goes to the RTSP connection in one call.
    if (!media.frame_broken && !media.pending.empty()) connection->SendFrame(media.pending);
    media.pending.clear();
    media.frame_broken = false;
  }
}

bool RtpConnection::Admit(MediaChannel& media, const RtpPacket& packet) {
  // frame_type_ records the latest packet's type, even when that packet is then refused.
  frame_type_ = packet.type;
  if (is_closed_.load() || !(media.is_play || media.is_record)) return false;
  // has_key_frame_ is per connection and is never cleared. Once the first packet of a key video
  // unit has passed, every later video packet passes, whatever its type.
  if (packet.type != kFrameAudio && !has_key_frame_) {
    if (packet.type != kFrameVideoKey || packet.index != 0) return false;
    has_key_frame_ = true;
  }
  return true;
}

// The datagrams of one unit in one system call (a key picture with its
// parameter sets is dozens). A full socket buffer drops the rest of the
// unit; any other error ends the client.
void RtpConnection::SendUnitOverUdp(MediaChannel& media, const std::vector<RtpPacket>& packets) {
  const size_t count = packets.size();
  // Headers go into a separate buffer because the packet bytes are shared with the other clients.
  // Each message points at a pair of iovecs: its header and its payload.
  std::vector<uint8_t> headers(count * kRtpHeaderSize);
  std::vector<struct iovec> iov(count * 2);
  std::vector<struct mmsghdr> messages(count);
  size_t admitted = 0;
  for (const RtpPacket& packet : packets) {
    // Refused packets leave no hole: admitted packets are packed from index 0.
    if (!Admit(media, packet)) continue;
    uint8_t* header = &headers[admitted * kRtpHeaderSize];
    WriteHeader(media, packet, header);
    iov[admitted * 2].iov_base = header;
    iov[admitted * 2].iov_len = kRtpHeaderSize;
    iov[admitted * 2 + 1].iov_base = packet.data.get() + kRtpPayloadOffset;
    iov[admitted * 2 + 1].iov_len = packet.size - kRtpPayloadOffset;
    struct msghdr& message = messages[admitted].msg_hdr;
    message = {};
    message.msg_name = &media.peer_rtp_address;
    message.msg_namelen = sizeof(media.peer_rtp_address);
    message.msg_iov = &iov[admitted * 2];
    message.msg_iovlen = 2;
    ++admitted;
  }
  size_t sent = 0;
  // sendmmsg may send only some messages, so the loop resumes at the first unsent one.
  while (sent < admitted) {
    int result = sendmmsg(media.rtp_socket, &messages[sent], static_cast<unsigned int>(admitted - sent),
                          MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    // The rest of the unit is dropped. WriteHeader has already used their sequence numbers, so the
    // client sees a gap.
    if (result == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
    RTSP_LOG_WARNING("RTP to %s failed, errno %d: client torn down", peer_ip_.c_str(), errno);
    Teardown();
    return;
  }
}

// A full socket buffer drops the packet; any other error ends the client.
void RtpConnection::SendOverUdp(MediaChannel& media, const RtpPacket& packet) {
  // The header is built on the stack, and the payload is sent straight from the shared storage
  // through a second iovec.
  uint8_t header[kRtpHeaderSize];
  WriteHeader(media, packet, header);
  struct iovec iov[2];
  iov[0].iov_base = header;
  iov[0].iov_len = kRtpHeaderSize;
  iov[1].iov_base = packet.data.get() + kRtpPayloadOffset;
  iov[1].iov_len = packet.size - kRtpPayloadOffset;
  struct msghdr message = {};
  message.msg_name = &media.peer_rtp_address;
  message.msg_namelen = sizeof(media.peer_rtp_address);
  message.msg_iov = iov;
  message.msg_iovlen = 2;
  if (sendmsg(media.rtp_socket, &message, MSG_NOSIGNAL) >= 0) return;
  // Unlike the batched path, EINTR here drops the packet instead of retrying.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return;
  RTSP_LOG_WARNING("RTP to %s failed, errno %d: client torn down", peer_ip_.c_str(), errno);
  Teardown();
}

}  // namespace rtsp
