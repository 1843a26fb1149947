// What keeps idle or hostile clients from taking the server's descriptors:
// the cap on clients at once (where clients that hold no stream make room
// for new ones), the close of clients that ask nothing or play nothing, and
// the acceptor's rest when the process runs out of descriptors.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RtspTestClient.h"
#include "SaidOnceAPeriod.h"
#include "StdoutLines.h"
#include "TestServer.h"
#include "TestWait.h"
#include "rtsp/Logger.h"
#include "rtsp/RtspConnection.h"
#include "rtsp/RtspRequestParser.h"
#include "rtsp/RtspServer.h"

using namespace rtsp;
using rtsp_test::TestServer;
using rtsp_test::WaitFor;
using test_support::InterleavedPacket;
using test_support::RtspResponse;
using test_support::RtspTestClient;

namespace {

// from: the client's own loopback address, so that tests can play several
// hosts.
std::unique_ptr<RtspTestClient> Connected(uint16_t port, const std::string& from = "") {
  auto client = std::make_unique<RtspTestClient>();
  if (!client->Connect("127.0.0.1", port, from)) return nullptr;
  return client;
}

// A client that the server has taken into its table, which then counts
// count_after.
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

// Clients that play keep their places: at the cap with only them, a new
// client is closed at once.
TEST(ConnectionLimits, PlayersOverTheCapAreKeptAndAFreedPlaceServesAgain) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RtspTestClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connected(server.port()));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(held.back()->PlayOverTcp("01/main"));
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
    EXPECT_EQ(client->Request("GET_PARAMETER", client->Url("01/main")).status, 200);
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

// What a client that holds no stream may have done before a newcomer comes.
enum class Cheap { kNothing, kOptions, kRefusedDescribe, kMissingStream, kDescribedPastTheGrace };

struct CheapCase {
  const char* name;
  Cheap kind;
  int status;  // the answer the client got
};

const CheapCase kCheapCases[] = {
    {"nothing", Cheap::kNothing, 0},
    {"OPTIONS", Cheap::kOptions, 200},
    {"DESCRIBE without credentials", Cheap::kRefusedDescribe, 401},
    {"DESCRIBE of no stream", Cheap::kMissingStream, 404},
    {"DESCRIBE, no SETUP within the grace", Cheap::kDescribedPastTheGrace, 200},
};

constexpr const char* kPrivateStream = "0f1e2d3c-MainStream";

// A client of its own address that does the cheap thing; null on failure.
std::unique_ptr<RtspTestClient> CheapClient(TestServer& server, Cheap kind, int status,
                                            const std::string& from) {
  auto client = Connected(server.port(), from);
  if (!client) return nullptr;
  RtspResponse answer;
  switch (kind) {
    case Cheap::kNothing:
      return client;
    case Cheap::kOptions:
      answer = client->Request("OPTIONS", client->Url(kPrivateStream));
      break;
    case Cheap::kRefusedDescribe:
      answer =
          client->Request("DESCRIBE", client->Url(kPrivateStream), "Accept: application/sdp\r\n");
      break;
    case Cheap::kMissingStream:
      client->SetCredentials("admin", "panel");
      answer = client->Request("DESCRIBE", client->Url("no-such-MainStream"),
                               "Accept: application/sdp\r\n");
      break;
    case Cheap::kDescribedPastTheGrace:
      client->SetCredentials("admin", "panel");
      answer =
          client->Request("DESCRIBE", client->Url(kPrivateStream), "Accept: application/sdp\r\n");
      break;
  }
  return answer.status == status ? std::move(client) : nullptr;
}

