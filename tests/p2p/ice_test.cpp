// ICE agent: pair priorities, the server list, candidate lines read within
// their field widths and bounded in number, and two agents finding each
// other over coturn's STUN in the test's own namespace, with a role
// conflict resolved by 487.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coturn_lab.h"
#include "stun/orvi_p2p_errno.h"
#include "stun/orvi_p2p_ice.h"
#include "stun/orvi_p2p_ice_rtc_path.h"
#include "uv_test_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(P2pIce, PairPriorityFollowsTheControllingSide) {
  const uint64_t host = 2130706431ull;
  EXPECT_EQ(orvi_p2p_ice_pair_priority(2130706431u, 2130706431u), (host << 32) + 2 * host + 0);
  // G > D adds one; the lower priority goes to the high half.
  EXPECT_EQ(orvi_p2p_ice_pair_priority(2130706431u, 16777215u), (16777215ull << 32) + 2 * host + 1);
  EXPECT_EQ(orvi_p2p_ice_pair_priority(16777215u, 2130706431u), (16777215ull << 32) + 2 * host + 0);
}

struct Agent {
  orvi_p2p_ice* ice = nullptr;
  std::vector<std::string> lines;
  bool gathered = false;
  int state = 0;
  std::vector<Bytes> data;
};

orvi_p2p_ice_cfg Config(UvTestLoop& loop, int role, const char* ufrag, const char* pwd, const std::string& servers) {
  orvi_p2p_ice_cfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.loop = loop.get();
  cfg.role = role;
  snprintf(cfg.ufrag, sizeof(cfg.ufrag), "%s", ufrag);
  snprintf(cfg.pwd, sizeof(cfg.pwd), "%s", pwd);
  cfg.relay_nominate_delay = 200;
  snprintf(cfg.servers, sizeof(cfg.servers), "%s", servers.c_str());
  cfg.on_candidate = [](orvi_p2p_ice* ice, int, const char* text) {
    auto* a = static_cast<Agent*>(orvi_p2p_ice_get_user_data(ice));
    if (text[0] == '\0') a->gathered = true;
    else a->lines.emplace_back(text);
  };
  cfg.on_state = [](orvi_p2p_ice* ice, int code, int) {
    static_cast<Agent*>(orvi_p2p_ice_get_user_data(ice))->state = code;
  };
  cfg.on_rx_data = [](orvi_p2p_ice* ice, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr*) {
    static_cast<Agent*>(orvi_p2p_ice_get_user_data(ice))->data.emplace_back(pkt, pkt + len);
  };
  return cfg;
}

TEST(P2pIce, AServerListThatIsNotAnArrayRefusesCreation) {
  UvTestLoop loop;
  for (const char* servers : {"{\"urls\":\"stun:192.0.2.1:3478\"}", "not json", ""}) {
    orvi_p2p_ice_cfg cfg = Config(loop, ORVI_P2P_ICE_ROLE_CONTROLLING, "abcd", "pwd", servers);
    orvi_p2p_ice* ice = nullptr;
    EXPECT_EQ(orvi_p2p_ice_create(&cfg, &ice), ORVI_P2P_ENOMEM) << servers;
    EXPECT_EQ(ice, nullptr);
  }
}

