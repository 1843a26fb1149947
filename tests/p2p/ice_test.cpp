// ICE agent: pair priorities, the server list, candidate lines read within
// their field widths and bounded in number, and two agents finding each
// other over coturn's STUN in the test's own namespace, with a role
// conflict resolved by 487; a controlled agent taking the nomination in
// whatever order a peer's checks, answers and candidates reach it; a peer
// behind NAT64 whose checks come from its relay's address inside IPv6; the
// role-conflict rule against a scripted peer claiming the agent's role.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coturn_lab.h"
#include "stun/orvi_p2p_errno.h"
#include "stun/orvi_p2p_ice.h"
#include "stun/orvi_p2p_ice_rtc_path.h"
#include "stun/orvi_p2p_stun_session.h"
#include "stun/orvi_p2p_udp_util.h"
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

// The session signals the agent's lines as they are ("a=candidate:...\r\n",
// the form peers read), and hands the peer's back in the form the agent
// reads, whichever of the forms in use the peer wrote.
TEST(P2pIce, CandidateLinesCrossBetweenAgentAndSessionForms) {
  const char* kAgent = "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host\r\n";
  char out[256];
  ASSERT_TRUE(orvi_p2p_ice_line_to_session(kAgent, out, sizeof(out)));
  EXPECT_STREQ(out, kAgent);
  ASSERT_TRUE(orvi_p2p_ice_line_to_session("", out, sizeof(out)));  // end of gathering
  EXPECT_STREQ(out, "");
  struct Case {
    const char* peer;
    const char* agent;
  };
  const Case kCases[] = {
      {"a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host\r\n",
       "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host"},
      {"a=candidate:2 1 udp 1 192.0.2.1 9 typ srflx", "a=candidate:2 1 udp 1 192.0.2.1 9 typ srflx"},
      {"candidate:3 1 udp 5 192.0.2.2 7 typ relay raddr 0.0.0.0 rport 0",
       "a=candidate:3 1 udp 5 192.0.2.2 7 typ relay raddr 0.0.0.0 rport 0"},
      {"", ""},  // the peer's end of candidates
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(orvi_p2p_ice_line_from_session(c.peer, out, sizeof(out))) << c.peer;
    EXPECT_STREQ(out, c.agent);
  }
  // Too long for the room: refused, never cut.
  char small[16];
  EXPECT_FALSE(orvi_p2p_ice_line_to_session(kAgent, small, sizeof(small)));
  EXPECT_FALSE(orvi_p2p_ice_line_from_session(kCases[2].peer, small, sizeof(small)));
}

// A peer written out by hand: one UDP socket and a STUN session with the
// short-term credentials, so the test decides the order in which its checks,
// its answers and its candidate line reach the agent. Its checks claim the
// role and tie-breaker it is given (controlling by default). It answers the
// agent's checks with a mapped address of its choice, as a NAT in front of
// the agent would; while held, it keeps them unanswered, to answer them
// later as the test dictates.
class ScriptedPeer {
 public:
  static constexpr const char* kUfrag = "peer";
  static constexpr const char* kPwd = "passwordofthescriptedpeer";