// Whatever a client without a stream asked, a newcomer may take its place
// at the cap: a real client gets in and plays, and once it plays neither it
// nor the player before it is closed for the clients that come after.
TEST(ConnectionLimits, ClientsWithoutAStreamMakeRoomWhateverTheyAsked) {
  for (const CheapCase& c : kCheapCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.UsePrivateCredentials();
    auto session = server.AddStream(kPrivateStream, test_support::VideoCodec::kH264, false);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(server.Feed(session->GetMediaSessionId(), test_support::VideoCodec::kH264));
    server.server().SetMaxConnections(3);
    if (c.kind == Cheap::kDescribedPastTheGrace) server.server().SetSetupGrace(0);
    ASSERT_TRUE(server.Start());
    auto player = Connected(server.port());
    ASSERT_NE(player, nullptr);
    player->SetCredentials("admin", "panel");
    ASSERT_TRUE(player->PlayOverTcp(kPrivateStream));
    // Each cheap client from an address of its own: no host holds two.
    std::deque<std::unique_ptr<RtspTestClient>> cheap;
    for (int i = 2; i <= 3; ++i) {
      cheap.push_back(CheapClient(server, c.kind, c.status, "127.0.0." + std::to_string(i)));
      ASSERT_NE(cheap.back(), nullptr) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 3; }));

    auto real = Connected(server.port(), "127.0.0.4");
    ASSERT_NE(real, nullptr);
    EXPECT_TRUE(cheap.front()->WaitClosed());  // the oldest cheap one made room
    cheap.pop_front();
    real->SetCredentials("admin", "panel");
    ASSERT_TRUE(real->PlayOverTcp(kPrivateStream));

    // The cheap clients that come after take each other's place, never a
    // player's.
    for (int i = 5; i <= 7; ++i) {
      cheap.push_back(CheapClient(server, c.kind, c.status, "127.0.0." + std::to_string(i)));
      ASSERT_NE(cheap.back(), nullptr) << i;
      EXPECT_TRUE(cheap.front()->WaitClosed()) << i;
      cheap.pop_front();
    }
    for (RtspTestClient* watching : {player.get(), real.get()}) {
      InterleavedPacket packet;
      EXPECT_TRUE(watching->ReadPacket(&packet));
      EXPECT_EQ(watching->Request("GET_PARAMETER", watching->Url(kPrivateStream)).status, 200);
    }
  }
}

// A flood that keeps the cap full while places free up now and then makes
// the cap's state come and go many times a second: each state is said once
// a period at most, and the clients it refused or closed are counted after.
TEST(ConnectionLimits, ACapThatComesAndGoesIsSaidOnceAPeriodWithACount) {
  char log_path[] = "/tmp/rtsp_crowding_XXXXXX";
  int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  Logger::Instance().OpenLogFile(log_path);
  const uint32_t period_ms = 2000;
  const auto started = std::chrono::steady_clock::now();
  const int rounds = 6;
  {
    TestServer server;
    server.UsePrivateCredentials();
    ASSERT_NE(server.AddStream(kPrivateStream, test_support::VideoCodec::kH264, false), nullptr);
    server.server().SetMaxConnections(2);
    server.server().SetCrowdingReportPeriod(period_ms);
    ASSERT_TRUE(server.Start());
    auto player = Connected(server.port());
    ASSERT_NE(player, nullptr);
    player->SetCredentials("admin", "panel");
    ASSERT_TRUE(player->PlayOverTcp(kPrivateStream));
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      // A client with the credentials, within its grace: the newcomer is refused.
      auto chooser = CheapClient(server, Cheap::kDescribedPastTheGrace, 200, "127.0.2.1");
      ASSERT_NE(chooser, nullptr);
      auto refused = Connected(server.port(), "127.0.2.2");
      ASSERT_NE(refused, nullptr);
      EXPECT_TRUE(refused->WaitClosed());
      // A place frees up, a silent client takes it, the next one takes its place.
      chooser->Close();
      ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 1; }));
      auto silent = Accepted(server, 2, "127.0.2.3");
      ASSERT_NE(silent, nullptr);
      auto newcomer = Connected(server.port(), "127.0.2.4");
      ASSERT_NE(newcomer, nullptr);
      EXPECT_TRUE(silent->WaitClosed());
      newcomer->Close();
      ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 1; }));
    }
    const auto flooded_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The count of the last period follows by itself.
    unsigned long long refused = 0, closed = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          refused = closed = 0;
          std::ifstream in(log_path);
          for (std::string line; std::getline(in, line);) {
            unsigned long long r = 0, c = 0;
            size_t at = line.find("at the most clients allowed: ");
            if (at != std::string::npos &&
                sscanf(line.c_str() + at, "at the most clients allowed: %llu refused, %llu", &r, &c) == 2) {
              refused += r;
              closed += c;
            }
          }
          return refused == rounds && closed == rounds;
        },
        std::chrono::milliseconds(5 * period_ms)))
        << refused << " refused, " << closed << " closed";
    const int most_lines = 1 + static_cast<int>(flooded_ms / period_ms);
    EXPECT_LE(CountLines(log_path, "further clients are refused"), most_lines);
    EXPECT_LE(CountLines(log_path, "make room for new ones"), most_lines);
    EXPECT_GE(CountLines(log_path, "further clients are refused"), 1);
    EXPECT_GE(CountLines(log_path, "make room for new ones"), 1);
  }
  Logger::Instance().CloseLogFile();
  unlink(log_path);
}

