// RTP connection: interleaved TCP and UDP sending, headers and sequence
// numbers, the play and key-frame gates, whole frames, ports and teardown.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TestWait.h"
#include "rtsp/EventLoop.h"
#include "rtsp/H264Source.h"
#include "rtsp/ReservedPorts.h"
#include "rtsp/RtpConnection.h"
#include "rtsp/SocketUtil.h"
#include "rtsp/TcpConnection.h"

using namespace rtsp;
using rtsp_test::Ready;

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// A loopback TCP pair: the server end becomes the RTSP connection.
struct LoopbackPair {
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    SocketUtil::Bind(listener, "127.0.0.1", 0);
    listen(listener, 1);
    struct sockaddr_in address = {};
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
    client = socket(AF_INET, SOCK_STREAM, 0);
    SocketUtil::Connect(client, "127.0.0.1", ntohs(address.sin_port), 2000);
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~LoopbackPair() { close(client); }
  int client = -1;
  int server = -1;  // owned by the connection
};

class RtpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_ = loop_.NextTaskScheduler();
    connection_ = std::make_shared<TcpConnection>(scheduler_, pair_.server);
    connection_->Start();
    rtp_ = std::make_shared<RtpConnection>(connection_);
    rtp_->SetPayloadType(0, 96);
    rtp_->SetClockRate(0, 90000);
  }
  void TearDown() override {
    Settle();
    connection_->Disconnect();
    Settle();
    rtp_.reset();
    connection_.reset();
    loop_.Stop();
  }
  // Waits until every task queued so far has run.
  void Settle() {
    // Shared with the task: a task that runs after a timed-out wait finds it.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(scheduler_->QueueTask([done] { done->set_value(); }));
    ASSERT_TRUE(Ready(future));
  }
  void SendFrame(uint32_t size, uint32_t timestamp, uint8_t type = kFrameVideo) {
    H264Source source;
    source.SetSendFrameCallback([this](uint32_t channel, RtpPacket packet) {
      sent_.push_back(packet);
      return rtp_->SendRtpPacket(channel, packet) == 0;
    });
    RtspFrame frame;
    frame.data = MakeSharedBytes(size);
    for (uint32_t i = 0; i < size; ++i) frame.data[i] = static_cast<uint8_t>(i);
    frame.data[0] = 0x65;
    frame.size = size;
    frame.timestamp = timestamp;
    frame.type = type;
    source.HandleFrame(0, frame);
  }
  // Reads interleaved frames from the client end until count arrived.
  std::vector<std::string> ReadInterleaved(size_t count) {
    std::vector<std::string> frames;
    std::string stream;
    char chunk[65536];
    while (frames.size() < count) {
      struct pollfd watch = {pair_.client, POLLIN, 0};
      if (poll(&watch, 1, 5000) != 1) break;
      ssize_t got = read(pair_.client, chunk, sizeof(chunk));
      if (got <= 0) break;
      stream.append(chunk, static_cast<size_t>(got));
      while (stream.size() >= 4) {
        EXPECT_EQ(stream[0], '$');
        size_t length = U16(reinterpret_cast<const uint8_t*>(stream.data()) + 2);
        if (stream.size() < length + 4) break;
        frames.push_back(stream.substr(0, length + 4));
        stream.erase(0, length + 4);
      }
    }
    return frames;
  }
  uint16_t NextSeq() {
    std::string info = rtp_->GetRtpInfo("rtsp://x/s");
    auto at = info.find("seq=");
    return static_cast<uint16_t>(std::stoul(info.substr(at + 4)));
  }

  EventLoop loop_;
  LoopbackPair pair_;
  std::shared_ptr<TaskScheduler> scheduler_;
  std::shared_ptr<TcpConnection> connection_;
  std::shared_ptr<RtpConnection> rtp_;
  std::vector<RtpPacket> sent_;
};

}  // namespace