  ScriptedPeer(UvTestLoop& loop, const char* ip, uint16_t port, const char* mapped) {
    addr_ = coturn_lab::Addr(ip, port);
    mapped_ = coturn_lab::Addr(mapped, 40000);
    orvi_p2p_stun_session_cfg cfg;
    orvi_p2p_stun_session_cfg_default(&cfg);
    cfg.loop = loop.get();
    cfg.use_fingerprint = 1;
    cfg.on_send_msg = [](orvi_p2p_stun_session* s, void*, const uint8_t* pkt, size_t len,
                         const orvi_p2p_sockaddr* dest) {
      auto* self = static_cast<ScriptedPeer*>(orvi_p2p_stun_session_get_user_data(s));
      return orvi_p2p_udp_try_send(self->udp_, pkt, len, dest) < 0 ? -1 : 0;
    };
    cfg.on_rx_request = [](orvi_p2p_stun_session* s, void*, const orvi_p2p_stun_msg* msg,
                           const orvi_p2p_sockaddr* src) {
      auto* self = static_cast<ScriptedPeer*>(orvi_p2p_stun_session_get_user_data(s));
      Seen seen = {0, 0, {}};
      const orvi_p2p_stun_attr* ing = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLING, 0);
      const orvi_p2p_stun_attr* ed = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLED, 0);
      if (ing != nullptr) seen = {ORVI_P2P_ICE_ROLE_CONTROLLING, ing->value64, {}};
      else if (ed != nullptr) seen = {ORVI_P2P_ICE_ROLE_CONTROLLED, ed->value64, {}};
      memcpy(seen.tsx, msg->tsx_id, sizeof(seen.tsx));
      self->seen.push_back(seen);
      if (self->hold) {
        bool known = false;
        for (const Held& h : self->held_) known |= memcmp(h.tsx, msg->tsx_id, sizeof(h.tsx)) == 0;
        if (!known) {
          Held h{Bytes(self->rx_pkt_, self->rx_pkt_ + self->rx_len_), *src, {}};
          memcpy(h.tsx, msg->tsx_id, sizeof(h.tsx));
          self->held_.push_back(h);
        }
        return 0;
      }
      int ret;
      if (self->answer_ != 0) {
        ret = orvi_p2p_stun_session_respond(s, nullptr, msg, nullptr, self->answer_, nullptr, src);
      } else {
        orvi_p2p_stun_tmpl* tmpl = nullptr;
        orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_RESPONSE, src, &tmpl);
        orvi_p2p_stun_msg_add_sockaddr_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &self->mapped_);
        ret = orvi_p2p_stun_session_respond(s, nullptr, msg, tmpl, 0, nullptr, src);
        orvi_p2p_stun_tmpl_destroy(tmpl);
      }
      self->answered++;
      return ret;
    };
    cfg.on_request_complete = [](orvi_p2p_stun_session* s, void*, orvi_p2p_stun_tmpl* tmpl, int status,
                                 const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr*) {
      auto* self = static_cast<ScriptedPeer*>(orvi_p2p_stun_session_get_user_data(s));
      self->results.push_back(status);
      const orvi_p2p_stun_attr* mapped =
          response == nullptr ? nullptr : orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
      self->mapped_to_me.push_back(mapped != nullptr && orvi_p2p_sockaddr_cmp(&mapped->sockaddr, &self->addr_) == 0);
      orvi_p2p_stun_tmpl_destroy(tmpl);
    };
    EXPECT_EQ(orvi_p2p_stun_session_create(&cfg, &sess_), 0);
    orvi_p2p_stun_session_set_user_data(sess_, this);
    orvi_p2p_stun_auth_cred cred = {this, GetCred, nullptr};
    orvi_p2p_stun_session_set_credential(sess_, &cred);
    EXPECT_EQ(orvi_p2p_udp_open(loop.get(), &addr_, buf_, sizeof(buf_), Rx, this, &udp_), 0);
  }
  ~ScriptedPeer() {
    orvi_p2p_udp_close(udp_);
    orvi_p2p_stun_session_destroy(sess_);
  }

  // A check to the agent's address in the peer's role, nominating or not.
  void Check(const orvi_p2p_sockaddr& to, bool nominate) {
    orvi_p2p_stun_tmpl* tmpl = nullptr;
    ASSERT_EQ(orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_REQUEST, &to, &tmpl), 0);
    orvi_p2p_stun_msg_add_uint_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_PRIORITY, 1862270975u);
    if (nominate) orvi_p2p_stun_msg_add_empty_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_USE_CANDIDATE);
    orvi_p2p_stun_msg_add_uint64_attr(tmpl->attrs,
                                      role == ORVI_P2P_ICE_ROLE_CONTROLLING ? ORVI_P2P_STUN_ATTR_ICE_CONTROLLING
                                                                           : ORVI_P2P_STUN_ATTR_ICE_CONTROLLED,
                                      tie_breaker);
    ASSERT_EQ(orvi_p2p_stun_session_send_request(sess_, nullptr, tmpl), 0);
  }
  // Answers every held check of the agent with `status` (0: success with
  // the mapped address, else that error); later ones get success.
  void Release(int status) {
    hold = false;
    answer_ = status;
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& h : held) {
      rx_pkt_ = h.pkt.data();
      rx_len_ = h.pkt.size();
      orvi_p2p_stun_session_on_rx_pkt(sess_, nullptr, h.pkt.data(), h.pkt.size(), nullptr, &h.src);
    }
    answer_ = 0;
  }
  std::string CandidateLine() const {
    return std::string("a=candidate:77 1 UDP 2130706431 ") + orvi_p2p_sockaddr_str(&addr_) + " " +
           std::to_string(orvi_p2p_sockaddr_get_port(&addr_)) + " typ host";
  }

  std::string agent_ufrag, agent_pwd;
  int role = ORVI_P2P_ICE_ROLE_CONTROLLING;
  uint64_t tie_breaker = 0xFFFFFFFF12345678ull;
  bool hold = false;
  int answered = 0;
  // The outcome of each of the peer's checks, and whether its success
  // answer mapped the peer's own address.
  std::vector<int> results;
  std::vector<bool> mapped_to_me;
  // Every check of the agent as it arrived (retransmissions included): the
  // role it claimed (0 for none) with its tie-breaker, and its transaction.
  struct Seen {
    int role;
    uint64_t tie_breaker;
    uint8_t tsx[12];
  };
  std::vector<Seen> seen;
  std::vector<Bytes> data;

 private:
  struct Held {
    Bytes pkt;
    orvi_p2p_sockaddr src;
    uint8_t tsx[12];
  };

  static void Rx(void* owner, const uint8_t* pkt, long nread, const orvi_p2p_sockaddr* src) {
    auto* self = static_cast<ScriptedPeer*>(owner);
    if (nread <= 0) return;
    size_t len = static_cast<size_t>(nread);
    if (orvi_p2p_stun_msg_check(pkt, len, ORVI_P2P_STUN_IS_DATAGRAM | ORVI_P2P_STUN_NO_FINGERPRINT_CHECK) == 0) {
      self->rx_pkt_ = pkt;
      self->rx_len_ = len;
      orvi_p2p_stun_session_on_rx_pkt(self->sess_, nullptr, pkt, len, nullptr, src);
    } else
      self->data.emplace_back(pkt, pkt + len);
  }
  // Requests out: "agent:peer" keyed with the agent's password; answers
  // and what comes in keyed with the peer's own.
  static int GetCred(void* user_data, int incoming, int response, const char*, size_t,
                     orvi_p2p_stun_auth_info* out) {
    auto* self = static_cast<ScriptedPeer*>(user_data);
    if (!incoming && !response)
      return orvi_p2p_stun_short_term_cred((self->agent_ufrag + ":" + kUfrag).c_str(), self->agent_pwd.c_str(), out);
    if (incoming && response) return orvi_p2p_stun_short_term_cred("", self->agent_pwd.c_str(), out);
    std::string user = incoming ? std::string(kUfrag) + ":" + self->agent_ufrag : std::string(kUfrag);
    return orvi_p2p_stun_short_term_cred(user.c_str(), kPwd, out);
  }

  orvi_p2p_sockaddr addr_, mapped_;
  orvi_p2p_stun_session* sess_ = nullptr;
  uv_udp_t* udp_ = nullptr;
  uint8_t buf_[2048];
  const uint8_t* rx_pkt_ = nullptr;  // the datagram the session is reading
  size_t rx_len_ = 0;
  std::vector<Held> held_;
  int answer_ = 0;  // to the agent's checks: 0 success, else that error
};