// Waits until one of the clients is closed, and takes it out of the list;
// its address, or "" when none was closed in time.
std::string TakeClosed(
    std::deque<std::pair<std::string, std::unique_ptr<RtspTestClient>>>& clients) {
  std::string address;
  WaitFor([&] {
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->second->WaitClosed(std::chrono::milliseconds(5))) {
        address = it->first;
        clients.erase(it);
        return true;
      }
    }
    return false;
  });
  return address;
}

// A flood spread over many addresses, none holding more than one place, and
// each place re-opened as soon as it is closed: a new client of an address
// that has not lost a client outlasts the flood until it plays, however many
// flood clients come meanwhile (the oldest would go, each address holding
// one place).
TEST(ConnectionLimits, AFloodSpreadOverAddressesMakesRoomBeforeANewAddress) {
  TestServer server;
  auto session = server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  ASSERT_NE(session, nullptr);
  const size_t places = 4;
  server.server().SetMaxConnections(places);
  ASSERT_TRUE(server.Start());
  std::deque<std::pair<std::string, std::unique_ptr<RtspTestClient>>> flood;
  size_t sent = 0;
  auto flood_once = [&] {
    const std::string from = "127.0.1." + std::to_string(1 + sent++ % places);
    flood.emplace_back(from, CheapClient(server, Cheap::kOptions, 200, from));
    return flood.back().second != nullptr;
  };
  for (size_t i = 0; i < places; ++i) ASSERT_TRUE(flood_once()) << i;
  // Full: each flood client takes a flood client's place, until every flood
  // address has lost one.
  std::set<std::string> lost;
  while (lost.size() < places) {
    ASSERT_LT(sent, 8 * places);
    ASSERT_TRUE(flood_once());
    const std::string address = TakeClosed(flood);
    ASSERT_NE(address, "");
    lost.insert(address);
  }

  auto real = Connected(server.port(), "127.0.0.1");
  ASSERT_NE(real, nullptr);
  EXPECT_NE(TakeClosed(flood), "");
  // Twice as many flood clients as places: the real client, silent so far,
  // is the oldest after the first few, but keeps its place.
  for (size_t i = 0; i < 2 * places; ++i) {
    ASSERT_TRUE(flood_once()) << i;
    EXPECT_NE(TakeClosed(flood), "") << i;
  }
  EXPECT_TRUE(real->PlayOverTcp("01/main"));
  EXPECT_EQ(server.server().ConnectionCount(), places);
}

// Clients that authorized and chose a stream make room only after those
// that did not, however young these are; and only once their grace to set
// the stream up is over: until then the newcomer is refused.
TEST(ConnectionLimits, AChoosingClientMakesRoomLastAndOnlyAfterItsGrace) {
  TestServer server;
  server.UsePrivateCredentials();
  ASSERT_NE(server.AddStream(kPrivateStream, test_support::VideoCodec::kH264, false), nullptr);
  server.server().SetMaxConnections(3);
  ASSERT_TRUE(server.Start());
  auto chooser = CheapClient(server, Cheap::kDescribedPastTheGrace, 200, "127.0.0.2");
  auto asker = CheapClient(server, Cheap::kOptions, 200, "127.0.0.3");
  auto player = Connected(server.port());
  ASSERT_TRUE(chooser && asker && player);
  player->SetCredentials("admin", "panel");
  ASSERT_TRUE(player->PlayOverTcp(kPrivateStream));

  server.server().SetSetupGrace(0);
  // The asker goes, though the chooser is older; then the newest client,
  // silent and of an address that has lost nothing yet.
  auto first = Connected(server.port(), "127.0.0.4");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(asker->WaitClosed());
  auto second = Connected(server.port(), "127.0.0.5");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_EQ(chooser->Request("OPTIONS", chooser->Url(kPrivateStream)).status, 200);

  // Within its grace the chooser keeps its place: with only it and the
  // player left at the cap, a newcomer is refused.
  server.server().SetSetupGrace(TcpServer::kDefaultSetupGraceMs);
  second.reset();
  ASSERT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 2; }));
  server.server().SetMaxConnections(2);
  auto refused = Connected(server.port(), "127.0.0.6");
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_EQ(chooser->Request("OPTIONS", chooser->Url(kPrivateStream)).status, 200);

  server.server().SetSetupGrace(0);
  auto last = Connected(server.port(), "127.0.0.7");
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(chooser->WaitClosed());
  last->SetCredentials("admin", "panel");
  EXPECT_TRUE(last->PlayOverTcp(kPrivateStream));
}

