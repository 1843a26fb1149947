// STUN and TURN sockets against coturn (and turnutils_peer, an echo peer
// behind the relay) in a network namespace of the test's own with
// documentation addresses only: the mapped address, the host addresses a
// socket offers, the TURN allocation with the long-term challenge,
// permission, Send/Data round trip, the stale-nonce retry, the release, and
// the TURN socket's refusal of datagrams that do not come from its server.
// Where a test must read the socket's own request, a socket of the test on
// loopback plays the STUN server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coturn_lab.h"
#include "stun/orvi_p2p_stun_msg.h"
#include "stun/orvi_p2p_stun_sock.h"
#include "stun/orvi_p2p_turn_sock.h"
#include "uv_test_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

using namespace coturn_lab;

struct StunSockSeen {
  std::vector<int> status;
  std::vector<Bytes> data;
};

orvi_p2p_stun_sock* MakeStunSock(UvTestLoop& loop, StunSockSeen* seen, const char* bind_ip, uint16_t bind_port,
                                 const char* server = kServer, uint16_t server_port = 3478) {
  orvi_p2p_stun_sock_cfg cfg;
  orvi_p2p_stun_sock_cfg_default(&cfg);
  cfg.loop = loop.get();
  snprintf(cfg.server, sizeof(cfg.server), "%s", server);
  cfg.port = server_port;
  cfg.bind_addr = Addr(bind_ip, bind_port);
  cfg.on_status = [](orvi_p2p_stun_sock* s, int status) {
    static_cast<StunSockSeen*>(orvi_p2p_stun_sock_get_user_data(s))->status.push_back(status);
  };
  cfg.on_rx_data = [](orvi_p2p_stun_sock* s, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr*) {
    static_cast<StunSockSeen*>(orvi_p2p_stun_sock_get_user_data(s))->data.emplace_back(pkt, pkt + len);
  };
  orvi_p2p_stun_sock* sock = nullptr;
  EXPECT_EQ(orvi_p2p_stun_sock_create(&cfg, &sock), 0);
  if (sock != nullptr) orvi_p2p_stun_sock_set_user_data(sock, seen);
  return sock;
}

TEST(P2pStunSock, LearnsItsMappedAddressAndOffersOnlyGlobalHostAddresses) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  StunSockSeen seen;
  orvi_p2p_stun_sock* sock = MakeStunSock(loop, &seen, "0.0.0.0", 0);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  EXPECT_EQ(seen.status[0], 0);
  orvi_p2p_sockaddr mapped, local;
  orvi_p2p_stun_sock_get_info(sock, &mapped, &local);
  // No NAT here: the server sees one of our own addresses and our port.
  orvi_p2p_sockaddr hosts[4];
  unsigned count = 4;
  ASSERT_EQ(orvi_p2p_stun_sock_get_local_addrs(sock, hosts, &count), 0);
  std::vector<std::string> texts;
  for (unsigned i = 0; i < count; ++i) {
    texts.push_back(orvi_p2p_sockaddr_str(&hosts[i]));
    EXPECT_EQ(orvi_p2p_sockaddr_get_port(&hosts[i]), orvi_p2p_sockaddr_get_port(&mapped));
  }
  // Loopback and the link-local 169.254/16 address are never offered.
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_STREQ(orvi_p2p_sockaddr_str(&mapped), "192.0.2.1");
  orvi_p2p_stun_sock_destroy(sock);
}

TEST(P2pStunSock, ABindingAnswerForAnotherTransactionGoesToTheOwner) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  StunSockSeen seen;
  orvi_p2p_stun_sock* sock = MakeStunSock(loop, &seen, "192.0.2.1", 40002);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  // A Binding success from elsewhere, with a transaction id of its own.
  orvi_p2p_stun_msg* msg = nullptr;
  uint8_t id[12] = {0x11, 0x22, 0x33};
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_RESPONSE, ORVI_P2P_STUN_MAGIC, id, &msg);
  orvi_p2p_sockaddr any = Addr("203.0.113.5", 5000);
  orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &any);
  uint8_t pkt[200];
  size_t len = 0;
  ASSERT_EQ(orvi_p2p_stun_msg_encode(msg, pkt, sizeof(pkt), 0, nullptr, 0, &len), 0);
  orvi_p2p_stun_msg_destroy(msg);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(40002);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sendto(fd, pkt, len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  close(fd);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.data.empty(); }, 10000));
  EXPECT_EQ(seen.data[0], Bytes(pkt, pkt + len));
  EXPECT_EQ(seen.status.size(), 1u);
  orvi_p2p_stun_sock_destroy(sock);
}

