// The TCP and UDP relays against the relay twin (tests/cloud/relay_twin.py)
// on the test's own loopback and a dummy IPv6 interface: every fault switch
// ends in the socket state the relay protocol gives, two clients of opposite
// types pair through the twin and exchange 4 MiB each way, the first of two
// servers to complete is selected, lost heartbeats fail the path, and a
// "tcp6:" entry is reached through the hosts file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "ProgramRunner.h"
#include "WaitUntil.h"
#include "relay_netns.h"
#include "relay_twin.h"
#include "relay/orvi_p2p_relay_path.h"
#include "relay/orvi_p2p_tcp_relay.h"
#include "relay/orvi_p2p_udp_relay.h"
#include "uv_test_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The library's event loop, run from the test thread.
using Loop = UvTestLoop;

// A token's fields, for the socket-level tests.
orvi_p2p_relay_sock_cfg SockCfg(uv_loop_t* loop, const std::string& token_text, uint32_t client_type) {
  orvi_p2p_relay_sock_cfg cfg = {};
  cJSON* token = cJSON_Parse(token_text.c_str());
  const char* url = cJSON_GetArrayItem(cJSON_GetObjectItem(token, "urls"), 0)->valuestring;
  char host[64] = {};
  int port = 0;
  sscanf(url + 5, "%63[^:]:%d", host, &port);
  cfg.loop = loop;
  cfg.client_type = client_type;
  snprintf(cfg.local_id, sizeof(cfg.local_id), "%s", client_type ? "app0002" : "door0001");
  snprintf(cfg.remote_id, sizeof(cfg.remote_id), "%s", client_type ? "door0001" : "app0002");
  snprintf(cfg.session_id, sizeof(cfg.session_id), "%s", cJSON_GetObjectItem(token, "sessionId")->valuestring);
  snprintf(cfg.user_name, sizeof(cfg.user_name), "%s", cJSON_GetObjectItem(token, "username")->valuestring);
  snprintf(cfg.credential, sizeof(cfg.credential), "%s", cJSON_GetObjectItem(token, "credential")->valuestring);
  snprintf(cfg.host, sizeof(cfg.host), "%s", host);
  cfg.port = port;
  cJSON_Delete(token);
  return cfg;
}