// The address of the agent's first candidate (a host one), once gathered.
testing::AssertionResult FirstCandidateAddress(UvTestLoop& loop, const Agent& agent, orvi_p2p_sockaddr* to) {
  if (!loop.RunUntil([&] { return !agent.lines.empty(); }, 5000)) return testing::AssertionFailure() << "no candidate";
  char ip[64] = {0};
  int port = 0;
  if (sscanf(agent.lines[0].c_str(), "a=candidate:%*s %*d %*s %*u %63s %d", ip, &port) != 2) {
    return testing::AssertionFailure() << "unread candidate " << agent.lines[0];
  }
  *to = coturn_lab::Addr(ip, static_cast<uint16_t>(port));
  return testing::AssertionSuccess();
}

enum NominationOrder { kAfterTriggeredCheckSucceeded, kBeforeCredentials, kAfterCandidates };

// The scripted peer checks the agent, then nominates, in the given order
// against the agent's own triggered check, the credentials and the peer's
// candidate line; the agent must connect and carry data.
void NominateInOrder(UvTestLoop& loop, Agent& agent, ScriptedPeer& peer, NominationOrder order) {
  orvi_p2p_sockaddr to;
  ASSERT_TRUE(FirstCandidateAddress(loop, agent, &to));
  auto credentials = [&] { orvi_p2p_ice_set_remote_credentials(agent.ice, ScriptedPeer::kUfrag, ScriptedPeer::kPwd); };
  auto candidates = [&] {
    EXPECT_EQ(orvi_p2p_ice_add_remote_candidate(agent.ice, peer.CandidateLine().c_str()), 0);
    orvi_p2p_ice_add_remote_candidate(agent.ice, "");
  };
  if (order == kAfterCandidates) {
    credentials();
    candidates();
  }
  if (order == kAfterTriggeredCheckSucceeded) credentials();
  peer.Check(to, false);
  ASSERT_TRUE(loop.RunUntil([&] { return peer.results.size() == 1; }, 5000));
  if (order == kAfterTriggeredCheckSucceeded) {
    // The agent's triggered check, answered with the mapped address.
    orvi_p2p_ice_info info;
    ASSERT_TRUE(loop.RunUntil([&] {
      orvi_p2p_ice_get_info(agent.ice, &info);
      return info.first_direct_ok_at != 0;
    }, 5000));
  }
  peer.Check(to, true);
  ASSERT_TRUE(loop.RunUntil([&] { return peer.results.size() == 2; }, 5000));
  EXPECT_EQ(peer.results, (std::vector<int>{0, 0}));
  if (order == kBeforeCredentials) credentials();
  ASSERT_TRUE(loop.RunUntil([&] { return agent.state != 0; }, 5000)) << "the agent never connected";
  EXPECT_EQ(agent.state, 1);
  // The candidate line after the nomination changes nothing.
  if (order != kAfterCandidates) candidates();
  const uint8_t hello[] = {0x80, 7, 7, 7};
  ASSERT_EQ(orvi_p2p_ice_send(agent.ice, hello, sizeof(hello)), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return !peer.data.empty(); }, 5000));
  EXPECT_EQ(peer.data[0], Bytes(hello, hello + 4));
  EXPECT_GT(peer.answered, 0);
}