// The last two bytes of the transaction id count the socket's requests: an
// answer that differs only there is the socket's own, to another request. It
// goes to the STUN session, which knows no such transaction and drops it; the
// owner never gets it as data, and the request stays open for its answer.
TEST(P2pStunSock, AnAnswerDifferingOnlyInTheRequestCountGoesToTheSession) {
  // The server is the test's own socket on loopback, which reads the id.
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof(at);
  ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&at), &at_len), 0);
  UvTestLoop loop;
  StunSockSeen seen;
  orvi_p2p_stun_sock* sock = MakeStunSock(loop, &seen, "127.0.0.1", 0, "127.0.0.1", ntohs(at.sin_port));
  ASSERT_NE(sock, nullptr);
  struct pollfd ready = {server, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, ScaledTestMs(5000)), 1);
  uint8_t request[512];
  struct sockaddr_in from = {};
  socklen_t from_len = sizeof(from);
  ssize_t got = recvfrom(server, request, sizeof(request), 0, reinterpret_cast<struct sockaddr*>(&from), &from_len);
  ASSERT_GE(got, 20);
  auto answer = [&](uint8_t* id) {
    orvi_p2p_stun_msg* msg = nullptr;
    orvi_p2p_stun_msg_create(ORVI_P2P_STUN_BINDING_RESPONSE, ORVI_P2P_STUN_MAGIC, id, &msg);
    orvi_p2p_sockaddr mapped = Addr("203.0.113.5", 5000);
    orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &mapped);
    uint8_t pkt[200];
    size_t len = 0;
    EXPECT_EQ(orvi_p2p_stun_msg_encode(msg, pkt, sizeof(pkt), 0, nullptr, 0, &len), 0);
    orvi_p2p_stun_msg_destroy(msg);
    sendto(server, pkt, len, 0, reinterpret_cast<struct sockaddr*>(&from), from_len);
  };
  uint8_t other_count[12];
  memcpy(other_count, request + 8, 12);
  other_count[10] ^= 0xFF;
  other_count[11] ^= 0xFF;
  answer(other_count);
  // A datagram after it that is no STUN shows where the answer went.
  const char marker[] = "not stun";
  sendto(server, marker, sizeof(marker), 0, reinterpret_cast<struct sockaddr*>(&from), from_len);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.data.empty(); }, 10000));
  EXPECT_EQ(seen.data, (std::vector<Bytes>{Bytes(marker, marker + sizeof(marker))}));
  EXPECT_TRUE(seen.status.empty());
  // The answer with the whole id completes the request.
  answer(request + 8);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 10000));
  EXPECT_EQ(seen.status, (std::vector<int>{0}));
  orvi_p2p_stun_sock_destroy(sock);
  close(server);
}

struct TurnSeen {
  std::vector<std::pair<int, int>> status;
  std::vector<Bytes> data;
  std::vector<std::string> peers;
};

orvi_p2p_turn_sock* MakeTurnSock(UvTestLoop& loop, TurnSeen* seen, const char* password, uint16_t bind_port,
                                 uint32_t refresh_ms = 480000) {
  orvi_p2p_turn_sock_cfg cfg;
  orvi_p2p_turn_sock_cfg_default(&cfg);
  cfg.loop = loop.get();
  cfg.refresh_interval = refresh_ms;
  snprintf(cfg.server, sizeof(cfg.server), "%s", kServer);
  cfg.port = 3478;
  snprintf(cfg.username, sizeof(cfg.username), "alice");
  snprintf(cfg.password, sizeof(cfg.password), "%s", password);
  cfg.bind_addr = Addr("192.0.2.1", bind_port);
  cfg.on_status = [](orvi_p2p_turn_sock* s, int status, int allocated) {
    static_cast<TurnSeen*>(orvi_p2p_turn_sock_get_user_data(s))->status.emplace_back(status, allocated);
  };
  cfg.on_rx_data = [](orvi_p2p_turn_sock* s, const orvi_p2p_turn_rx_data* rx, const orvi_p2p_sockaddr*, size_t) {
    auto* seen = static_cast<TurnSeen*>(orvi_p2p_turn_sock_get_user_data(s));
    seen->data.emplace_back(rx->data, rx->data + rx->len);
    seen->peers.emplace_back(rx->peer);
  };
  orvi_p2p_turn_sock* sock = nullptr;
  EXPECT_EQ(orvi_p2p_turn_sock_create(&cfg, &sock), 0);
  if (sock != nullptr) orvi_p2p_turn_sock_set_user_data(sock, seen);
  return sock;
}

