// Media session: ids, clients and their notifications, the SDP, the fan-out
// of every packet to the playing clients with the address filter, multicast.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "RtspTestClient.h"
#include "TestServer.h"
#include "TestWait.h"
#include "platform/Clock.h"
#include "platform/HostControl.h"
#include "rtsp/G711ASource.h"
#include "rtsp/H264Source.h"
#include "rtsp/MediaSession.h"
#include "rtsp/MulticastRegistry.h"

using namespace rtsp;
using rtsp_test::TestServer;
using rtsp_test::WaitFor;
using test_support::InterleavedPacket;
using test_support::RtspTestClient;
using test_support::VideoCodec;

namespace {

// Records one call of the session's notify callback: the session id and the client count it
// reported.
struct Notification {
  uint32_t session_id;
  uint32_t clients;
};

// An RTP connection on one end of a loopback TCP pair.
struct LoopbackClient {
  // The listener is bound to port 0 because the address is zeroed, so the kernel picks a free
  // port; getsockname then reads that port for connect. The accepted end becomes the server-side
  // TcpConnection and RtpConnection, while peer stays a raw socket playing the remote client. No
  // call's result is checked.
  explicit LoopbackClient(std::shared_ptr<TaskScheduler> scheduler) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
    peer = socket(AF_INET, SOCK_STREAM, 0);
    connect(peer, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    connection = std::make_shared<TcpConnection>(scheduler, fd);
    connection->Start();
    rtp = std::make_shared<RtpConnection>(connection);
  }
  // Disconnects the server-side connection before closing the peer. The test below resets a
  // LoopbackClient to make its connection disappear under a session.
  ~LoopbackClient() {
    connection->Disconnect();
    close(peer);
  }
  int peer = -1;
  std::shared_ptr<TcpConnection> connection;
  std::shared_ptr<RtpConnection> rtp;
};

TEST(MediaSession, FirstSessionOfTheProcessGetsIdTwoAndIdsGrow) {
  // The body runs in a new process, so no earlier session in this test binary has taken an id. The
  // first id handed out is 2, and each later session gets the next number.
  EXPECT_IN_FRESH_PROCESS({
    auto first = MediaSession::CreateSession("a");
    auto second = MediaSession::CreateSession("b");
    EXPECT_EQ(first->GetMediaSessionId(), 2u);
    EXPECT_EQ(second->GetMediaSessionId(), 3u);
  });
}

// Traced: add a gives 1, adding a again is refused, add b gives 2, and removing a gives 1. The
// repeated remove of a and the unknown socket 9999 change nothing, so exactly three notifications
// arrive.
TEST(MediaSession, ClientsAreCountedAndNotifiedOncePerChange) {
  EventLoop loop;
  auto session = MediaSession::CreateSession("01/main");
  std::vector<Notification> notes;
  session->SetNotifyCallback([&](uint32_t id, uint32_t count) { notes.push_back({id, count}); });
  LoopbackClient a(loop.NextTaskScheduler()), b(loop.NextTaskScheduler());
  const int fd_a = a.connection->GetSocket(), fd_b = b.connection->GetSocket();

  EXPECT_TRUE(session->AddClient(fd_a, a.rtp));
  EXPECT_FALSE(session->AddClient(fd_a, a.rtp));  // same socket: refused, not notified
  EXPECT_TRUE(session->AddClient(fd_b, b.rtp));
  EXPECT_TRUE(session->HasNewClient());
  session->RemoveClient(fd_a);
  session->RemoveClient(fd_a);  // not a client any more: nothing
  session->RemoveClient(9999);
  ASSERT_EQ(notes.size(), 3u);
  const uint32_t id = session->GetMediaSessionId();
  EXPECT_EQ(notes[0].session_id, id);
  EXPECT_EQ(notes[0].clients, 1u);
  EXPECT_EQ(notes[1].clients, 2u);
  EXPECT_EQ(notes[2].clients, 1u);
  EXPECT_EQ(session->GetNumClient(), 1u);

  // The client's socket may hold a whole key frame.
  int size = 0;
  socklen_t length = sizeof(size);
  ASSERT_EQ(getsockopt(fd_b, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  // Only a lower bound is checked, because Linux reports back double the size that was set with
  // setsockopt.
  EXPECT_GE(size, MediaSession::kClientSendBufferBytes);
}

// An ended session closes its clients' connections, reports 0 once, and
// takes no client any more.
TEST(MediaSession, EndClosesTheClientsConnectionsAndTakesNoMore) {
  EventLoop loop;
  auto session = MediaSession::CreateSession("01/main");
  std::vector<Notification> notes;
  session->SetNotifyCallback([&](uint32_t id, uint32_t count) { notes.push_back({id, count}); });
  LoopbackClient a(loop.NextTaskScheduler()), b(loop.NextTaskScheduler()),
      late(loop.NextTaskScheduler());
  ASSERT_TRUE(session->AddClient(a.connection->GetSocket(), a.rtp));
  ASSERT_TRUE(session->AddClient(b.connection->GetSocket(), b.rtp));

  // End is expected to notify a count of 0 as the third note, after 1 and 2. The connections close
  // asynchronously on the loop, so WaitFor polls for it.
  session->End();
  EXPECT_TRUE(session->IsEnded());
  EXPECT_EQ(session->GetNumClient(), 0u);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].session_id, session->GetMediaSessionId());
  EXPECT_EQ(notes[2].clients, 0u);
  EXPECT_TRUE(WaitFor([&] { return a.connection->IsClosed() && b.connection->IsClosed(); }));

  // An ended session refuses new clients. A second End sends no further notification and leaves
  // the refused client's connection open.
  EXPECT_FALSE(session->AddClient(late.connection->GetSocket(), late.rtp));
  session->End();
  EXPECT_EQ(notes.size(), 3u);
  EXPECT_FALSE(late.connection->IsClosed());
}

TEST(MediaSession, SdpCarriesSessionAndTrackLinesAndIsCached) {
  auto empty = MediaSession::CreateSession("none");
  // A session with no source gives an empty SDP.
  EXPECT_EQ(empty->GetSdp(""), "");

  auto session = MediaSession::CreateSession("01/main");
  // A frame for a channel with no source is refused.
  EXPECT_FALSE(session->HandleFrame(0, RtspFrame()));  // no track yet
  session->AddSource(0, H264Source::CreateNew(25));
  session->AddSource(1, G711ASource::CreateNew());
  std::string sdp = session->GetSdp("");
  const char* expected_lines[] = {
      "v=0\r\n",
      "s=01/main\r\n",
      "c=IN IP4 0.0.0.0\r\n",
      "t=0 0\r\n",
      "a=control:*\r\n",
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
      "a=control:track0\r\n",
      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:track1\r\n"};
  for (const char* line : expected_lines) EXPECT_NE(sdp.find(line), std::string::npos) << line;
  // rfind with start position 0 tests whether the SDP begins with this prefix. The origin line
  // follows "v=0" directly, its session id starting with "9" as OriginLine builds it.
  EXPECT_EQ(sdp.rfind("v=0\r\no=- 9", 0), 0u);
  // SDP order: the session name and connection lines come before the time line.
  EXPECT_LT(sdp.find("s="), sdp.find("t=0 0"));
  EXPECT_LT(sdp.find("c="), sdp.find("t=0 0"));

  session->RemoveSource(1);
  // The SDP built by the first GetSdp call is returned again. Neither the removed track nor the
  // different name changes it, so the text is cached.
  EXPECT_EQ(session->GetSdp("other name"), sdp);

  auto named = MediaSession::CreateSession("x");
  named->AddSource(0, H264Source::CreateNew(25));
  // A non-empty name replaces the session's own name in the s= line. With an empty name, the
  // session name "01/main" appears above.
  EXPECT_NE(named->GetSdp("Door").find("s=Door\r\n"), std::string::npos);
}

// The origin line carries the seconds as a 64-bit number, so the board with
// its 32-bit long sends the same text, after January 2038 too.
TEST(MediaSession, OriginLinePrintsTheSecondsWhole) {
  struct Case {
    int64_t seconds;
    uint32_t version;
    const char* expected;
  };
  // The seconds are printed right after the "9". For example, 2147483648 is INT32_MAX plus one and
  // would turn negative in 32 bits. 4294967301 is 2^32 plus 5 and would print as 5 if cut to 32
  // bits. The version is printed unsigned, so UINT32_MAX appears as 4294967295.
  const Case cases[] = {
      {0, 1, "o=- 90 1 IN IP4 10.0.0.5\r\n"},
      {1709802303, 2, "o=- 91709802303 2 IN IP4 10.0.0.5\r\n"},
      {INT32_MAX, 1, "o=- 92147483647 1 IN IP4 10.0.0.5\r\n"},
      {INT64_C(2147483648), 1, "o=- 92147483648 1 IN IP4 10.0.0.5\r\n"},  // 2038-01-19 03:14:08
      {INT64_C(2208988800), 7, "o=- 92208988800 7 IN IP4 10.0.0.5\r\n"},  // 2040-01-01
      {INT64_C(4294967301), UINT32_MAX, "o=- 94294967301 4294967295 IN IP4 10.0.0.5\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaSession::OriginLine(c.seconds, c.version, "10.0.0.5"), c.expected) << c.seconds;
  }
}

// Sets the door's clock; puts the offset back afterwards.
class MediaSessionClock : public ::testing::Test {
 protected:
  void SetUp() override { saved_offset_us_ = Plat_ClockOffsetUs(); }
  // Host time is the door clock minus the current offset. Setting the clock to host time plus the
  // saved offset restores the saved offset: with a saved offset of 0, the clock goes back to host
  // time after the test moved it to 2040.
  void TearDown() override {
    struct timeval now;
    Plat_GetClock(&now);
    const long long host_us =
        static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_usec - Plat_ClockOffsetUs();
    const long long wanted_us = host_us + saved_offset_us_;
    struct timeval restored = {static_cast<time_t>(wanted_us / 1000000LL),
                               static_cast<suseconds_t>(wanted_us % 1000000LL)};
    Plat_SetClock(&restored);
  }
  long long saved_offset_us_ = 0;
};

TEST_F(MediaSessionClock, SdpAfter2038CarriesTheClocksWholeSeconds) {
  const time_t moment = static_cast<time_t>(INT64_C(2208988800));  // 2040-01-01 00:00:00
  struct timeval set = {moment, 0};
  ASSERT_EQ(Plat_SetClock(&set), 0);
  auto session = MediaSession::CreateSession("01/main");
  session->AddSource(0, H264Source::CreateNew(25));
  const std::string sdp = session->GetSdp("");
  const size_t origin = sdp.find("\r\no=- 9");
  ASSERT_NE(origin, std::string::npos) << sdp;
  // The 7 characters "\r\no=- 9" are skipped, so strtoll reads the seconds.
  const long long seconds = strtoll(sdp.c_str() + origin + 7, nullptr, 10);
  EXPECT_GE(seconds, static_cast<long long>(moment)) << sdp;
  // The SDP's seconds must fall within a minute after the moment set, which allows for time
  // passing during the test.
  EXPECT_LT(seconds, static_cast<long long>(moment) + 60) << sdp;
}

TEST(MediaSession, MulticastTakesAFreeGroupAndEvenPorts) {
  auto session = MediaSession::CreateSession("m");
  session->AddSource(0, H264Source::CreateNew(25));
  ASSERT_TRUE(session->StartMulticast());
  // A second start on a multicasting session succeeds and keeps the same group.
  EXPECT_TRUE(session->StartMulticast());  // already
  std::string group = session->GetMulticastIp();
  struct in_addr address;
  ASSERT_EQ(inet_pton(AF_INET, group.c_str(), &address), 1);
  // The group is compared in host byte order after ntohl.
  EXPECT_GE(ntohl(address.s_addr), 0xE8000100u);
  EXPECT_TRUE(MulticastRegistry::Instance().IsInUse(group));
  // The track's multicast port is expected to be even.
  EXPECT_EQ(session->GetMulticastPort(0) % 2, 0);
  std::string sdp = session->GetSdp("");
  EXPECT_NE(sdp.find("a=type:broadcast\r\n"), std::string::npos);
  // In multicast mode the connection line carries the group with "/255". The m= line carries the
  // track's multicast port instead of 0.
  EXPECT_NE(sdp.find("c=IN IP4 " + group + "/255\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=video " + std::to_string(session->GetMulticastPort(0)) + " RTP/AVP 96"),
            std::string::npos);
  session.reset();
  // Destroying the session frees its group in the registry.
  EXPECT_FALSE(MulticastRegistry::Instance().IsInUse(group));
}

// Ring 2's main session: only a listed monitor address gets media; every
// client of an unfiltered session gets it.
TEST(MediaSession, FilterKeepsMediaFromClientsNotInTheList) {
  TestServer server;
  auto main = server.AddStream("ring2-MainStream", VideoCodec::kH264, false);
  auto third = server.AddStream("ring2-ThirdStream", VideoCodec::kH264, false);
  main->SetClientFilter([](const std::string& ip) { return ip == "127.0.0.2"; });
  ASSERT_TRUE(server.Start());

  RtspTestClient monitor, stranger, stranger_third;
  ASSERT_TRUE(monitor.Connect("127.0.0.1", server.port(), "127.0.0.2"));
  ASSERT_TRUE(stranger.Connect("127.0.0.1", server.port(), "127.0.0.3"));
  ASSERT_TRUE(stranger_third.Connect("127.0.0.1", server.port(), "127.0.0.3"));
  ASSERT_TRUE(monitor.PlayOverTcp("ring2-MainStream"));
  ASSERT_TRUE(stranger.PlayOverTcp("ring2-MainStream"));
  ASSERT_TRUE(stranger_third.PlayOverTcp("ring2-ThirdStream"));

  // A 101-byte unit fits one packet, so each pushed frame gives one packet whose payload is the
  // whole unit.
  std::string nal = "\x65" + std::string(100, 'k');
  for (int i = 0; i < 3; ++i) {
    server.server().PushFrame(main->GetMediaSessionId(), 0,
                              TestServer::MakeFrame(nal, kFrameVideo, 9000 * (i + 1)));
    server.server().PushFrame(third->GetMediaSessionId(), 0,
                              TestServer::MakeFrame(nal, kFrameVideo, 9000 * (i + 1)));
  }
  InterleavedPacket packet;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(monitor.ReadPacket(&packet));
    EXPECT_EQ(packet.Payload(), nal);
    ASSERT_TRUE(stranger_third.ReadPacket(&packet));
  }
  // The stranger on the filtered session is expected to get nothing within 200 ms, though the
  // monitor got all three frames.
  EXPECT_FALSE(stranger.ReadPacket(&packet, std::chrono::milliseconds(200)));
}

TEST(MediaSession, ClientWhoseConnectionIsGoneIsDropped) {
  EventLoop loop;
  auto session = MediaSession::CreateSession("s");
  session->AddSource(0, H264Source::CreateNew(25));
  auto client = std::make_unique<LoopbackClient>(loop.NextTaskScheduler());
  session->AddClient(client->connection->GetSocket(), client->rtp);
  // Resetting disconnects the server side and closes the peer, while the session still lists the
  // client. HandleFrame is called inside the wait because the client is expected to be dropped
  // only when sending a frame finds its connection gone.
  client.reset();
  EXPECT_TRUE(WaitFor([&] {
    session->HandleFrame(0, TestServer::MakeFrame("\x65xx", kFrameVideo, 1));
    return session->GetNumClient() == 0;
  }));
}

}  // namespace