// Requests that move no stream on do not keep a client open: the idle clock
// runs from the connection's start whatever it asks meanwhile.
TEST(ConnectionLimits, CheapRequestsDoNotRestartTheIdleClock) {
  struct Case {
    const char* method;
    const char* suffix;
    int status;
  };
  const Case cases[] = {
      {"OPTIONS", kPrivateStream, 200},
      {"GET_PARAMETER", kPrivateStream, 200},
      {"DESCRIBE", kPrivateStream, 401},  // no credentials
  };
  const std::string accept = "Accept: application/sdp\r\n";
  TestServer server;
  server.UsePrivateCredentials();
  ASSERT_NE(server.AddStream(kPrivateStream, test_support::VideoCodec::kH264, false), nullptr);
  const int limit_ms = 600;
  server.server().SetIdleLimits(300, limit_ms);
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto client = Connected(server.port());
    ASSERT_NE(client, nullptr);
    const auto started = std::chrono::steady_clock::now();
    // A request a fifth of the limit apart, until the server closes.
    const auto give_up = started + std::chrono::milliseconds(ScaledTestMs(10 * limit_ms));
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < give_up) {
      RtspResponse answer = client->Request(c.method, client->Url(c.suffix), accept);
      if (answer.status == 0) {
        closed = client->WaitClosed();
        break;
      }
      EXPECT_EQ(answer.status, c.status);
      closed = client->WaitClosed(std::chrono::milliseconds(limit_ms / 5));
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limit_ms));
  }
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

  // Nothing asked: closed after the request limit; the asker is still open
  // then.
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_EQ(server.server().ConnectionCount(), 2u);
  // Asked, but no session plays: closed after the session limit.
  EXPECT_TRUE(asker->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return server.server().ConnectionCount() == 1; }));
  // The player outlived both limits and is still answered.
  EXPECT_EQ(player->Request("GET_PARAMETER", player->Url("01/main")).status, 200);
  EXPECT_EQ(server.server().ConnectionCount(), 1u);
}

// The talking monitor's connection carries no stream of its own here, only
// the talk: it keeps its place at the cap and stays open while it talks, and
// is closed like any other once it has been quiet for the session limit.
TEST(ConnectionLimits, TheTalkingMonitorKeepsItsPlaceWhileItTalks) {
  TestServer server;
  server.AddStream("01/main", test_support::VideoCodec::kH264, false);
  server.SetTalkingMonitor("127.0.0.2");
  // Long enough for the talk frames to come in time on a crowded machine.
  const int limit_ms = ScaledTestMs(600);
  server.server().SetIdleLimits(limit_ms / 2, limit_ms);
  server.server().SetMaxConnections(2);
  ASSERT_TRUE(server.Start());
  struct in_addr me = {};
  inet_pton(AF_INET, "127.0.0.2", &me);
  const std::string talk =
      test_support::TalkbackFrame(me.s_addr, 0, std::string(rtsp::RtspConnection::kTalkbackPcmBytes, 't'));
  auto monitor = Connected(server.port(), "127.0.0.2");
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->SendRaw(talk));
  ASSERT_TRUE(WaitFor([&] { return server.Talkback().size() == 1; }));
  // The others have the usual limits: only the cap closes them here.
  server.server().SetIdleLimits(RtspServer::kRequestTimeoutMs, RtspServer::kSessionTimeoutMs);
  auto asker = CheapClient(server, Cheap::kOptions, 200, "127.0.0.3");
  ASSERT_NE(asker, nullptr);

  auto newcomer = Connected(server.port(), "127.0.0.4");
  ASSERT_NE(newcomer, nullptr);
  EXPECT_TRUE(asker->WaitClosed());
  // Talking for three times the session limit keeps it open.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(3 * limit_ms)) {
    ASSERT_TRUE(monitor->SendRaw(talk));
    ASSERT_FALSE(monitor->WaitClosed(std::chrono::milliseconds(limit_ms / 5)));
  }
  EXPECT_TRUE(monitor->WaitClosed(std::chrono::milliseconds(5 * limit_ms)));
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
  // One descriptor for the client's socket; none is left for the server's
  // accept.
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

