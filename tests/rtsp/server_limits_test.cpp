// What keeps idle or hostile clients from taking the server's descriptors:
// the cap on clients at once (where clients that asked nothing make room for
// new ones), the close of clients that ask nothing or play nothing, and the
// acceptor's rest when the process runs out of descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RtspTestClient.h"
#include "TestServer.h"
#include "TestWait.h"
#include "rtsp/Logger.h"
#include "rtsp/RtspServer.h"

using namespace rtsp;
using rtsp_test::TestServer;
using rtsp_test::WaitFor;
using test_support::InterleavedPacket;
using test_support::RtspTestClient;

namespace {

// from: the client's own loopback address, so that tests can play several hosts.
std::unique_ptr<RtspTestClient> Connected(uint16_t port, const std::string& from = "") {
  auto client = std::make_unique<RtspTestClient>();
  if (!client->Connect("127.0.0.1", port, from)) return nullptr;
  return client;
}

// A client that the server has taken into its table, which then counts count_after.
std::unique_ptr<RtspTestClient> Accepted(TestServer& server, size_t count_after,
                                         const std::string& from) {
  auto client = Connected(server.port(), from);
  if (!client || !WaitFor([&] { return server.server().ConnectionCount() == count_after; })) {
    return nullptr;
  }
  return client;
}

int CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace

TEST(ConnectionLimits, TheDefaultCapIs64) {
  EventLoop loop;
  auto server = RtspServer::CreateServer(&loop);
  EXPECT_EQ(server->GetMaxConnections(), 64u);
}

// Clients that have been served keep their places: at the cap with only
// them, a new client is closed at once.
TEST(ConnectionLimits, ServedClientsOverTheCapAreRefusedAndAFreedPlaceServesAgain) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RtspTestClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connected(server.port()));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_EQ(held.back()->Request("OPTIONS", held.back()->Url("01/main")).status, 200);
  }
  ASSERT_EQ(server.server().ConnectionCount(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto extra = Connected(server.port(), "127.0.0.2");
    ASSERT_NE(extra, nullptr);  // the kernel completes the handshake
    EXPECT_TRUE(extra->WaitClosed()) << i;
  }
  EXPECT_EQ(server.server().ConnectionCount(), 3u);
  // The held ones are still served.
  for (auto& client : held) {
    EXPECT_EQ(client->Request("OPTIONS", client->Url("01/main")).status, 200);
  }

  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 2; }));
  auto player = Connected(server.port());
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(player->PlayOverTcp("01/main"));
}

// A host that keeps re-opening connections and asks nothing: each new client
// closes the oldest silent one, so a real client still gets in, plays, and
// is never closed for the ones that come after it.
TEST(ConnectionLimits, AtTheCapTheOldestSilentClientMakesRoomAndPlayersStay) {
  TestServer server;
  auto session = server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(server.Feed(session->GetMediaSessionId(), test_support::VideoCodec::kH264));
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  std::deque<std::unique_ptr<RtspTestClient>> silent;
  for (size_t i = 1; i <= 3; ++i) {
    silent.push_back(Accepted(server, i, "127.0.0.2"));
    ASSERT_NE(silent.back(), nullptr) << i;
  }

  auto player = Connected(server.port());
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(silent.front()->WaitClosed());  // the oldest made room
  silent.pop_front();
  ASSERT_TRUE(player->PlayOverTcp("01/main"));

  // The flood goes on: every new silent client takes the oldest one's place.
  for (int i = 0; i < 6; ++i) {
    silent.push_back(Connected(server.port(), "127.0.0.2"));
    ASSERT_NE(silent.back(), nullptr) << i;
    EXPECT_TRUE(silent.front()->WaitClosed()) << i;
    silent.pop_front();
  }
  EXPECT_EQ(server.server().ConnectionCount(), 3u);
  InterleavedPacket packet;
  EXPECT_TRUE(player->ReadPacket(&packet));
  EXPECT_EQ(player->Request("GET_PARAMETER", player->Url("01/main")).status, 200);
}