// The controlled agent must connect on the peer's nomination whether it
// comes after the agent's own triggered check has already succeeded (the
// valid pair then has the mapped local address, not the one the check was
// received on), while that check still waits for the credentials, or
// after the candidates; the peer's candidate line may come last.
TEST(P2pIce, AControlledAgentTakesTheNominationWhateverItsOrder) {
  if (!coturn_lab::EnterLab()) GTEST_SKIP() << "cannot make the test's network namespace";
  struct Case {
    const char* name;
    NominationOrder order;
  } cases[] = {
      {"nomination after the triggered check succeeded", kAfterTriggeredCheckSucceeded},
      {"nomination before the credentials", kBeforeCredentials},
      {"nomination after credentials and candidates", kAfterCandidates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UvTestLoop loop;
    Agent agent;
    // Nobody answers on that STUN port: the host candidates are all the
    // agent has, as when the peer's check beats the server's answer.
    orvi_p2p_ice_cfg cfg = Config(loop, ORVI_P2P_ICE_ROLE_CONTROLLED, "dev", "passwordoftheagentundertest",
                                  "[{\"urls\":\"stun:192.0.2.1:3497\"}]");
    ASSERT_EQ(orvi_p2p_ice_create(&cfg, &agent.ice), 0);
    orvi_p2p_ice_set_user_data(agent.ice, &agent);
    {
      ScriptedPeer peer(loop, coturn_lab::kPeerHost, 3496, "198.51.100.7");
      peer.agent_ufrag = "dev";
      peer.agent_pwd = "passwordoftheagentundertest";
      NominateInOrder(loop, agent, peer, c.order);
      orvi_p2p_ice_destroy(agent.ice);
    }
    loop.RunUntil([] { return false; }, 20);
    if (HasFatalFailure()) return;
  }
}

// A peer behind NAT64 whose checks arrive from an IPv6 address embedding
// its TURN relay's IPv4 address is relayed (path class 2), whether its relay
// line comes before its checks or after them; an IPv6 peer without such a
// line stays a direct prflx one (path class 1 once its candidates are all
// known).
TEST(P2pIce, ChecksFromARelayInsideIpv6AreRelayed) {
  if (!coturn_lab::EnterLab()) GTEST_SKIP() << "cannot make the test's network namespace";
  // 198.51.100.7 is c633:6407: the peer's address embeds it.
  const char* kAdd = "ip addr add 2001:db8::1/64 dev eth0 nodad && ip addr add 2001:db8::c633:6407/128 dev eth0 nodad";
  const char* kDel = "ip addr del 2001:db8::1/64 dev eth0; ip addr del 2001:db8::c633:6407/128 dev eth0";
  ASSERT_EQ(system(kAdd), 0);
  const std::string relay_line = "a=candidate:55 1 UDP 16777215 198.51.100.7 40000 typ relay";
  enum When { kLineFirst, kLineAfterCheck, kNoLine };
  struct Case {
    const char* name;
    When when;
    int path;
  } cases[] = {
      {"relay line before the checks", kLineFirst, 2},
      {"relay line after the first check", kLineAfterCheck, 2},
      {"no relay line: a direct IPv6 peer", kNoLine, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UvTestLoop loop;
    Agent agent;
    // A server by name gives the agent an IPv6 socket; the name does not
    // resolve here, so host candidates are all it has.
    orvi_p2p_ice_cfg cfg = Config(loop, ORVI_P2P_ICE_ROLE_CONTROLLED, "dev", "passwordoftheagentundertest",
                                  "[{\"urls\":\"stun:stun.invalid:3478\"}]");
    ASSERT_EQ(orvi_p2p_ice_create(&cfg, &agent.ice), 0);
    orvi_p2p_ice_set_user_data(agent.ice, &agent);
    {
      ScriptedPeer peer(loop, "2001:db8::c633:6407", 3496, "2001:db8::99");
      peer.agent_ufrag = "dev";
      peer.agent_pwd = "passwordoftheagentundertest";
      [&] {
        orvi_p2p_sockaddr to;
        ASSERT_TRUE(FirstCandidateAddress(loop, agent, &to));
        ASSERT_EQ(to.family, AF_INET6) << agent.lines[0];
        orvi_p2p_ice_set_remote_credentials(agent.ice, ScriptedPeer::kUfrag, ScriptedPeer::kPwd);
        if (c.when == kLineFirst) {
          ASSERT_EQ(orvi_p2p_ice_add_remote_candidate(agent.ice, relay_line.c_str()), 0);
        }
        peer.Check(to, false);
        ASSERT_TRUE(loop.RunUntil([&] { return peer.results.size() == 1; }, 5000));
        if (c.when == kLineAfterCheck) {
          ASSERT_EQ(orvi_p2p_ice_add_remote_candidate(agent.ice, relay_line.c_str()), 0);
        }
        orvi_p2p_ice_add_remote_candidate(agent.ice, "");
        peer.Check(to, true);
        ASSERT_TRUE(loop.RunUntil([&] { return agent.state != 0; }, 5000)) << "the agent never connected";
        EXPECT_EQ(agent.state, 1);
        orvi_p2p_ice_info info;
        orvi_p2p_ice_get_info(agent.ice, &info);
        EXPECT_EQ(info.path_class, c.path);
        EXPECT_STREQ(info.remote_addr, "2001:db8::c633:6407:3496");
        const uint8_t hello[] = {0x80, 6, 6, 6};
        ASSERT_EQ(orvi_p2p_ice_send(agent.ice, hello, sizeof(hello)), 0);
        ASSERT_TRUE(loop.RunUntil([&] { return !peer.data.empty(); }, 5000));
      }();
      orvi_p2p_ice_destroy(agent.ice);
    }
    loop.RunUntil([] { return false; }, 20);
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(system(kDel), 0);
}

// A peer claiming the agent's own role, with a tie-breaker just below, equal
// to or just above the agent's (read from the agent's own check). On the
// peer's check the agent keeps its role: it answers 487 when its tie-breaker
// wins the role (controlling: ours >= the peer's; controlled: ours < the
// peer's), success otherwise, leaving the switch to whichever side gets a 487
// for its own check. The peer then answers the agent's held check as the
// same rule tells it, and the agent must switch exactly when that answer is
// 487, its next check claiming the new role.
TEST(P2pIce, ARoleConflictWithAScriptedPeerFollowsTheTieBreakers) {
  if (!coturn_lab::EnterLab()) GTEST_SKIP() << "cannot make the test's network namespace";
  const int kIng = ORVI_P2P_ICE_ROLE_CONTROLLING, kEd = ORVI_P2P_ICE_ROLE_CONTROLLED;
  struct Case {
    const char* name;
    int role;          // the agent's, and what the peer claims
    int peer_offset;   // the peer's tie-breaker less the agent's
    int agent_answer;  // to the peer's check
    int peer_answer;   // to the agent's check
    int role_after;    // the agent's, once the peer's answer came
  } cases[] = {
      {"both controlling, the peer's tie-breaker lower", kIng, -1, 487, 0, kIng},
      {"both controlling, equal tie-breakers", kIng, 0, 487, 487, kEd},
      {"both controlling, the peer's tie-breaker higher", kIng, 1, 0, 487, kEd},
      {"both controlled, the peer's tie-breaker lower", kEd, -1, 0, 487, kIng},
      {"both controlled, equal tie-breakers", kEd, 0, 0, 0, kEd},
      {"both controlled, the peer's tie-breaker higher", kEd, 1, 487, 0, kEd},
  };
  auto same_tsx = [](const ScriptedPeer::Seen& a, const ScriptedPeer::Seen& b) {
    return memcmp(a.tsx, b.tsx, sizeof(a.tsx)) == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UvTestLoop loop;
    Agent agent;
    // Nobody answers on that STUN port: host candidates only.
    orvi_p2p_ice_cfg cfg =
        Config(loop, c.role, "dev", "passwordoftheagentundertest", "[{\"urls\":\"stun:192.0.2.1:3497\"}]");
    ASSERT_EQ(orvi_p2p_ice_create(&cfg, &agent.ice), 0);
    orvi_p2p_ice_set_user_data(agent.ice, &agent);
    {
      ScriptedPeer peer(loop, coturn_lab::kPeerHost, 3496, "198.51.100.7");
      peer.agent_ufrag = "dev";
      peer.agent_pwd = "passwordoftheagentundertest";
      peer.hold = true;
      [&] {
        orvi_p2p_sockaddr to;
        ASSERT_TRUE(FirstCandidateAddress(loop, agent, &to));
        orvi_p2p_ice_set_remote_credentials(agent.ice, ScriptedPeer::kUfrag, ScriptedPeer::kPwd);
        ASSERT_EQ(orvi_p2p_ice_add_remote_candidate(agent.ice, peer.CandidateLine().c_str()), 0);
        orvi_p2p_ice_add_remote_candidate(agent.ice, "");

        // The agent's check tells its role and tie-breaker; it waits, held.
        ASSERT_TRUE(loop.RunUntil([&] { return !peer.seen.empty(); }, 5000));
        const uint64_t ours = peer.seen[0].tie_breaker;
        ASSERT_EQ(peer.seen[0].role, c.role);
        EXPECT_EQ(ours >> 32, 0xFFFFFFFFu) << std::hex << ours;
        // One chance in 2^32: no higher tie-breaker exists.
        if (c.peer_offset > 0 && ours == UINT64_MAX) return;

        peer.role = c.role;
        peer.tie_breaker = ours + static_cast<uint64_t>(static_cast<int64_t>(c.peer_offset));
        peer.Check(to, false);
        ASSERT_TRUE(loop.RunUntil([&] { return peer.results.size() == 1; }, 5000));
        EXPECT_EQ(peer.results[0], c.agent_answer);
        if (c.agent_answer == 0) EXPECT_TRUE(peer.mapped_to_me[0]) << "no XOR-MAPPED-ADDRESS of the peer's source";
        EXPECT_EQ(orvi_p2p_ice_get_role(agent.ice), c.role) << "the agent switched on the peer's check";

        const std::vector<ScriptedPeer::Seen> before = peer.seen;
        peer.Release(c.peer_answer);
        if (c.peer_answer == 487) {
          // The agent tries again: a new transaction, in its new role.
          ScriptedPeer::Seen retry = {};
          ASSERT_TRUE(loop.RunUntil([&] {
            for (const ScriptedPeer::Seen& s : peer.seen) {
              bool old = false;
              for (const ScriptedPeer::Seen& b : before) old |= same_tsx(s, b);
              if (!old) {
                retry = s;
                return true;
              }
            }
            return false;
          }, 5000)) << "the agent never checked again after the 487";
          EXPECT_EQ(retry.role, c.role_after);
          EXPECT_EQ(retry.tie_breaker, ours);
        } else {
          orvi_p2p_ice_info info;
          ASSERT_TRUE(loop.RunUntil([&] {
            orvi_p2p_ice_get_info(agent.ice, &info);
            return info.first_direct_ok_at != 0;
          }, 5000)) << "the agent's check never succeeded";
        }
        EXPECT_EQ(orvi_p2p_ice_get_role(agent.ice), c.role_after);
      }();
      orvi_p2p_ice_destroy(agent.ice);
    }
    loop.RunUntil([] { return false; }, 20);
    if (HasFatalFailure()) return;
  }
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