// Sends through the relay until the echo peer's answer comes back.
bool RoundTrip(UvTestLoop& loop, orvi_p2p_turn_sock* sock, TurnSeen& seen, const Bytes& payload) {
  orvi_p2p_sockaddr peer = Addr(kPeerHost, kPeerPort);
  size_t before = seen.data.size();
  for (int i = 0; i < 50; ++i) {
    orvi_p2p_turn_sock_sendto(sock, payload.data(), payload.size(), &peer);
    if (loop.RunUntil([&] { return seen.data.size() > before; }, 200)) return seen.data.back() == payload;
  }
  return false;
}

// coturn's lines for a refused Allocate without and with a user name.
constexpr const char* kBare401 = "user <>: incoming packet message processed, error 401";
constexpr const char* kKeyed401 = "user <alice>: incoming packet message processed, error 401";

TEST(P2pTurnSock, AllocatesAndCarriesDataToAPeerAndBack) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  TurnSeen seen;
  orvi_p2p_turn_sock* sock = MakeTurnSock(loop, &seen, "wonderland", 0);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  EXPECT_EQ(seen.status[0], std::make_pair(0, 1));
  orvi_p2p_sockaddr relayed;
  ASSERT_EQ(orvi_p2p_turn_sock_get_relayed_addr(sock, &relayed), 0);
  EXPECT_STREQ(orvi_p2p_sockaddr_str(&relayed), "192.0.2.1");
  EXPECT_GE(orvi_p2p_sockaddr_get_port(&relayed), 49152);
  // The first Allocate went out bare and drew the 401 (more than one when a
  // slow answer made it send the bare request again); the keyed one passed.
  EXPECT_GE(Count(lab.Log(), kBare401), 1u) << lab.Log();
  EXPECT_EQ(Count(lab.Log(), kKeyed401), 0u) << lab.Log();

  orvi_p2p_sockaddr peer = Addr(kPeerHost, kPeerPort);
  ASSERT_EQ(orvi_p2p_turn_sock_create_permission(sock, 1, &peer), 0);
  Bytes payload;
  for (int i = 0; i < 1000; ++i) payload.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_TRUE(RoundTrip(loop, sock, seen, payload));
  EXPECT_EQ(seen.peers.back(), "192.0.2.2:3480");
  EXPECT_NE(lab.Log().find("CREATE_PERMISSION processed, success"), std::string::npos);

  // The permission list holds 32 peers: one more is refused.
  std::vector<orvi_p2p_sockaddr> many;
  for (int i = 0; i < 31; ++i) many.push_back(Addr("203.0.113.10", static_cast<uint16_t>(6000 + i)));
  EXPECT_EQ(orvi_p2p_turn_sock_create_permission(sock, 31, many.data()), 0);
  // 32 peers do not fit one message: two requests, both granted.
  EXPECT_TRUE(loop.RunUntil([&] { return Count(lab.Log(), "CREATE_PERMISSION processed, success") >= 3; }, 10000))
      << lab.Log();
  orvi_p2p_sockaddr extra = Addr("203.0.113.11", 7000);
  EXPECT_EQ(orvi_p2p_turn_sock_create_permission(sock, 1, &extra), ORVI_P2P_ETOOMANY);
  // A known peer is no new entry.
  EXPECT_EQ(orvi_p2p_turn_sock_create_permission(sock, 1, &peer), 0);

  // Release: exactly one Refresh with LIFETIME 0, seen by the server.
  orvi_p2p_turn_sock_destroy(sock);
  ASSERT_TRUE(loop.RunUntil([&] { return lab.Log().find("lifetime=0") != std::string::npos; }, 10000)) << lab.Log();
  EXPECT_EQ(Count(lab.Log(), "lifetime=0"), 1u);
  EXPECT_EQ(seen.status.size(), 1u);
}