TEST(P2pIce, CandidateLinesAreReadWithinTheirFieldWidths) {
  UvTestLoop loop;
  orvi_p2p_ice_cfg cfg = Config(loop, ORVI_P2P_ICE_ROLE_CONTROLLED, "abcd", "pwd", "[]");
  orvi_p2p_ice* ice = nullptr;
  ASSERT_EQ(orvi_p2p_ice_create(&cfg, &ice), 0);
  const std::string f32(32, 'f'), f33(33, 'f');
  struct Case {
    std::string line;
    int expected;
  } cases[] = {
      {"a=candidate:1 1 UDP 2130706431 192.0.2.7 5000 typ host", 0},
      // aiortc writes 32-character foundations.
      {"a=candidate:" + f32 + " 1 udp 1694498815 198.51.100.9 6000 typ srflx", 0},
      {"a=candidate:" + f33 + " 1 udp 1694498815 198.51.100.9 6001 typ srflx", -1},
      {"a=candidate:2 1 TCP 1518280447 192.0.2.7 9 typ host tcptype active", 0},
      {"a=candidate:3 1 UDP 16777215 203.0.113.5 7000 typ relay raddr 0.0.0.0 rport 0", 0},
      {"a=candidate:4 1 UDP 100 2001:db8::5 7001 typ host", 0},
      {"a=candidate:5 1 UDP 100 192.0.2.7 70000 typ host", -1},
      {"a=candidate:6 1 UDP 100 not-an-address 7002 typ host", -1},
      {"a=candidate:7 1 UDP 100 192.0.2.7 7003 typ weird", -1},
      {"a=candidate:8 1 UDP", -1},
      {"a=candidate:9 1 UDP 100 " + std::string(80, '1') + " 7004 typ host", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(orvi_p2p_ice_add_remote_candidate(ice, c.line.c_str()), c.expected) << c.line;
  // At most 64 remote candidates: four are held, so 60 more fit.
  int refused = 0;
  for (int i = 0; i < 70; ++i) {
    std::string line = "a=candidate:9 1 UDP 100 192.0.2.8 " + std::to_string(10000 + i) + " typ host";
    if (orvi_p2p_ice_add_remote_candidate(ice, line.c_str()) == ORVI_P2P_ENOMEM) ++refused;
  }
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(orvi_p2p_ice_add_remote_candidate(ice, "end-of-candidates"), 0);
  orvi_p2p_ice_destroy(ice);
}

std::string StunServers() { return "[{\"urls\":\"stun:192.0.2.1:3478\"}]"; }

// Signals every line and the credentials of each agent to the other.
void Exchange(UvTestLoop& loop, Agent& a, Agent& b) {
  ASSERT_TRUE(loop.RunUntil([&] { return a.gathered && b.gathered; }, 30000));
  for (const std::string& l : a.lines) EXPECT_EQ(orvi_p2p_ice_add_remote_candidate(b.ice, l.c_str()), 0) << l;
  for (const std::string& l : b.lines) EXPECT_EQ(orvi_p2p_ice_add_remote_candidate(a.ice, l.c_str()), 0) << l;
  orvi_p2p_ice_add_remote_candidate(a.ice, "");
  orvi_p2p_ice_add_remote_candidate(b.ice, "");
}

// Two agents on one loop, each knowing the other's credentials.
void StartPair(UvTestLoop& loop, Agent& a, Agent& b, int role_a, int role_b, const std::string& servers_a,
               const std::string& servers_b) {
  orvi_p2p_ice_cfg ca = Config(loop, role_a, "aaaa", "passwordofagentaaaaaaaaa", servers_a);
  orvi_p2p_ice_cfg cb = Config(loop, role_b, "bbbb", "passwordofagentbbbbbbbbb", servers_b);
  ASSERT_EQ(orvi_p2p_ice_create(&ca, &a.ice), 0);
  ASSERT_EQ(orvi_p2p_ice_create(&cb, &b.ice), 0);
  orvi_p2p_ice_set_user_data(a.ice, &a);
  orvi_p2p_ice_set_user_data(b.ice, &b);
  orvi_p2p_ice_set_remote_credentials(a.ice, "bbbb", "passwordofagentbbbbbbbbb");
  orvi_p2p_ice_set_remote_credentials(b.ice, "aaaa", "passwordofagentaaaaaaaaa");
  Exchange(loop, a, b);
}

struct RoleCase {
  const char* name;
  int role_a, role_b;
};

// The session path carries the agent's lines without "a=" and line end,
// and hands the peer's (either form) back as the agent reads them.
TEST(P2pIce, CandidateLinesCrossBetweenAgentAndSessionForms) {
  struct Case {
    const char* agent;
    const char* session;
  };
  const Case kCases[] = {
      {"a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host\r\n",
       "candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host"},
      {"", ""},  // end of gathering
  };
  for (const Case& c : kCases) {
    char out[256];
    ASSERT_TRUE(orvi_p2p_ice_line_to_session(c.agent, out, sizeof(out)));
    EXPECT_STREQ(out, c.session);
    ASSERT_TRUE(orvi_p2p_ice_line_from_session(c.session, out, sizeof(out)));
    std::string agent = c.agent;
    EXPECT_EQ(std::string(out), agent.substr(0, agent.find('\r')));
  }
  // A line already in SDP form stays as it is.
  char out[256];
  ASSERT_TRUE(orvi_p2p_ice_line_from_session("a=candidate:2 1 udp 1 192.0.2.1 9 typ srflx", out, sizeof(out)));
  EXPECT_STREQ(out, "a=candidate:2 1 udp 1 192.0.2.1 9 typ srflx");
  // Too long for the room: refused, never cut.
  char small[16];
  EXPECT_FALSE(orvi_p2p_ice_line_to_session(kCases[0].agent, small, sizeof(small)));
  EXPECT_FALSE(orvi_p2p_ice_line_from_session(kCases[0].session, small, sizeof(small)));
}

TEST(P2pIce, TwoAgentsConnectAndCarryDataWhateverRolesTheyStartWith) {
  LAB_OR_SKIP(lab);
  const RoleCase cases[] = {
      {"controlling and controlled", ORVI_P2P_ICE_ROLE_CONTROLLING, ORVI_P2P_ICE_ROLE_CONTROLLED},
      {"both controlling: 487 settles it", ORVI_P2P_ICE_ROLE_CONTROLLING, ORVI_P2P_ICE_ROLE_CONTROLLING},
      {"both controlled: 487 settles it", ORVI_P2P_ICE_ROLE_CONTROLLED, ORVI_P2P_ICE_ROLE_CONTROLLED},
  };
  for (const RoleCase& c : cases) {
    UvTestLoop loop;
    Agent a, b;
    StartPair(loop, a, b, c.role_a, c.role_b, StunServers(), StunServers());
    ASSERT_TRUE(loop.RunUntil([&] { return a.state != 0 && b.state != 0; }, 40000)) << c.name;
    EXPECT_EQ(a.state, 1) << c.name;
    EXPECT_EQ(b.state, 1) << c.name;
    EXPECT_NE(orvi_p2p_ice_get_role(a.ice), orvi_p2p_ice_get_role(b.ice)) << c.name;
    orvi_p2p_ice_info info;
    orvi_p2p_ice_get_info(a.ice, &info);
    EXPECT_EQ(info.path_class, 1) << c.name;
    const uint8_t hello[] = {0x80, 1, 2, 3};
    ASSERT_EQ(orvi_p2p_ice_send(a.ice, hello, sizeof(hello)), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return !b.data.empty(); }, 5000)) << c.name;
    EXPECT_EQ(b.data[0], Bytes(hello, hello + 4));
    orvi_p2p_ice_destroy(a.ice);
    orvi_p2p_ice_destroy(b.ice);
  }
}

