// What keeps idle or hostile clients from taking the server's descriptors:
// the cap on clients at once, the close of clients that ask nothing or play
// nothing, and the acceptor's rest when the process runs out of descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
using test_support::RtspTestClient;

namespace {

std::unique_ptr<RtspTestClient> Connected(uint16_t port) {
  auto client = std::make_unique<RtspTestClient>();
  if (!client->Connect("127.0.0.1", port)) return nullptr;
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

TEST(ConnectionLimits, ClientsOverTheCapAreClosedAndAFreedPlaceServesAgain) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RtspTestClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connected(server.port()));
    ASSERT_NE(held.back(), nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 3; }));
  for (int i = 0; i < 2; ++i) {
    auto extra = Connected(server.port());
    ASSERT_NE(extra, nullptr);  // the kernel completes the handshake
    EXPECT_TRUE(extra->WaitClosed()) << i;
  }
  EXPECT_EQ(server.server().ConnectionCount(), 3u);
  // The held ones are still served.
  EXPECT_EQ(held[0]->Request("OPTIONS", held[0]->Url("01/main")).status, 200);

  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 2; }));
  auto player = Connected(server.port());
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(player->PlayOverTcp("01/main"));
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
  const std::string log_path = ::testing::TempDir() + "accept_backoff.log";
  remove(log_path.c_str());
  Logger::Instance().OpenLogFile(log_path.c_str());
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
  remove(log_path.c_str());
}