struct FaultCase {
  const char* name;
  const char* fault;
  int transport;
  bool reaches_stream;
  int final_state;
  int failed_from;  // -1 when the socket stays up
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RelayFault : public ::testing::TestWithParam<FaultCase> {};

std::vector<int> g_statuses;

TEST_P(RelayFault, EndsInTheProtocolsState) {
  const FaultCase& c = GetParam();
  RelayTwin twin;
  std::vector<std::string> args = {c.transport == RELAY_TCP ? "--tcp" : "--udp", "127.0.0.1:7301", "--alt",
                                   "127.0.0.2"};
  if (c.fault[0] != '\0') args.insert(args.end(), {"--fault", c.fault});
  ASSERT_TRUE(twin.Start(args));
  Loop loop;
  orvi_p2p_relay_sock_cfg cfg = SockCfg(loop.get(), twin.Token(c.transport == RELAY_TCP ? "tcpRelay" : "udpRelay"), 1);
  g_statuses.clear();
  cfg.on_status = [](RelaySock*, int status) { g_statuses.push_back(status); };
  RelaySock* sock = nullptr;
  ASSERT_EQ(relay_sock_create(c.transport, &cfg, &sock), 0);
  struct Owner {
    RelaySock* sock;
    ~Owner() { relay_sock_destroy(sock); }
  } owner{sock};
  orvi_p2p_relay_sock_stats stats = {};
  if (c.final_state == RELAY_SOCK_FAILED) {
    ASSERT_TRUE(loop.RunUntil([&] { return sock->state == RELAY_SOCK_FAILED; }, 15000)) << c.name;
  } else {
    // Up and kept up by the server's heartbeats.
    ASSERT_TRUE(loop.RunUntil([&] { return sock->state == RELAY_SOCK_STREAM && sock->stats.heartbeats >= 2; }, 15000))
        << c.name << " state " << relay_sock_state_name(sock->state);
  }
  relay_sock_get_stats(sock, &stats);
  EXPECT_EQ(stats.failed_from, c.failed_from) << c.name;
  std::vector<int> want;
  if (c.reaches_stream) want.push_back(1);
  if (c.final_state == RELAY_SOCK_FAILED) want.push_back(-1);
  EXPECT_EQ(g_statuses, want) << c.name;
  if (c.reaches_stream) {
    EXPECT_GT(stats.complete_ms, 0u);
    EXPECT_GE(stats.complete_ms, stats.response_ms);
  }
  if (strcmp(c.fault, "foreign_heartbeat") == 0) {
    EXPECT_EQ(stats.heartbeats, 0u);
  }
  if (strcmp(c.fault, "empty_datagram") == 0) {
    // The server's heartbeats after the empty datagram still find the socket
    // streaming: the empty one was ignored, not taken for a short header.
    ASSERT_TRUE(loop.RunUntil([&] { return twin.Events().find("sent empty") != std::string::npos; }, 15000));
    const uint32_t seen = sock->stats.heartbeats;
    ASSERT_TRUE(loop.RunUntil([&] { return sock->stats.heartbeats > seen; }, 15000));
    EXPECT_EQ(sock->state, RELAY_SOCK_STREAM);
    EXPECT_EQ(g_statuses, std::vector<int>{1});
  }
  if (strcmp(c.fault, "silence") == 0) {
    // TCP sends its request once; UDP again on every 50 ms tick, each copy
    // with a fresh IV, until the 10 s of REQUEST are over.
    std::istringstream events(twin.Events());
    std::string line;
    std::set<std::string> ivs;
    int heard = 0;
    while (std::getline(events, line)) {
      if (line.rfind("heard ", 0) != 0) continue;
      ++heard;
      ivs.insert(line.substr(line.rfind(' ') + 1));
    }
    if (c.transport == RELAY_TCP) {
      EXPECT_EQ(heard, 1);
    } else {
      EXPECT_GE(heard, 100);
      EXPECT_LE(heard, 205);
    }
    EXPECT_EQ(ivs.size(), static_cast<size_t>(heard));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RelayFault,
    ::testing::Values(
        FaultCase{"tcp_clean", "", RELAY_TCP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"udp_clean", "", RELAY_UDP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"tcp_no_heartbeat", "no_heartbeat", RELAY_TCP, true, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
        FaultCase{"udp_no_heartbeat", "no_heartbeat", RELAY_UDP, true, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
        FaultCase{"tcp_wrong_signature", "wrong_signature", RELAY_TCP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
        FaultCase{"tcp_status_400", "status=400", RELAY_TCP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
        FaultCase{"udp_status_1000", "status=1000", RELAY_UDP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
        FaultCase{"tcp_status_1001", "status=1001", RELAY_TCP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
        FaultCase{"tcp_duplicate_response", "duplicate_response", RELAY_TCP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"tcp_complete_before_response", "complete_before_response", RELAY_TCP, false, RELAY_SOCK_FAILED,
                  RELAY_SOCK_ACK},
        FaultCase{"tcp_unsigned_record", "unsigned_record", RELAY_TCP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"udp_unsigned_record", "unsigned_record", RELAY_UDP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"tcp_split", "split", RELAY_TCP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"tcp_coalesce", "coalesce", RELAY_TCP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"tcp_big_record", "big_record", RELAY_TCP, true, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
        FaultCase{"udp_short_datagram", "short_datagram", RELAY_UDP, true, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
        FaultCase{"udp_empty_datagram", "empty_datagram", RELAY_UDP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"udp_long_claim", "long_claim", RELAY_UDP, true, RELAY_SOCK_STREAM, -1},
        FaultCase{"udp_foreign_heartbeat", "foreign_heartbeat", RELAY_UDP, true, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
        FaultCase{"tcp_silence", "silence", RELAY_TCP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
        FaultCase{"udp_silence", "silence", RELAY_UDP, false, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// One side of a relay path as the session layer would hold it.
struct Side {
  orvi_p2p_relay_path* path = nullptr;
  std::vector<int> statuses;
  Clock::time_point up;
  Clock::time_point down;
  Bytes stream;                    // TCP: payloads in order
  std::map<uint32_t, Bytes> grams;  // UDP: datagrams by sequence number
  bool Up() const { return !statuses.empty() && statuses.back() == 1; }
};

void OnStatus(void* owner, int, int status) {
  auto* side = static_cast<Side*>(owner);
  side->statuses.push_back(status);
  (status == 1 ? side->up : side->down) = Clock::now();
}

void OnData(void* owner, int kind, const uint8_t* packet, size_t len) {
  auto* side = static_cast<Side*>(owner);
  if (kind == ORVI_P2P_PATH_TCP_RELAY) {
    side->stream.insert(side->stream.end(), packet, packet + len);
    return;
  }
  if (len < 8) return;
  uint32_t seq = static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7];
  side->grams.emplace(seq, Bytes(packet, packet + len));
}

int OpenPath(Loop* loop, Side* side, int kind, const std::string& token, uint32_t answerer) {
  orvi_p2p_relay_path_cfg cfg = {};
  cfg.loop = loop->get();
  cfg.kind = kind;
  cfg.answerer = answerer;
  cfg.local_id = answerer ? "door0001" : "app0002";
  cfg.remote_id = answerer ? "app0002" : "door0001";
  cfg.p2p_session_id = "p2p-session";
  cfg.token = token.c_str();
  cfg.on_status = OnStatus;
  cfg.on_data = OnData;
  cfg.owner = side;
  return orvi_p2p_relay_path_open(&cfg, &side->path);
}

Bytes Pattern(size_t len, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// TCP: the whole stream in 1400-byte payloads each way.
void ExchangeTcp(Loop* loop, Side* app, Side* door, size_t total) {
  Bytes up = Pattern(total, 1);
  Bytes down = Pattern(total, 2);
  for (size_t off = 0; off < total; off += 1400) {
    size_t n = std::min<size_t>(1400, total - off);
    ASSERT_EQ(orvi_p2p_relay_path_send(app->path, up.data() + off, n), 0);
    ASSERT_EQ(orvi_p2p_relay_path_send(door->path, down.data() + off, n), 0);
  }
  // Within the test's own time-out, so that a stall reports how far it got.
  ASSERT_TRUE(loop->RunUntil([&] { return door->stream.size() >= total && app->stream.size() >= total; }, 90000))
      << door->stream.size() << " / " << app->stream.size();
  EXPECT_TRUE(door->stream == up);
  EXPECT_TRUE(app->stream == down);
}

// UDP: numbered datagrams, a window at a time; what did not arrive is sent
// again (UDP may drop under load, the session's transport does the same).
Bytes Datagram(const Bytes& source, uint32_t seq, size_t chunk) {
  size_t off = static_cast<size_t>(seq) * chunk;
  size_t end = std::min(source.size(), off + chunk);
  Bytes d(8 + end - off, 0);
  d[0] = 0x01;
  d[4] = static_cast<uint8_t>(seq >> 24);
  d[5] = static_cast<uint8_t>(seq >> 16);
  d[6] = static_cast<uint8_t>(seq >> 8);
  d[7] = static_cast<uint8_t>(seq);
  std::copy(source.begin() + static_cast<long>(off), source.begin() + static_cast<long>(end), d.begin() + 8);
  return d;
}

void ExchangeUdp(Loop* loop, Side* app, Side* door, size_t total) {
  const size_t chunk = 1200;
  const uint32_t count = static_cast<uint32_t>((total + chunk - 1) / chunk);
  const uint32_t window = 48;
  Bytes up = Pattern(total, 3);
  Bytes down = Pattern(total, 4);
  for (uint32_t start = 0; start < count; start += window) {
    uint32_t end = std::min(count, start + window);
    auto done = [&] {
      for (uint32_t s = start; s < end; ++s)
        if (!door->grams.count(s) || !app->grams.count(s)) return false;
      return true;
    };
    for (int round = 0; round < 50 && !done(); ++round) {
      for (uint32_t s = start; s < end; ++s) {
        if (!door->grams.count(s)) {
          Bytes d = Datagram(up, s, chunk);
          orvi_p2p_relay_path_send(app->path, d.data(), d.size());
        }
        if (!app->grams.count(s)) {
          Bytes d = Datagram(down, s, chunk);
          orvi_p2p_relay_path_send(door->path, d.data(), d.size());
        }
      }
      loop->RunUntil(done, 300);
    }
    ASSERT_TRUE(done()) << "window at " << start;
  }
  // Each datagram arrives exactly as it was sent.
  for (uint32_t s = 0; s < count; ++s) {
    ASSERT_TRUE(door->grams[s] == Datagram(up, s, chunk)) << s;
    ASSERT_TRUE(app->grams[s] == Datagram(down, s, chunk)) << s;
  }
}

void PairAndExchange(int kind, const std::vector<std::string>& twin_args, const char* token_name, size_t total) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start(twin_args));
  Loop loop;
  Side app;
  Side door;
  ASSERT_EQ(OpenPath(&loop, &app, kind, twin.Token(token_name), 0), 0);
  ASSERT_EQ(OpenPath(&loop, &door, kind, twin.Token(token_name), 1), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return app.Up() && door.Up(); }, 15000));
  ASSERT_TRUE(WaitUntil([&] { return twin.Events().find("paired") != std::string::npos; }, 5000));
  // The twin saw one client of each type.
  EXPECT_NE(twin.Events().find(" 0\n"), std::string::npos);
  EXPECT_NE(twin.Events().find(" 1\n"), std::string::npos);
  if (kind == ORVI_P2P_PATH_TCP_RELAY)
    ExchangeTcp(&loop, &app, &door, total);
  else
    ExchangeUdp(&loop, &app, &door, total);
  EXPECT_EQ(app.statuses, std::vector<int>{1});
  EXPECT_EQ(door.statuses, std::vector<int>{1});
  orvi_p2p_relay_path_close(app.path);
  orvi_p2p_relay_path_close(door.path);
}

TEST(RelayPair, AppAndDeviceExchangeFourMiBOverTcp) {
  PairAndExchange(ORVI_P2P_PATH_TCP_RELAY, {"--tcp", "127.0.0.1:7311"}, "tcpRelay", 4u << 20);
}

TEST(RelayPair, AppAndDeviceExchangeFourMiBOverUdp) {
  PairAndExchange(ORVI_P2P_PATH_UDP_RELAY, {"--udp", "127.0.0.1:7312"}, "udpRelay", 4u << 20);
}

TEST(RelayPair, RecordsSplitAtEveryByteArriveWhole) {
  PairAndExchange(ORVI_P2P_PATH_TCP_RELAY, {"--tcp", "127.0.0.1:7313", "--fault", "split"}, "tcpRelay", 3000);
}

TEST(RelayPair, CoalescedRecordsArriveWhole) {
  PairAndExchange(ORVI_P2P_PATH_TCP_RELAY, {"--tcp", "127.0.0.1:7314", "--fault", "coalesce"}, "tcpRelay", 256u << 10);
}

TEST(RelayPath, FirstOfTwoServersToCompleteIsSelectedAndTheOtherClosed) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start({"--tcp", "127.0.0.1:7321", "--tcp", "127.0.0.1:7322", "--fault", "delay_complete@7321=700"}));
  Loop loop;
  Side app;
  ASSERT_EQ(OpenPath(&loop, &app, ORVI_P2P_PATH_TCP_RELAY, twin.Token("tcpRelay"), 0), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return app.Up(); }, 15000));
  // Both were connected and handshaken; the slower one is closed by us.
  ASSERT_TRUE(loop.RunUntil([&] { return twin.Events().find("closed tcp:7321") != std::string::npos; }, 5000))
      << twin.Events();
  std::string events = twin.Events();
  EXPECT_NE(events.find("request tcp:7321"), std::string::npos);
  EXPECT_NE(events.find("complete tcp:7322"), std::string::npos);
  EXPECT_EQ(events.find("closed tcp:7322"), std::string::npos);
  orvi_p2p_relay_stats stats = {};
  ASSERT_EQ(orvi_p2p_relay_path_get_stats(app.path, &stats), 0);
  EXPECT_STREQ(stats.selected, "127.0.0.1:7322");
  ASSERT_NE(stats.sockets, nullptr);
  EXPECT_STREQ(stats.sockets->sock.server, "127.0.0.1:7322");
  EXPECT_EQ(stats.sockets->next, nullptr);
  relay_stats_free(&stats);
  // The held-back complete still goes out to the closed connection's peer
  // address; the twin drops it and nothing reaches us.
  ASSERT_TRUE(loop.RunUntil([&] { return app.statuses.size() > 1 || Clock::now() > app.up + std::chrono::seconds(2); },
                            5000));
  EXPECT_EQ(app.statuses, std::vector<int>{1});
  EXPECT_EQ(orvi_p2p_relay_path_state(app.path), RELAY_GROUP_CONNECTED);
  orvi_p2p_relay_path_close(app.path);
}

TEST(RelayPath, LostHeartbeatsFailThePathWithinTenSeconds) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start({"--udp", "127.0.0.1:7331", "--tcp", "127.0.0.1:7331", "--fault", "no_heartbeat"}));
  Loop loop;
  Side tcp;
  Side udp;
  ASSERT_EQ(OpenPath(&loop, &tcp, ORVI_P2P_PATH_TCP_RELAY, twin.Token("tcpRelay"), 0), 0);
  ASSERT_EQ(OpenPath(&loop, &udp, ORVI_P2P_PATH_UDP_RELAY, twin.Token("udpRelay"), 0), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return tcp.statuses.size() == 2 && udp.statuses.size() == 2; }, 20000));
  for (Side* side : {&tcp, &udp}) {
    EXPECT_EQ(side->statuses, (std::vector<int>{1, -1}));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(side->down - side->up).count();
    EXPECT_GE(ms, 9500);
    EXPECT_LE(ms, 11000);  // the keepalive is 10 s; the rest is one tick
    EXPECT_EQ(orvi_p2p_relay_path_state(side->path), RELAY_GROUP_FAILED);
    EXPECT_EQ(orvi_p2p_relay_path_send(side->path, reinterpret_cast<const uint8_t*>("x"), 1), RELAY_ERR_ARG);
  }
  orvi_p2p_relay_path_close(tcp.path);
  orvi_p2p_relay_path_close(udp.path);
}

// The server's heartbeats stop but it goes on relaying: what it relays
// shows it alive, and the paths stay up for as long as data comes (here
// 14 s, past the 10-second keepalive); once nothing comes any more, they
// fail 10 s later. On a starved machine the heartbeats wait behind the
// data, or drop among it, while the relay works.
TEST(RelayPath, RelayedDataKeepsAPathWithoutHeartbeatsAlive) {
  // A twin per transport: each pairs one app and one door of a session.
  RelayTwin tcp_twin, udp_twin;
  ASSERT_TRUE(tcp_twin.Start({"--tcp", "127.0.0.1:7332", "--fault", "no_heartbeat"}));
  ASSERT_TRUE(udp_twin.Start({"--udp", "127.0.0.1:7333", "--fault", "no_heartbeat"}));
  Loop loop;
  Side tcp_app, tcp_door, udp_app, udp_door;
  Side* sides[] = {&tcp_app, &tcp_door, &udp_app, &udp_door};
  ASSERT_EQ(OpenPath(&loop, &tcp_app, ORVI_P2P_PATH_TCP_RELAY, tcp_twin.Token("tcpRelay"), 0), 0);
  ASSERT_EQ(OpenPath(&loop, &tcp_door, ORVI_P2P_PATH_TCP_RELAY, tcp_twin.Token("tcpRelay"), 1), 0);
  ASSERT_EQ(OpenPath(&loop, &udp_app, ORVI_P2P_PATH_UDP_RELAY, udp_twin.Token("udpRelay"), 0), 0);
  ASSERT_EQ(OpenPath(&loop, &udp_door, ORVI_P2P_PATH_UDP_RELAY, udp_twin.Token("udpRelay"), 1), 0);
  ASSERT_TRUE(loop.RunUntil([&] {
    for (Side* side : sides)
      if (!side->Up()) return false;
    return true;
  }, 15000));
  Bytes source = Pattern(1200, 5);
  auto start = Clock::now();
  // The quiet time counts from the last datagram sent, not from the end of
  // the wait after it, which a starved process may overrun by seconds.
  auto quiet = start;
  for (uint32_t seq = 0; Clock::now() - start < std::chrono::seconds(14); ++seq) {
    Bytes d = Datagram(source, 0, 1200);
    d[7] = static_cast<uint8_t>(seq);
    for (Side* side : sides) orvi_p2p_relay_path_send(side->path, d.data(), d.size());
    quiet = Clock::now();
    auto next = quiet + std::chrono::milliseconds(500);
    loop.RunUntil([next] { return Clock::now() >= next; }, 5000);
  }
  for (Side* side : sides) EXPECT_EQ(side->statuses, std::vector<int>{1});
  ASSERT_TRUE(loop.RunUntil([&] {
    for (Side* side : sides)
      if (side->statuses.size() < 2) return false;
    return true;
  }, 20000));
  for (Side* side : sides) {
    EXPECT_EQ(side->statuses, (std::vector<int>{1, -1}));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(side->down - quiet).count(), 8500);
    orvi_p2p_relay_path_close(side->path);
  }
}

// A loop held up for longer than the keepalive (a starved process; the
// test holds it by not running it) has the server's heartbeats waiting in
// its sockets: they are read before the keepalive may fail the path.
TEST(RelayPath, HeartbeatsWaitingUnreadAfterAHeldLoopKeepThePath) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start({"--udp", "127.0.0.1:7334", "--tcp", "127.0.0.1:7334"}));
  Loop loop;
  Side tcp;
  Side udp;
  ASSERT_EQ(OpenPath(&loop, &tcp, ORVI_P2P_PATH_TCP_RELAY, twin.Token("tcpRelay"), 0), 0);
  ASSERT_EQ(OpenPath(&loop, &udp, ORVI_P2P_PATH_UDP_RELAY, twin.Token("udpRelay"), 0), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return tcp.Up() && udp.Up(); }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));  // the loop is held meanwhile
  auto next = Clock::now() + std::chrono::milliseconds(1500);
  loop.RunUntil([next] { return Clock::now() >= next; }, 5000);
  EXPECT_EQ(tcp.statuses, std::vector<int>{1});
  EXPECT_EQ(udp.statuses, std::vector<int>{1});
  orvi_p2p_relay_path_close(tcp.path);
  orvi_p2p_relay_path_close(udp.path);
}

