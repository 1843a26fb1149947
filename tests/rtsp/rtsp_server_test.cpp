// RTSP server: the session table, the push entry and the credential sets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "RtspTestClient.h"
#include "TestServer.h"
#include "UdpReceiver.h"
#include "rtsp/H264Source.h"
#include "rtsp/RtspServer.h"

using namespace rtsp;
using rtsp_test::TestServer;
using test_support::RtspTestClient;
using test_support::VideoCodec;

namespace {

// A track that only counts the frames it is asked to packetise.
class CountingSource : public H264Source {
 public:
  explicit CountingSource(std::atomic<int>* frames) : frames_(frames) {}
  bool HandleFrame(uint32_t channel, RtspFrame frame) override {
    ++*frames_;
    return H264Source::HandleFrame(channel, std::move(frame));
  }

 private:
  std::atomic<int>* frames_;
};

TEST(RtspServer, SuffixIsTakenOnceAndSessionsAreFoundByIdAndSuffix) {
  EventLoop loop;
  auto server = RtspServer::CreateServer(&loop);
  auto first = MediaSession::CreateSession("01/main");
  const uint32_t id = first->GetMediaSessionId();
  EXPECT_EQ(server->AddSession(first), id);
  EXPECT_EQ(server->AddSession(MediaSession::CreateSession("01/main")), 0u);
  EXPECT_EQ(server->FindSessionBySuffix("01/main"), first);
  EXPECT_EQ(server->FindSessionById(id), first);
  EXPECT_EQ(server->FindSessionBySuffix("01/sub"), nullptr);
  EXPECT_EQ(server->AddSession(nullptr), 0u);

  server->RemoveSession(id + 1000);  // absent: nothing
  EXPECT_EQ(server->FindSessionById(id), first);
  server->RemoveSession(id);
  EXPECT_EQ(server->FindSessionById(id), nullptr);
  EXPECT_EQ(server->FindSessionBySuffix("01/main"), nullptr);
  // The suffix is free again.
  EXPECT_NE(server->AddSession(MediaSession::CreateSession("01/main")), 0u);
}

// A removed session ends its clients: the connection of each one closes at
// once, whether it plays over TCP or UDP or has only described the stream,
// and the count drops to 0; the clients of another session go on, and the
// removed stream is not found any more.
TEST(RtspServer, RemovingASessionClosesItsClientsConnections) {
  TestServer server;
  auto removed = server.AddStream("01/main", VideoCodec::kH264, true);
  auto other = server.AddStream("01/sub", VideoCodec::kH264, false);
  ASSERT_TRUE(removed && other);
  auto counts = rtsp_test::ClientCountLog::Attach(removed);
  ASSERT_TRUE(server.Feed(removed->GetMediaSessionId(), VideoCodec::kH264));
  ASSERT_TRUE(server.Feed(other->GetMediaSessionId(), VideoCodec::kH264));
  ASSERT_TRUE(server.Start());

  RtspTestClient over_tcp, over_udp, describer, watcher;
  rtsp_test::UdpReceiver udp;
  for (RtspTestClient* client : {&over_tcp, &over_udp, &describer, &watcher}) {
    ASSERT_TRUE(client->Connect("127.0.0.1", server.port()));
  }
  ASSERT_TRUE(over_tcp.PlayOverTcp("01/main"));
  ASSERT_TRUE(udp.Play(over_udp, "01/main"));
  ASSERT_EQ(
      describer.Request("DESCRIBE", describer.Url("01/main"), "Accept: application/sdp\r\n").status,
      200);
  ASSERT_TRUE(watcher.PlayOverTcp("01/sub"));
  test_support::InterleavedPacket packet;
  ASSERT_TRUE(over_tcp.ReadPacket(&packet));
  ASSERT_TRUE(udp.Read(&packet));
  ASSERT_EQ(removed->GetNumClient(), 3u);

  server.server().RemoveSession(removed->GetMediaSessionId());
  EXPECT_TRUE(removed->IsEnded());
  EXPECT_EQ(removed->GetNumClient(), 0u);
  const std::vector<uint32_t> reported = counts->Counts();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), 0u);
  for (RtspTestClient* client : {&over_tcp, &over_udp, &describer}) {
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_TRUE(watcher.ReadPacket(&packet));
  EXPECT_EQ(watcher.Request("GET_PARAMETER", watcher.Url("01/sub")).status, 200);
  EXPECT_EQ(other->GetNumClient(), 1u);
  RtspTestClient late;
  ASSERT_TRUE(late.Connect("127.0.0.1", server.port()));
  EXPECT_EQ(late.Request("DESCRIBE", late.Url("01/main"), "Accept: application/sdp\r\n").status,
            404);
  EXPECT_EQ(counts->Counts(), reported);  // nothing reported after the end
}