TEST_F(RtpConnectionTest, InterleavedPacketsCarryTheirOwnHeaders) {
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(0, 0, 1));
  EXPECT_EQ(rtp_->GetTransportMode(), RTP_OVER_TCP);
  rtp_->Play();
  uint16_t first_seq = NextSeq();
  SendFrame(3000, 90000);  // three fragments
  SendFrame(500, 93600);   // one packet
  auto frames = ReadInterleaved(4);
  ASSERT_EQ(frames.size(), 4u);
  uint32_t ssrc = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto* bytes = reinterpret_cast<const uint8_t*>(frames[i].data());
    EXPECT_EQ(bytes[1], 0);  // interleaved channel
    const uint8_t* rtp = bytes + 4;
    EXPECT_EQ(rtp[0], 0x80);
    EXPECT_EQ(rtp[1] & 0x7F, 96);
    bool marker = (rtp[1] & 0x80) != 0;
    EXPECT_EQ(marker, i == 2 || i == 3) << i;
    EXPECT_EQ(U16(rtp + 2), static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(U32(rtp + 4), i < 3 ? 90000u : 93600u);
    if (i == 0) ssrc = U32(rtp + 8);
    EXPECT_EQ(U32(rtp + 8), ssrc);
    // The payload is the packet's, byte for byte.
    const RtpPacket& packet = sent_[i];
    ASSERT_EQ(frames[i].size(), packet.size);
    EXPECT_EQ(frames[i].substr(16),
              std::string(reinterpret_cast<const char*>(packet.data.get()) + 16, packet.size - 16));
    // The shared bytes were not written: other clients share them.
    for (int b = 0; b < 16; ++b) EXPECT_EQ(packet.data[b], 0);
  }
}

TEST_F(RtpConnectionTest, PacketsBeforePlayAreDroppedWithoutUsingSequenceNumbers) {
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(0, 2, 3));
  uint16_t before = NextSeq();
  SendFrame(3000, 1000);
  Settle();
  EXPECT_EQ(NextSeq(), before);
  rtp_->Play();
  SendFrame(100, 2000);
  auto frames = ReadInterleaved(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][1], 2);
  EXPECT_EQ(U16(reinterpret_cast<const uint8_t*>(frames[0].data()) + 6), before);
}

TEST_F(RtpConnectionTest, FrameWithAGapIsNotSent) {
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(0, 0, 1));
  rtp_->Play();
  auto packet = [](uint16_t index, bool last, uint8_t marker) {
    RtpPacket p;
    p.data = MakeSharedBytes(kRtpPacketStorage);
    p.data[16] = marker;
    p.size = 20;
    p.index = index;
    p.last = last;
    p.type = kFrameVideoKey;
    return p;
  };
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet(0, false, 'a')), 0);
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet(2, true, 'b')), 0);  // index 1 went missing
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet(0, false, 'c')), 0);
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet(1, true, 'd')), 0);
  auto frames = ReadInterleaved(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][16], 'c');
  EXPECT_EQ(frames[1][16], 'd');
}

TEST_F(RtpConnectionTest, TeardownStopsEverything) {
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(0, 0, 1));
  rtp_->Play();
  rtp_->Teardown();
  rtp_->Teardown();
  EXPECT_TRUE(rtp_->IsClosed());
  EXPECT_FALSE(rtp_->IsPlaying(0));
  RtpPacket packet;
  packet.data = MakeSharedBytes(kRtpPacketStorage);
  packet.size = 100;
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet), -1);
}

TEST_F(RtpConnectionTest, RefusesBadPacketsAndChannels) {
  RtpPacket packet;
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet), -1);  // no bytes
  packet.data = MakeSharedBytes(kRtpPacketStorage);
  packet.size = 10;  // shorter than prefix and header
  EXPECT_EQ(rtp_->SendRtpPacket(0, packet), -1);
  packet.size = 100;
  EXPECT_EQ(rtp_->SendRtpPacket(2, packet), -1);
  EXPECT_FALSE(rtp_->SetupRtpOverTcp(2, 0, 1));
}

TEST_F(RtpConnectionTest, RtpInfoListsTheSetUpChannels) {
  rtp_->SetClockRate(1, 8000);
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(1, 2, 3));
  std::string info = rtp_->GetRtpInfo("rtsp://10.0.0.2/01/main");
  EXPECT_EQ(info.rfind("RTP-Info: url=rtsp://10.0.0.2/01/main/track1;seq=", 0), 0u) << info;
  EXPECT_EQ(info.find(','), std::string::npos);
  EXPECT_EQ(info.find("track0"), std::string::npos);
  ASSERT_TRUE(rtp_->SetupRtpOverTcp(0, 0, 1));
  info = rtp_->GetRtpInfo("rtsp://h/s");
  EXPECT_NE(info.find("url=rtsp://h/s/track0;seq="), std::string::npos);
  EXPECT_NE(info.find(",url=rtsp://h/s/track1;seq="), std::string::npos);
}