// Over UDP the heartbeats of a held loop can wait behind more datagrams than
// one turn of the loop reads (late copies of the handshake's answers on a
// crowded machine; here records from the server's address that show
// nothing): the expired keepalive lets the loop read on until they are in.
TEST(RelayPath, HeartbeatsBehindManyDatagramsAfterAHeldLoopKeepTheSocket) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start({"--udp", "127.0.0.1:7335"}));
  Loop loop;
  orvi_p2p_relay_sock_cfg cfg = SockCfg(loop.get(), twin.Token("udpRelay"), 1);
  g_statuses.clear();
  cfg.on_status = [](RelaySock*, int status) { g_statuses.push_back(status); };
  RelaySock* sock = nullptr;
  ASSERT_EQ(relay_sock_create(RELAY_UDP, &cfg, &sock), 0);
  struct Owner {
    RelaySock* sock;
    ~Owner() { relay_sock_destroy(sock); }
  } owner{sock};
  ASSERT_TRUE(loop.RunUntil([&] { return sock->state == RELAY_SOCK_STREAM && sock->stats.heartbeats >= 1; }, 15000));
  // Just after a heartbeat came in, so that the next ones queue behind the
  // records sent here.
  const uint32_t seen = sock->stats.heartbeats;
  ASSERT_TRUE(loop.RunUntil([&] { return sock->stats.heartbeats > seen; }, 5000));
  struct sockaddr_in local = {};
  socklen_t local_len = sizeof(local);
  ASSERT_EQ(getsockname(sock->fd, reinterpret_cast<struct sockaddr*>(&local), &local_len), 0);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  const uint8_t handshake_record[] = {0xF4, 0x00, 0x00, 0x00};
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(sendto(sender, handshake_record, sizeof(handshake_record), 0, reinterpret_cast<struct sockaddr*>(&local),
                     sizeof(local)),
              static_cast<ssize_t>(sizeof(handshake_record)));
  }
  close(sender);
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));  // the loop is held meanwhile
  auto next = Clock::now() + std::chrono::milliseconds(1500);
  loop.RunUntil([next] { return Clock::now() >= next; }, 5000);
  EXPECT_EQ(sock->state, RELAY_SOCK_STREAM);
  EXPECT_EQ(g_statuses, std::vector<int>{1});
  EXPECT_GT(sock->stats.heartbeats, seen + 1);
}