// A flood from one host cannot push out a client of another host that has
// not sent its first request yet, however fast the flood comes.
TEST(ConnectionLimits, AFloodFromOneHostLeavesANewClientOfAnotherHostItsPlace) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  auto slow = Accepted(server, 1, "127.0.0.1");
  ASSERT_NE(slow, nullptr);
  std::deque<std::unique_ptr<RtspTestClient>> flood;
  for (size_t i = 2; i <= 3; ++i) {
    flood.push_back(Accepted(server, i, "127.0.0.2"));
    ASSERT_NE(flood.back(), nullptr) << i;
  }
  // The slow client is now the oldest silent one, but its host holds one place.
  for (int i = 0; i < 5; ++i) {
    flood.push_back(Connected(server.port(), "127.0.0.2"));
    ASSERT_NE(flood.back(), nullptr) << i;
    EXPECT_TRUE(flood.front()->WaitClosed()) << i;
    flood.pop_front();
  }
  EXPECT_EQ(slow->Request("OPTIONS", slow->Url("01/main")).status, 200);
  EXPECT_EQ(server.server().ConnectionCount(), 3u);
}

TEST(ConnectionLimits, SilentAndSessionlessClientsAreClosedWhilePlayersStay) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.server().SetIdleLimits(300, 900);
  ASSERT_TRUE(server.Start());
  auto silent = Connected(server.port());
  auto asker = Connected(server.port());
  auto player = Connected(server.port());
  ASSERT_TRUE(silent && asker && player);
  ASSERT_EQ(asker->Request("OPTIONS", asker->Url("01/main")).status, 200);
  ASSERT_TRUE(player->PlayOverTcp("01/main"));

  // Nothing asked: closed after the request limit; the asker is still open then.
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_EQ(server.server().ConnectionCount(), 2u);
  // Asked, but no session plays: closed after the session limit.
  EXPECT_TRUE(asker->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 1; }));
  // The player outlived both limits and is still answered.
  EXPECT_EQ(player->Request("GET_PARAMETER", player->Url("01/main")).status, 200);
  EXPECT_EQ(server.server().ConnectionCount(), 1u);
}

// Out of descriptors, accept fails at once for as long as the shortage lasts:
// the acceptor rests instead of spinning, logs one line, and takes the waiting
// client once descriptors are free again.
TEST(ConnectionLimits, AcceptRestsWhileTheProcessIsOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory while it verifies a
  // dynamic type; with the process out of descriptors that check itself fails.
  GTEST_SKIP() << "needs free descriptors in the sanitizer runtime";
#endif
  // A file of this process's own: the case also runs in other processes at
  // the same time (alone, and in the whole program's run).
  char log_path[] = "/tmp/rtsp_accept_backoff_XXXXXX";
  int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  Logger::Instance().OpenLogFile(log_path);
  TestServer server;
  ASSERT_TRUE(server.Start());
  RtspTestClient client;

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // One descriptor for the client's socket; none is left for the server's accept.
  ASSERT_FALSE(filler.empty());
  close(filler.back());
  filler.pop_back();

  const bool connected = client.Connect("127.0.0.1", server.port());
  const bool rested = connected && WaitFor([&] { return server.server().IsAcceptBackingOff(); });
  // Several rests pass while the shortage lasts.
  const bool still = rested && !WaitFor([&] { return server.server().ConnectionCount() > 0; },
                                        std::chrono::milliseconds(3 * Acceptor::kBackOffMs));
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(rested);
  EXPECT_TRUE(still);
  EXPECT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 1; }));
  EXPECT_FALSE(server.server().IsAcceptBackingOff());
  Logger::Instance().CloseLogFile();
  EXPECT_EQ(CountLines(log_path, "accept failed"), 1);
  unlink(log_path);
}