TEST_F(RtpConnectionTest, IdFollowsTheRtspConnection) {
  EXPECT_EQ(rtp_->GetId(), scheduler_->GetId());
  EXPECT_EQ(rtp_->GetPeerIp(), "127.0.0.1");
  auto orphan = std::make_shared<RtpConnection>(std::weak_ptr<TcpConnection>());
  EXPECT_EQ(orphan->GetId(), -1);
  EXPECT_FALSE(orphan->SetupRtpOverTcp(0, 0, 1));
  EXPECT_FALSE(orphan->SetupRtpOverUdp(0, 5000, 5001));
  RtpPacket packet;
  packet.data = MakeSharedBytes(kRtpPacketStorage);
  packet.size = 100;
  EXPECT_EQ(orphan->SendRtpPacket(0, packet), -1);
}

TEST_F(RtpConnectionTest, UdpSendsToTheClientPortsFromFreshEvenPorts) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(SocketUtil::Bind(receiver, "127.0.0.1", 0));
  struct sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(receiver, reinterpret_cast<struct sockaddr*>(&address), &length);
  uint16_t client_port = ntohs(address.sin_port);

  ASSERT_TRUE(rtp_->SetupRtpOverUdp(0, client_port, client_port + 1));
  uint16_t first_port = rtp_->GetRtpPort(0);
  ASSERT_TRUE(rtp_->SetupRtpOverUdp(0, client_port, client_port + 1));
  uint16_t rtp_port = rtp_->GetRtpPort(0);
  EXPECT_NE(rtp_port, first_port);  // a new draw each time
  EXPECT_EQ(rtp_port % 2, 0);
  EXPECT_EQ(rtp_->GetRtcpPort(0), rtp_port + 1);
  EXPECT_FALSE(IsReservedPort(rtp_port));
  EXPECT_GE(rtp_->GetRtcpSocket(0), 0);
  EXPECT_EQ(rtp_->GetTransportMode(), RTP_OVER_UDP);

  rtp_->Play();
  SendFrame(2000, 4242);  // two fragments
  for (int i = 0; i < 2; ++i) {
    uint8_t datagram[2000];
    struct sockaddr_in from = {};
    socklen_t from_length = sizeof(from);
    struct pollfd watch = {receiver, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, 5000), 1);
    ssize_t got = recvfrom(receiver, datagram, sizeof(datagram), 0,
                           reinterpret_cast<struct sockaddr*>(&from), &from_length);
    ASSERT_EQ(got, static_cast<ssize_t>(sent_[i].size - 4));
    EXPECT_EQ(ntohs(from.sin_port), rtp_port);
    EXPECT_EQ(datagram[0], 0x80);
    EXPECT_EQ((datagram[1] & 0x80) != 0, i == 1);
    EXPECT_EQ(U32(datagram + 4), 4242u);
    EXPECT_EQ(memcmp(datagram + 12, sent_[i].data.get() + 16, sent_[i].size - 16), 0);
  }
  close(receiver);
}

TEST_F(RtpConnectionTest, MulticastNeedsAValidGroup) {
  EXPECT_FALSE(rtp_->SetupRtpOverMulticast(0, "not.an.address", 5000));
  ASSERT_TRUE(rtp_->SetupRtpOverMulticast(0, "232.0.1.7", 6000));
  EXPECT_TRUE(rtp_->IsMulticast());
  EXPECT_EQ(rtp_->GetTransportMode(), RTP_OVER_MULTICAST);
  EXPECT_EQ(rtp_->GetMulticastIp(0), "232.0.1.7");
  EXPECT_FALSE(IsReservedPort(rtp_->GetRtpPort(0)));
}

TEST(ReservedPorts, DeviceServicesAndWellKnownPortsAreReserved) {
  const uint16_t reserved[] = {0, 69, 554, 1023, 5060, 6667, 6668, 6669, 13554, 13555, 13792,
                               21558, 21560, 21562};
  for (uint16_t port : reserved) EXPECT_TRUE(IsReservedPort(port)) << port;
  const uint16_t free_ports[] = {1024, 5062, 6666, 6670, 13556, 21559, 40000, 65534, 65535};
  for (uint16_t port : free_ports) EXPECT_FALSE(IsReservedPort(port)) << port;
}