TEST(RelayPath, TokensWithoutTheFourTextsGiveNoPath) {
  Loop loop;
  const char* bad[] = {
      "not json",
      "[1]",
      "{\"urls\":\"tcp4:127.0.0.1:1\",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
      "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
      "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"domain\":\"d\",\"username\":\"u\",\"credential\":\"c\"}",
      "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"domain\":\"d\",\"sessionId\":\"s\",\"credential\":\"c\"}",
      "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\"}",
      "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"domain\":\"\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
  };
  for (int kind : {ORVI_P2P_PATH_TCP_RELAY, ORVI_P2P_PATH_UDP_RELAY}) {
    for (const char* token : bad) {
      Side side;
      EXPECT_EQ(OpenPath(&loop, &side, kind, token, 0), RELAY_ERR_CREATE) << token;
      EXPECT_EQ(side.path, nullptr);
    }
  }
}

TEST(RelayPath, UnusableEntriesFailAfterTheHandshakePhase) {
  Loop loop;
  Side side;
  ASSERT_EQ(OpenPath(&loop, &side, ORVI_P2P_PATH_TCP_RELAY,
                     "{\"urls\":[\"tls4:127.0.0.1:443\",\"tls6:x:443\",\"bogus\",\"tcp4:127.0.0.1\"],"
                     "\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
                     0),
            0);
  EXPECT_EQ(orvi_p2p_relay_path_send(side.path, reinterpret_cast<const uint8_t*>("x"), 1), RELAY_ERR_ARG);
  auto start = Clock::now();
  ASSERT_TRUE(loop.RunUntil([&] { return !side.statuses.empty(); }, 15000));
  EXPECT_EQ(side.statuses, std::vector<int>{-1});
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 9900);
  orvi_p2p_relay_path_close(side.path);
}