TEST(P2pIce, ARelayOnlyAgentConnectsThroughTurnAsPathClassTwo) {
  LAB_OR_SKIP(lab);
  UvTestLoop loop;
  Agent a, b;
  // a has only the relay: no STUN record gives it host candidates.
  std::string turn_only = "[{\"urls\":\"turn:192.0.2.1:3478\",\"username\":\"alice\",\"credential\":\"wonderland\"}]";
  StartPair(loop, a, b, ORVI_P2P_ICE_ROLE_CONTROLLING, ORVI_P2P_ICE_ROLE_CONTROLLED, turn_only, StunServers());
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_NE(a.lines[0].find("typ relay"), std::string::npos) << a.lines[0];
  ASSERT_TRUE(loop.RunUntil([&] { return a.state != 0 && b.state != 0; }, 40000));
  EXPECT_EQ(a.state, 1);
  EXPECT_EQ(b.state, 1);
  orvi_p2p_ice_info info;
  orvi_p2p_ice_get_info(a.ice, &info);
  EXPECT_EQ(info.path_class, 2);
  EXPECT_NE(info.first_relay_ok_at, 0u);
  const uint8_t hello[] = {0x80, 9, 9, 9};
  ASSERT_EQ(orvi_p2p_ice_send(a.ice, hello, sizeof(hello)), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return !b.data.empty(); }, 5000));
  ASSERT_EQ(orvi_p2p_ice_send(b.ice, hello, sizeof(hello)), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return !a.data.empty(); }, 5000));
  orvi_p2p_ice_destroy(a.ice);
  orvi_p2p_ice_destroy(b.ice);
}

}  // namespace