TEST(P2pTurnSock, AStaleNonceIsAnsweredOnceAndTheAllocationLives) {
  LAB_OR_SKIP(lab, {"--stale-nonce=1"});
  UvTestLoop loop;
  TurnSeen seen;
  orvi_p2p_turn_sock* sock = MakeTurnSock(loop, &seen, "wonderland", 0, 2500);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  ASSERT_EQ(seen.status[0], std::make_pair(0, 1));
  // The Refresh after 2.5 s carries a nonce older than a second: 438 with a
  // new one, one resend, success.
  ASSERT_TRUE(loop.RunUntil([&] { return lab.Log().find("REFRESH processed, success") != std::string::npos; }, 20000))
      << lab.Log();
  EXPECT_NE(lab.Log().find("438"), std::string::npos) << lab.Log();
  EXPECT_EQ(seen.status.size(), 1u);
  orvi_p2p_sockaddr peer = Addr(kPeerHost, kPeerPort);
  ASSERT_EQ(orvi_p2p_turn_sock_create_permission(sock, 1, &peer), 0);
  EXPECT_TRUE(RoundTrip(loop, sock, seen, Bytes{1, 2, 3, 4, 5}));
  orvi_p2p_turn_sock_destroy(sock);
}

TEST(P2pTurnSock, AWrongPasswordFailsOnceAfterOneRetry) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  TurnSeen seen;
  orvi_p2p_turn_sock* sock = MakeTurnSock(loop, &seen, "guessed", 0);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  EXPECT_EQ(seen.status[0], std::make_pair(static_cast<int>(ORVI_P2P_ENOMEM), 0));
  orvi_p2p_sockaddr relayed;
  EXPECT_EQ(orvi_p2p_turn_sock_get_relayed_addr(sock, &relayed), ORVI_P2P_ENOMEM);
  // The bare request and the keyed retry were both refused (each may have
  // been sent again while its answer was slow)...
  EXPECT_GE(Count(lab.Log(), kBare401), 1u) << lab.Log();
  EXPECT_GE(Count(lab.Log(), kKeyed401), 1u) << lab.Log();
  // ...and after the failure nothing more goes out: once copies still in
  // flight are answered, no further request reaches the server, and the
  // failure is reported once.
  loop.RunUntil([] { return false; }, 500);
  std::string settled = lab.Log();
  loop.RunUntil([] { return false; }, 1500);
  EXPECT_EQ(Count(lab.Log(), "error 401"), Count(settled, "error 401")) << lab.Log();
  EXPECT_EQ(seen.status.size(), 1u);
  orvi_p2p_turn_sock_destroy(sock);
}

TEST(P2pTurnSock, DataIndicationsFromAnyoneButTheServerAreDropped) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  TurnSeen seen;
  orvi_p2p_turn_sock* sock = MakeTurnSock(loop, &seen, "wonderland", 40003);
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.status.empty(); }, 30000));
  // A Data indication as the server would send it, but from another
  // address and from the server's address with another port.
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg_create(ORVI_P2P_STUN_DATA_METHOD | ORVI_P2P_STUN_INDICATION_CLASS, ORVI_P2P_STUN_MAGIC, nullptr,
                           &msg);
  orvi_p2p_sockaddr peer = Addr(kPeerHost, kPeerPort);
  orvi_p2p_stun_msg_add_sockaddr_attr(msg, ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer);
  const uint8_t forged[] = {0xBA, 0xD0};
  orvi_p2p_stun_msg_add_binary_attr(msg, ORVI_P2P_STUN_ATTR_DATA, forged, sizeof(forged));
  uint8_t pkt[200];
  size_t len = 0;
  ASSERT_EQ(orvi_p2p_stun_msg_encode(msg, pkt, sizeof(pkt), 0, nullptr, 0, &len), 0);
  orvi_p2p_stun_msg_destroy(msg);
  struct Source {
    const char* ip;
    uint16_t port;
  } sources[] = {{"192.0.2.2", 3478}, {"192.0.2.1", 3479}};
  for (const Source& s : sources) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(s.port);
    inet_pton(AF_INET, s.ip, &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof(from)), 0) << s.ip;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(40003);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    sendto(fd, pkt, len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    close(fd);
  }
  // The genuine echo still arrives; the forged bytes never do.
  ASSERT_EQ(orvi_p2p_turn_sock_create_permission(sock, 1, &peer), 0);
  ASSERT_TRUE(RoundTrip(loop, sock, seen, Bytes{9, 8, 7}));
  for (const Bytes& d : seen.data) EXPECT_NE(d, Bytes(forged, forged + 2));
  orvi_p2p_turn_sock_destroy(sock);
}

}  // namespace