TEST(RelayPath, DestroyingWhileConnectingLeavesNoHandleBehind) {
  RelayTwin twin;
  ASSERT_TRUE(twin.Start({"--tcp", "127.0.0.1:7341", "--udp", "127.0.0.1:7341"}));
  Loop loop;
  // Destroyed at every stage of the handshake: pending connects, name
  // resolutions and writes complete later and find nothing.
  for (int wait_ms : {0, 1, 5, 20, 60}) {
    Side tcp;
    Side udp;
    Side named;
    ASSERT_EQ(OpenPath(&loop, &tcp, ORVI_P2P_PATH_TCP_RELAY, twin.Token("tcpRelay"), 0), 0);
    ASSERT_EQ(OpenPath(&loop, &udp, ORVI_P2P_PATH_UDP_RELAY, twin.Token("udpRelay"), 0), 0);
    ASSERT_EQ(OpenPath(&loop, &named, ORVI_P2P_PATH_TCP_RELAY,
                       "{\"urls\":[\"tcp4:relay.orvi.example:7341\"],\"domain\":\"d\",\"sessionId\":\"s\","
                       "\"username\":\"u\",\"credential\":\"c\"}",
                       0),
              0);
    loop.RunUntil([] { return false; }, wait_ms);
    orvi_p2p_relay_path_close(tcp.path);
    orvi_p2p_relay_path_close(udp.path);
    orvi_p2p_relay_path_close(named.path);
  }
  EXPECT_EQ(loop.Close(), 0);
}