// A DESCRIBE that found the session just before it ended (a reload on
// another thread) is answered as if the stream were not there: the client
// asks again and finds what replaced it, instead of waiting in the old one.
TEST(RtspServer, ADescribeThatMeetsAnEndedSessionFindsNoStream) {
  TestServer server;
  auto ended = server.AddStream("01/main", VideoCodec::kH264, false);
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(server.Start());
  ended->End();  // still in the table: as between the lookup and the removal
  RtspTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), "Accept: application/sdp\r\n").status,
            404);
  EXPECT_EQ(ended->GetNumClient(), 0u);
  EXPECT_EQ(client.Request("OPTIONS", client.Url("01/main")).status, 200);
}

TEST(RtspServer, PushWithoutClientsPacketisesNothing) {
  TestServer server;
  std::atomic<int> frames{0};
  auto session = MediaSession::CreateSession("01/main");
  session->AddSource(0, new CountingSource(&frames));
  const uint32_t id = server.server().AddSession(session);
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(server.server().PushFrame(id, 0, TestServer::MakeFrame("\x65xx", kFrameVideo, 1)));
  EXPECT_EQ(frames.load(), 0);
  EXPECT_FALSE(
      server.server().PushFrame(id + 77, 0, TestServer::MakeFrame("\x65xx", kFrameVideo, 1)));

  RtspTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.PlayOverTcp("01/main"));
  EXPECT_TRUE(server.server().PushFrame(id, 0, TestServer::MakeFrame("\x65xx", kFrameVideo, 1)));
  EXPECT_EQ(frames.load(), 1);
  EXPECT_FALSE(server.server().PushFrame(id, 1, TestServer::MakeFrame("a", kFrameAudio, 1)));
}

TEST(RtspServer, CredentialSetsNeedTheirParts) {
  struct Case {
    bool is_public;
    const char* realm;
    const char* user;
    const char* password;
    bool configured;
  };
  const Case cases[] = {
      {false, "realm", "admin", "", true},  // a private set may have an empty password
      {false, "realm", "admin", "panel", true}, {false, "", "admin", "panel", false},
      {false, "realm", "", "panel", false},     {true, "realm", "admin", "pilot527", true},
      {true, "realm", "admin", "", false},  // then the public sessions are open
      {true, "realm", "", "pilot527", false},   {true, "", "admin", "pilot527", false},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    auto server = RtspServer::CreateServer(&loop);
    if (c.is_public) {
      server->SetPublicCredentials(c.realm, c.user, c.password);
      EXPECT_EQ(server->GetPublicCredentials().configured, c.configured) << c.user << c.password;
    } else {
      server->SetPrivateCredentials(c.realm, c.user, c.password);
      EXPECT_EQ(server->GetPrivateCredentials().configured, c.configured) << c.user << c.password;
      EXPECT_EQ(server->GetPrivateRealm(), c.realm);
    }
  }
}

TEST(RtspServer, PublicSuffixesMatchInsideLongerSuffixes) {
  EventLoop loop;
  auto server = RtspServer::CreateServer(&loop);
  EXPECT_FALSE(server->IsPublicSuffix("01/main"));
  server->SetPublicSuffixes({"01/main", "01/sub"});
  EXPECT_TRUE(server->IsPublicSuffix("01/main"));
  EXPECT_TRUE(server->IsPublicSuffix("01/main/track1"));
  EXPECT_TRUE(server->IsPublicSuffix("01/sub/"));
  EXPECT_FALSE(server->IsPublicSuffix("0f1e2d3c-MainStream"));
  EXPECT_FALSE(server->IsPublicSuffix("01/track0"));
}

}  // namespace