// Every line that a client without credentials sets off with one request or
// connection, at any level: a flood of them within one period says each once,
// and the next one said counts those held back, so the flood cannot push the
// rest of the log out.
TEST(HostileClients, LinesAnyClientSetsOffAreSaidOnceAPeriodWithACount) {
  const std::string url = "rtsp://127.0.0.1/" + std::string(kPrivateStream);
  // Requests that the parser refuses.
  const struct ParserCase {
    const char* line;
    std::string request;
  } parser_cases[] = {
      {"bad request line \"GARBAGE\"", "GARBAGE\r\n\r\n"},
      {"bad or oversized Content-Length in \"Content-Length: 99999999\"",
       "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n"},
      {"OPTIONS without CSeq", "OPTIONS " + url + " RTSP/1.0\r\n\r\n"},
      {"DESCRIBE that does not accept application/sdp", "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
      {"SETUP without Transport", "SETUP " + url + "/track0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"},
      {"PLAY without Session", "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n"},
  };
  for (const ParserCase& c : parser_cases) {
    SCOPED_TRACE(c.line);
    ExpectSaidOnceAPeriod(
        StdoutLinesOf,
        [&] {
          BufferReader buffer;
          ASSERT_TRUE(buffer.Append(c.request.data(), static_cast<uint32_t>(c.request.size())));
          RtspRequestParser parser;
          EXPECT_FALSE(parser.ParseRequest(buffer));
        },
        c.line);
  }

  // Whole connections to a server whose stream asks no credentials.
  TestServer server;
  auto session = server.AddStream(kPrivateStream, test_support::VideoCodec::kH264, false);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(server.Start());
  // A talk-back frame of 4 bytes (its length field 0), line ends up to the
  // bytes a frame waits for, then a request to answer.
  std::string talkback_then_options = std::string("#\0\0\0", 4);
  while (talkback_then_options.size() < RtspConnection::kTalkbackMinBytes) talkback_then_options += "\r\n";
  talkback_then_options += "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const struct ConnectionCase {
    const char* line;
    uint32_t request_limit_ms;
    std::function<void(RtspTestClient&)> client;
    int flood;
  } connection_cases[] = {
      {"GetLen(", 60000,
       [&](RtspTestClient& client) {
         EXPECT_EQ(client.Request("DESCRIBE", url, "Accept: application/sdp\r\n").status, 200);
       },
       40},
      {"talk-back frame of 4 bytes is shorter than its header, dropped", 60000,
       [&](RtspTestClient& client) {
         ASSERT_TRUE(client.SendRaw(talkback_then_options));
         EXPECT_EQ(client.ReadResponse().status, 200);
       },
       40},
      {"closing an idle connection (no request in 30 ms)", 30,
       [&](RtspTestClient& client) { EXPECT_TRUE(client.WaitClosed()); }, 12},
  };
  for (const ConnectionCase& c : connection_cases) {
    SCOPED_TRACE(c.line);
    server.server().SetIdleLimits(c.request_limit_ms, 60000);
    ExpectSaidOnceAPeriod(
        StdoutLinesOf,
        [&] {
          auto client = Connected(server.port());
          ASSERT_NE(client, nullptr);
          c.client(*client);
          client->Close();
          // Done with once the server has let it go.
          ASSERT_TRUE(
              WaitFor([&] { return server.server().ConnectionCount() == 0 && session->GetNumClient() == 0; }));
        },
        c.line, c.flood);
  }
}