// A veth interface with a global IPv6 address and the test's hosts file
// bound over /etc/hosts in a mount namespace of this process.
bool EnterIpv6WithHosts(const char* address, const char* name) {
  if (system("ip link add relay6 type veth peer name relay6peer && ip link set relay6peer up && ip link set relay6 up") != 0)
    return false;
  std::string add = std::string("ip -6 addr replace ") + address + "/64 dev relay6 nodad";
  if (system(add.c_str()) != 0) return false;
  return BindHostsFile(address, name);
}

TEST(RelayPath, Tcp6EntryReachesTheTwinThroughTheHostsFile) {
  if (RanInFreshProcess()) return;
  ASSERT_TRUE(EnterIpv6WithHosts("2001:db8:32::1", "relay.orvi.example"));
  PairAndExchange(ORVI_P2P_PATH_TCP_RELAY, {"--tcp", "[2001:db8:32::1]:7351", "--domain", "relay.orvi.example"},
                  "tcpRelay", 256u << 10);
}

TEST(RelayPath, Udp6EntryReachesTheTwinThroughTheHostsFile) {
  if (RanInFreshProcess()) return;
  ASSERT_TRUE(EnterIpv6WithHosts("2001:db8:32::1", "relay.orvi.example"));
  PairAndExchange(ORVI_P2P_PATH_UDP_RELAY, {"--udp", "[2001:db8:32::1]:7352", "--domain", "relay.orvi.example"},
                  "udpRelay", 256u << 10);
}

}  // namespace
