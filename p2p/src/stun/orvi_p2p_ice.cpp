// ICE agent: gathering, pairing, checks, role conflicts, nomination,
// keep-alive and the data path.
#include "stun/orvi_p2p_ice.h"

#include <cjson/cJSON.h>
#include <uv.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_nat_detector.h"
#include "stun/orvi_p2p_stun_session.h"
#include "stun/orvi_p2p_stun_sock.h"
#include "stun/orvi_p2p_turn_sock.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// Candidate types; the values index kTypePref, so the order must match that table.
enum CandType { kHost = 0, kSrflx = 1, kPrflx = 2, kRelay = 3 };
// Only kReady candidates are paired. A kCandFailed entry records a server that produced no
// candidate, has no address and is never paired.
enum CandStatus { kReady = 1, kCandFailed = 2 };
enum CheckStatus { kWaiting = 0, kInProgress = 1, kSucceeded = 2, kCheckFailed = 3 };
// Agent states; the values index both kStateNames and the rows of kNext.
enum State { kCandidate = 0, kCheck = 1, kConnected = 2, kFailedState = 3 };
const char* const kStateNames[] = {"CANDIDATE", "CHECK", "CONNECTED", "FAILED"};
// Result of one state step. kWait ends the run loop without a transition, so only kDone and kFail
// index the columns of kNext. For example, kCheck with kDone gives kConnected, and the
// kFailedState row keeps the agent where it is.
enum Answer { kDone = 0, kFail = 1, kWait = 2 };
// (state, answer) -> next; -1 stays.
const int kNext[4][2] = {{kCheck, kFailedState}, {kConnected, kFailedState}, {-1, kFailedState}, {-1, -1}};
// Time allowed for the check state, measured by expired() from the moment the state was entered;
// also used as the connected state's timeout value.
constexpr uint32_t kCheckTimeoutMs = 30000;
// Interval between keep-alive binding requests on the nominated pair while connected.
constexpr uint32_t kKeepaliveMs = 5000;
constexpr uint32_t kTickMs = 50;
constexpr int kMaxServers = 8;
// Type preferences indexed by CandType: host 126, srflx 100, prflx 110, relay 0, so relayed
// candidates rank below all others.
constexpr uint32_t kTypePref[] = {126, 100, 110, 0};

struct ServerRec;

// A local or remote candidate. addr is the transport address the peer would use. base is the
// socket address it derives from: the local host address for srflx, and the relayed address itself
// for relay.
struct Cand {
  int type;
  int status;
  ServerRec* server;  // local candidates: the socket they live on
  // Always 65535 for local candidates; remote candidates carry the priority the peer announced
  // instead.
  uint16_t local_pref;
  char foundation[ORVI_P2P_ICE_FOUNDATION_MAX + 1];
  uint32_t priority;
  orvi_p2p_sockaddr addr;
  orvi_p2p_sockaddr base;
};

enum ServerKind { kStunServer = 0, kTurnServer = 1 };

// One configured STUN or TURN server and the socket used for it. Exactly one of stun and turn is
// used, chosen by kind. The record's address is the token handed to the STUN session, so responses
// and requests are sent back through the same socket.
struct ServerRec {
  int kind;
  char host[64];
  char username[64];
  char credential[64];
  uint32_t port;
  orvi_p2p_stun_sock* stun;
  orvi_p2p_turn_sock* turn;
  // Set once this server's gathering outcome is recorded, whether a candidate or a failure; later
  // status callbacks are then ignored, and check_gathering_done counts it as finished.
  int has_candidate;
  // The socket is destroyed. send_via and perform_check refuse a released server, and gathering
  // counts it as finished.
  int released;
  orvi_p2p_ice* ice;
};

// A candidate pair. The same struct serves both the check list and the valid list; the two lists
// own separate objects.
struct Check {
  int id;
  // Role the last request was sent with; on a 487 answer it tells whether the agent's role has
  // already been switched.
  int role;
  int local;   // index into the local candidates
  int remote;  // index into the remote candidates
  uint64_t priority;
  int status;
  int nominated;
  // The outstanding binding request, or nullptr when there is none. perform_check never starts a
  // second one for the same pair.
  orvi_p2p_stun_tmpl* tmpl;
  int in_valid_list;
  // The valid-list entry this pair's check produced. Its local candidate is
  // the mapped address the peer saw (behind a NAT the server-reflexive one),
  // so it is not found by this pair's own candidates.
  Check* valid_entry;
};

}  // namespace

// Agent state, driven by a repeating libuv timer: run() steps the state machine, while socket and
// STUN-session callbacks update candidates and checks and then kick the timer.
struct orvi_p2p_ice {
  unsigned id;
  orvi_p2p_ice_cfg cfg;
  void* user_data;
  ServerRec servers[kMaxServers];
  int server_count;
  // Up to two "nat:" servers; NAT type detection starts only when both are present.
  char nat_host[2][128];
  uint32_t nat_port[2];
  int nat_count;
  orvi_p2p_stun_session* sess;
  Cand local[ORVI_P2P_ICE_MAX_LOCAL_CANDS];
  int local_count;
  Cand remote[ORVI_P2P_ICE_MAX_REMOTE_CANDS];
  int remote_count;
  char remote_ufrag[64];
  char remote_pwd[64];
  // Kept sorted by descending priority by new_check and recompute_priorities, so a scan from index
  // 0 visits the best pairs first.
  Check* checks[ORVI_P2P_ICE_MAX_PAIRS];
  int check_count;
  Check* valid[ORVI_P2P_ICE_MAX_PAIRS];
  int valid_count;
  int next_check_id;
  // Points into valid: the pair used for data and keep-alives. It is replaced only by a nominated
  // pair of higher priority.
  Check* nominated;
  int state;
  // 0 on the first step of a state, which does that state's one-time setup there; reset on every
  // transition.
  int entered;
  uint64_t entered_at;
  uint32_t timeout;
  // Compared with the peer's ICE-CONTROLLING or ICE-CONTROLLED value to settle role conflicts.
  uint64_t tie_breaker;
  int has_ipv4, has_ipv6;
  int gathering_done;
  // Set when the peer signals the end of its candidates with a text that has no "a=candidate:"
  // line.
  int all_remote_known;
  // Number of incoming checks answered with a success response; if any, the first keep-alive goes
  // out at once.
  int answered_checks;
  int nomination_sent;
  uint64_t first_valid_at;
  uint64_t last_keepalive_at;
  orvi_p2p_nat_detector* detector[2];
  // Repeating tick started by kick(). Its data is cleared before the close, so a late callback
  // does nothing.
  uv_timer_t* timer;
  orvi_p2p_ice_info info;
  // Nesting depth of run(). A destroy requested inside a step is carried out only when this
  // returns to zero.
  int running;
  int destroy_asked;
};

namespace {

// Source of the ids shown in log lines; it is only incremented and may wrap.
unsigned g_ice_id = 0;

void kick(orvi_p2p_ice* ice);
void perform_check(orvi_p2p_ice* ice, Check* c);

// The ICE priority formula for component 1: type << 24, plus local preference << 8, plus 255. A
// host candidate with preference 65535 gives 2113929216 + 16776960 + 255 = 2130706431; a relay
// gives 16777215.
uint32_t cand_priority(int type, uint16_t local_pref) {
  return (kTypePref[type] << 24) + (static_cast<uint32_t>(local_pref) << 8) + 255;
}

// Returns 2 when either side goes through a relay, and 1 for a direct path to a host or srflx
// remote. A prflx remote counts as direct only once all remote candidates are known, and as 0
// before that. nominate() looks for class 1 first.
int path_class(orvi_p2p_ice* ice, const Check* c) {
  const Cand& l = ice->local[c->local];
  const Cand& r = ice->remote[c->remote];
  if ((l.server != nullptr && l.server->kind == kTurnServer) || r.type == kRelay) return 2;
  if (r.type == kHost || r.type == kSrflx) return 1;
  return ice->all_remote_known ? 1 : 0;
}

// The controlling agent passes its local priority as G and the controlled one passes the remote as
// G, so both ends compute the same number for the same pair.
uint64_t pair_prio(orvi_p2p_ice* ice, int local, int remote, int role) {
  uint32_t l = ice->local[local].priority, r = ice->remote[remote].priority;
  return role == ORVI_P2P_ICE_ROLE_CONTROLLING ? orvi_p2p_ice_pair_priority(l, r) : orvi_p2p_ice_pair_priority(r, l);
}

// Keeps a list in descending priority; equal ones keep their order.
void sort_list(Check** list, int n) {
  for (int i = 1; i < n; ++i) {
    Check* c = list[i];
    int j = i - 1;
    while (j >= 0 && list[j]->priority < c->priority) {
      list[j + 1] = list[j];
      --j;
    }
    list[j + 1] = c;
  }
}

Check* find_pair(Check** list, int n, int local, int remote) {
  for (int i = 0; i < n; ++i)
    if (list[i]->local == local && list[i]->remote == remote) return list[i];
  return nullptr;
}

// Returns nullptr when the list is full or allocation fails. Adding re-sorts the list, so
// positions in checks change while indexes into the candidate tables stay fixed.
Check* new_check(orvi_p2p_ice* ice, int local, int remote) {
  if (ice->check_count >= ORVI_P2P_ICE_MAX_PAIRS) return nullptr;
  auto* c = static_cast<Check*>(zmalloc(sizeof(Check)));
  if (c == nullptr) return nullptr;
  c->id = ice->next_check_id++;
  c->role = ice->cfg.role;
  c->local = local;
  c->remote = remote;
  c->priority = pair_prio(ice, local, remote, ice->cfg.role);
  ice->checks[ice->check_count++] = c;
  sort_list(ice->checks, ice->check_count);
  return c;
}

// Pairs a ready local candidate with every ready remote candidate of the same address family that
// it is not yet paired with; pair_remote below does the same from the remote side.
void pair_local(orvi_p2p_ice* ice, int li) {
  const Cand& l = ice->local[li];
  if (l.status != kReady) return;
  for (int ri = 0; ri < ice->remote_count; ++ri) {
    const Cand& r = ice->remote[ri];
    if (r.status != kReady || r.addr.family != l.addr.family) continue;
    if (find_pair(ice->checks, ice->check_count, li, ri) == nullptr) new_check(ice, li, ri);
  }
}

void pair_remote(orvi_p2p_ice* ice, int ri) {
  const Cand& r = ice->remote[ri];
  if (r.status != kReady) return;
  for (int li = 0; li < ice->local_count; ++li) {
    const Cand& l = ice->local[li];
    if (l.status != kReady || r.addr.family != l.addr.family) continue;
    if (find_pair(ice->checks, ice->check_count, li, ri) == nullptr) new_check(ice, li, ri);
  }
}

// Run after a role switch or a retyped remote candidate. Pairs with a request in flight keep their
// old priority; both lists are re-sorted.
void recompute_priorities(orvi_p2p_ice* ice) {
  for (int i = 0; i < ice->check_count; ++i) {
    Check* c = ice->checks[i];
    if (c->status != kInProgress) c->priority = pair_prio(ice, c->local, c->remote, ice->cfg.role);
  }
  for (int i = 0; i < ice->valid_count; ++i) {
    Check* c = ice->valid[i];
    if (c->status != kInProgress) c->priority = pair_prio(ice, c->local, c->remote, ice->cfg.role);
  }
  sort_list(ice->checks, ice->check_count);
  sort_list(ice->valid, ice->valid_count);
}

// Formats an SDP candidate line for signalling with a random foundation number rather than
// c.foundation. Non-IP families, and addresses that fail to print, are not reported.
void report_candidate(orvi_p2p_ice* ice, const Cand& c) {
  if (ice->cfg.on_candidate == nullptr) return;
  if (c.addr.family != AF_INET && c.addr.family != AF_INET6) return;
  char addr[64];
  if (orvi_p2p_sockaddr_print(&c.addr, addr, sizeof(addr), 0) == nullptr) return;
  const char* type = c.type == kSrflx ? "srflx" : (c.type == kRelay ? "relay" : "host");
  char line[1024];
  snprintf(line, sizeof(line), "a=candidate:%d 1 UDP %u %s %d typ %s\r\n",
           static_cast<int>(orvi_p2p_random_u32() & 0x7FFFFFFF), c.priority, addr,
           static_cast<int>(orvi_p2p_sockaddr_get_port(&c.addr)), type);
  ice->cfg.on_candidate(ice, 0, line);
}

// Appends a candidate and, when it is ready, pairs it at once. Returns its index, or -1 when the
// table is full.
int add_local(orvi_p2p_ice* ice, int type, int status, ServerRec* server, const orvi_p2p_sockaddr* addr,
              const orvi_p2p_sockaddr* base) {
  if (ice->local_count >= ORVI_P2P_ICE_MAX_LOCAL_CANDS) return -1;
  int i = ice->local_count++;
  Cand& c = ice->local[i];
  memset(&c, 0, sizeof(c));
  c.type = type;
  c.status = status;
  c.server = server;
  c.local_pref = 65535;
  orvi_p2p_random_digits(c.foundation, 11);
  c.priority = cand_priority(type, c.local_pref);
  if (addr != nullptr) c.addr = *addr;
  if (base != nullptr) c.base = *base;
  if (status == kReady) pair_local(ice, i);
  return i;
}

// Never decides during kCandidate, while sockets are still being created. Gathering is done once
// every server has a recorded outcome or has been released; the empty candidate string announces
// this exactly once.
void check_gathering_done(orvi_p2p_ice* ice) {
  if (ice->gathering_done || ice->state == kCandidate) return;
  for (int i = 0; i < ice->server_count; ++i)
    if (!ice->servers[i].has_candidate && !ice->servers[i].released) return;
  ice->gathering_done = 1;
  if (ice->cfg.on_candidate != nullptr) ice->cfg.on_candidate(ice, 0, "");
}

// --- sockets -------------------------------------------------------------

void on_datagram(ServerRec* rec, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* src) {
  orvi_p2p_ice* ice = rec->ice;
  // Anything that parses as STUN goes to the check session, with the receiving socket as token;
  // only the framing is checked here, FINGERPRINT is not required.
  if (orvi_p2p_stun_msg_check(pkt, len, ORVI_P2P_STUN_IS_DATAGRAM | ORVI_P2P_STUN_NO_FINGERPRINT_CHECK) == 0) {
    if (ice->sess == nullptr) {
      P2P_LOGD("recv from stun sock while stun_sess == NULL\n");
      return;
    }
    orvi_p2p_stun_session_on_rx_pkt(ice->sess, rec, pkt, len, nullptr, src);
    return;
  }
  // Other datagrams are application data. They are passed up only when they come from the
  // nominated pair's remote address on the nominated socket, or from the remote address of any
  // valid pair.
  bool accept = false;
  if (ice->state == kConnected && ice->nominated != nullptr) {
    const Check* n = ice->nominated;
    accept = ice->local[n->local].server == rec && orvi_p2p_sockaddr_cmp(src, &ice->remote[n->remote].addr) == 0;
  }
  for (int i = 0; !accept && i < ice->valid_count; ++i)
    accept = orvi_p2p_sockaddr_cmp(src, &ice->remote[ice->valid[i]->remote].addr) == 0;
  if (accept && ice->cfg.on_rx_data != nullptr) ice->cfg.on_rx_data(ice, pkt, len, src);
}

void stun_on_rx(orvi_p2p_stun_sock* sock, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* src) {
  on_datagram(static_cast<ServerRec*>(orvi_p2p_stun_sock_get_user_data(sock)), pkt, len, src);
}

void stun_on_status(orvi_p2p_stun_sock* sock, int status) {
  auto* rec = static_cast<ServerRec*>(orvi_p2p_stun_sock_get_user_data(sock));
  orvi_p2p_ice* ice = rec->ice;
  // Only the first status report of a server counts.
  if (rec->has_candidate) return;
  rec->has_candidate = 1;
  if (status == 0) {
    orvi_p2p_sockaddr mapped, local;
    orvi_p2p_stun_sock_get_info(sock, &mapped, &local);
    // The mapped address the server saw is the srflx address; the socket's own local address is
    // its base.
    int i = add_local(ice, kSrflx, kReady, rec, &mapped, &local);
    if (i >= 0) report_candidate(ice, ice->local[i]);
  } else {
    // A failure is still recorded, without an address, so it is never paired; the server then
    // counts as finished for gathering.
    add_local(ice, kSrflx, kCandFailed, rec, nullptr, nullptr);
  }
  check_gathering_done(ice);
  kick(ice);
}

void turn_on_rx(orvi_p2p_turn_sock* sock, const orvi_p2p_turn_rx_data* data, const orvi_p2p_sockaddr* peer, size_t) {
  on_datagram(static_cast<ServerRec*>(orvi_p2p_turn_sock_get_user_data(sock)), data->data, data->len, peer);
}

void turn_on_status(orvi_p2p_turn_sock* sock, int status, int allocated) {
  auto* rec = static_cast<ServerRec*>(orvi_p2p_turn_sock_get_user_data(sock));
  orvi_p2p_ice* ice = rec->ice;
  if (rec->has_candidate) return;
  rec->has_candidate = 1;
  orvi_p2p_sockaddr relayed;
  if (status == 0 && allocated && orvi_p2p_turn_sock_get_relayed_addr(sock, &relayed) == 0) {
    // A relayed candidate is its own base, since data for it leaves from the TURN allocation.
    int i = add_local(ice, kRelay, kReady, rec, &relayed, &relayed);
    if (i >= 0) report_candidate(ice, ice->local[i]);
  } else {
    add_local(ice, kRelay, kCandFailed, rec, nullptr, nullptr);
  }
  check_gathering_done(ice);
  kick(ice);
}

// Sends on the server's own socket, through the TURN allocation for TURN servers; a released or
// missing server gives ORVI_P2P_EINVAL.
int send_via(ServerRec* rec, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* dest) {
  if (rec == nullptr || rec->released) return ORVI_P2P_EINVAL;
  if (rec->kind == kTurnServer) return orvi_p2p_turn_sock_sendto(rec->turn, pkt, len, dest);
  return orvi_p2p_stun_sock_sendto(rec->stun, pkt, len, dest);
}

// Marks the record released first, so repeated calls do nothing.
void release_server(ServerRec* rec) {
  if (rec->released) return;
  rec->released = 1;
  orvi_p2p_stun_sock_destroy(rec->stun);
  rec->stun = nullptr;
  orvi_p2p_turn_sock_destroy(rec->turn);
  rec->turn = nullptr;
}

// --- STUN session of the checks -----------------------------------------

int sess_send(orvi_p2p_stun_session*, void* token, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* dest) {
  return send_via(static_cast<ServerRec*>(token), pkt, len, dest);
}

// Builds short-term credentials for each direction. Outgoing requests use "remote:local" with the
// peer's password; with local "ab" and remote "xy" that is "xy:ab". Outgoing responses use the
// local ufrag and password. Incoming requests are matched as "local:<their part>" with the local
// password. Incoming responses fall through to the peer's password.
int get_cred(void* user_data, int incoming, int response, const char* user, size_t user_len,
             orvi_p2p_stun_auth_info* out) {
  auto* ice = static_cast<orvi_p2p_ice*>(user_data);
  out->type = ORVI_P2P_STUN_CRED_SHORT_TERM;
  const char* key = ice->remote_pwd;
  if (!incoming && !response) {
    // The precisions cap the remote part at 55 characters and the local part at 7.
    snprintf(out->username, sizeof(out->username), "%.55s:%.7s", ice->remote_ufrag, ice->cfg.ufrag);
  } else if (!incoming && response) {
    snprintf(out->username, sizeof(out->username), "%s", ice->cfg.ufrag);
    key = ice->cfg.pwd;
  } else if (incoming && !response) {
    const char* colon = user == nullptr ? nullptr : static_cast<const char*>(memchr(user, ':', user_len));
    // A username without a colon is refused with 401.
    if (colon == nullptr) return 401;
    size_t rest = user_len - static_cast<size_t>(colon + 1 - user);
    // The first incoming request can teach the remote ufrag when signalling has not supplied one
    // yet. A part too long for the field is not stored, but it is still used in the username.
    if (ice->remote_ufrag[0] == '\0' && rest < sizeof(ice->remote_ufrag)) {
      memcpy(ice->remote_ufrag, colon + 1, rest);
      ice->remote_ufrag[rest] = '\0';
    }
    snprintf(out->username, sizeof(out->username), "%s:%.*s", ice->cfg.ufrag, static_cast<int>(rest), colon + 1);
    key = ice->cfg.pwd;
  }
  // The key is cut to the size of out->key.
  size_t key_len = strnlen(key, sizeof(out->key));
  memcpy(out->key, key, key_len);
  out->key_len = static_cast<uint32_t>(key_len);
  return 0;
}

// Among nominated valid pairs the highest priority wins. A later one with equal or lower priority
// does not replace the current choice.
void apply_nominated_rule(orvi_p2p_ice* ice, Check* v) {
  if (!v->nominated) return;
  if (ice->nominated == nullptr) {
    ice->nominated = v;
    P2P_LOGI("ice %d has first nominate check\n", static_cast<int>(ice->id));
  } else if (v->priority > ice->nominated->priority) {
    P2P_LOGI("ice %d nominated check updated, old check %d\n", static_cast<int>(ice->id), ice->nominated->id);
    ice->nominated = v;
  }
}

// Reuses an existing entry for the same pair. The nominated flag is only ever set here, never
// cleared. The first new entry stamps first_valid_at, which starts the relay nomination delay.
Check* add_valid(orvi_p2p_ice* ice, int local, int remote, int nominated) {
  Check* v = find_pair(ice->valid, ice->valid_count, local, remote);
  if (v == nullptr) {
    if (ice->valid_count >= ORVI_P2P_ICE_MAX_PAIRS) return nullptr;
    v = static_cast<Check*>(zmalloc(sizeof(Check)));
    if (v == nullptr) return nullptr;
    v->id = ice->next_check_id++;
    v->role = ice->cfg.role;
    v->local = local;
    v->remote = remote;
    v->status = kSucceeded;
    v->in_valid_list = 1;
    v->priority = pair_prio(ice, local, remote, ice->cfg.role);
    ice->valid[ice->valid_count++] = v;
    sort_list(ice->valid, ice->valid_count);
    if (ice->first_valid_at == 0) ice->first_valid_at = orvi_p2p_time_ms();
  }
  v->nominated |= nominated;
  return v;
}

// Both the address and the base must match, so the same mapped address seen from two different
// sockets gives two candidates.
int find_local(orvi_p2p_ice* ice, const orvi_p2p_sockaddr* addr, const orvi_p2p_sockaddr* base) {
  for (int i = 0; i < ice->local_count; ++i) {
    const Cand& c = ice->local[i];
    if (c.status == kReady && orvi_p2p_sockaddr_cmp(&c.addr, addr) == 0 && orvi_p2p_sockaddr_cmp(&c.base, base) == 0)
      return i;
  }
  return -1;
}

void check_completed(orvi_p2p_ice* ice, Check* c, int status, const orvi_p2p_stun_msg* response,
                     const orvi_p2p_sockaddr* src) {
  P2P_LOGD("ice %u check %u: complete with status %d, time = %llu\n", ice->id, static_cast<unsigned>(c->id), status,
           static_cast<unsigned long long>(orvi_p2p_time_ms()));
  if (status == 0) {
    const Cand& r = ice->remote[c->remote];
    const orvi_p2p_stun_attr* mapped =
        orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
    // The response must come from the remote address, or from its NAT64 IPv6 form when the remote
    // is IPv4; otherwise it does not count as reaching that candidate.
    bool from_remote = orvi_p2p_sockaddr_cmp(src, &r.addr) == 0 ||
                       (src->family == AF_INET6 && r.addr.family == AF_INET && orvi_p2p_sockaddr_is_nat64_of(src, &r.addr));
    if (!from_remote || mapped == nullptr) {
      // The request has ended without a usable answer: the check cannot
      // succeed any more.
      c->status = kCheckFailed;
      return;
    }
    const Cand& l = ice->local[c->local];
    // The valid pair's local side is the address the peer saw. An unknown one becomes a new prflx
    // candidate on the same socket and base, and if the table is full the pair's own local
    // candidate is used.
    int li = find_local(ice, &mapped->sockaddr, &l.base);
    if (li < 0) li = add_local(ice, kPrflx, kReady, l.server, &mapped->sockaddr, &l.base);
    if (li < 0) li = c->local;
    // The pair formed from the mapped local and the same remote is marked succeeded too, so it is
    // not checked again on its own.
    Check* pair = find_pair(ice->checks, ice->check_count, li, c->remote);
    if (pair == nullptr) pair = new_check(ice, li, c->remote);
    if (pair != nullptr) {
      pair->nominated |= c->nominated;
      pair->status = kSucceeded;
    }
    c->status = kSucceeded;
    // The path class is taken from the checked pair c, not from the valid entry.
    int pc = path_class(ice, c);
    uint64_t now = orvi_p2p_time_ms();
    if (pc == 2 && ice->info.first_relay_ok_at == 0) ice->info.first_relay_ok_at = now;
    if (pc != 2 && ice->info.first_direct_ok_at == 0) ice->info.first_direct_ok_at = now;
    Check* v = add_valid(ice, li, c->remote, c->nominated);
    if (v != nullptr) {
      c->valid_entry = v;
      if (pair != nullptr) pair->valid_entry = v;
      apply_nominated_rule(ice, v);
    }
  } else if (status == 487) {
    // On a 487 the role flips only if it is still the role the request was sent with. A second 487
    // for a request sent before the switch therefore does not flip it back. The check is then
    // retried.
    if (ice->cfg.role == c->role) {
      ice->cfg.role = c->role == ORVI_P2P_ICE_ROLE_CONTROLLING ? ORVI_P2P_ICE_ROLE_CONTROLLED
                                                             : ORVI_P2P_ICE_ROLE_CONTROLLING;
      recompute_priorities(ice);
    }
    P2P_LOGI("ice %u check %u: role conflict, try again\n", ice->id, static_cast<unsigned>(c->id));
    c->status = kWaiting;
  } else {
    // Timeouts and any other error status fail the check for good.
    c->status = kCheckFailed;
  }
}

void sess_on_request_complete(orvi_p2p_stun_session* sess, void*, orvi_p2p_stun_tmpl* tmpl, int status,
                              const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr* src) {
  auto* ice = static_cast<orvi_p2p_ice*>(orvi_p2p_stun_session_get_user_data(sess));
  auto* c = static_cast<Check*>(tmpl->owner);
  // A template whose check no longer points to it is stale, and its result is ignored. Every
  // template is destroyed here in any case.
  if (c != nullptr && c->tmpl == tmpl) {
    c->tmpl = nullptr;
    check_completed(ice, c, status, response, src);
  }
  orvi_p2p_stun_tmpl_destroy(tmpl);
  kick(ice);
}

void perform_check(orvi_p2p_ice* ice, Check* c) {
  // One request per check, and none before the STUN session exists.
  if (c->tmpl != nullptr || ice->sess == nullptr) return;
  const Cand& l = ice->local[c->local];
  const Cand& r = ice->remote[c->remote];
  P2P_LOGD("ice %u check %u: perform connectivity check, time = %llu\n", ice->id, static_cast<unsigned>(c->id),
           static_cast<unsigned long long>(orvi_p2p_time_ms()));
  if (l.server == nullptr || l.server->released) {
    c->status = kCheckFailed;
    return;
  }
  // The TURN server relays the peer's traffic only after a permission for its address is
  // installed.
  if (l.server->kind == kTurnServer) orvi_p2p_turn_sock_create_permission(l.server->turn, 1, &r.addr);
  orvi_p2p_stun_tmpl* tmpl = nullptr;
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_REQUEST, &r.addr, &tmpl) != 0) return;
  tmpl->owner = c;
  // PRIORITY carries the priority this agent would give a peer-reflexive candidate, as the peer
  // learns one from this request.
  orvi_p2p_stun_msg_add_uint_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_PRIORITY, cand_priority(kPrflx, 65535));
  if (ice->cfg.role == ORVI_P2P_ICE_ROLE_CONTROLLING) {
    // Only the controlling side sends USE-CANDIDATE, and only on a check marked nominated.
    if (c->nominated) orvi_p2p_stun_msg_add_empty_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_USE_CANDIDATE);
    orvi_p2p_stun_msg_add_uint64_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_ICE_CONTROLLING, ice->tie_breaker);
  } else {
    orvi_p2p_stun_msg_add_uint64_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_ICE_CONTROLLED, ice->tie_breaker);
  }
  // Records the role this request goes out with, for the 487 handling in check_completed.
  c->role = ice->cfg.role;
  c->tmpl = tmpl;
  c->status = kInProgress;
  // If sending fails, the check fails at once and its template is freed here, since no completion
  // callback will follow.
  if (orvi_p2p_stun_session_send_request(ice->sess, l.server, tmpl) != 0) {
    c->tmpl = nullptr;
    c->status = kCheckFailed;
    orvi_p2p_stun_tmpl_destroy(tmpl);
  }
}

int find_remote(orvi_p2p_ice* ice, const orvi_p2p_sockaddr* addr) {
  for (int i = 0; i < ice->remote_count; ++i)
    if (orvi_p2p_sockaddr_cmp(&ice->remote[i].addr, addr) == 0) return i;
  return -1;
}

bool embeds_relay(const Cand* list, int count, const orvi_p2p_sockaddr* src) {
  for (int i = 0; i < count; ++i)
    if (list[i].type == kRelay && list[i].status == kReady && orvi_p2p_sockaddr_is_nat64_of(src, &list[i].addr))
      return true;
  return false;
}

// A peer behind NAT64 reaches us from an IPv6 address that embeds the IPv4
// address of a relay (its own, or ours it is sending through): that source
// is a relayed candidate, not a direct prflx one.
bool source_is_relayed(orvi_p2p_ice* ice, const orvi_p2p_sockaddr* src) {
  return src->family == AF_INET6 &&
         (embeds_relay(ice->local, ice->local_count, src) || embeds_relay(ice->remote, ice->remote_count, src));
}

// The local side is the ready candidate with the highest priority on the socket the request
// arrived on, srflx excluded. An unknown source becomes a new remote candidate with the priority
// taken from the request.
void process_incoming_check(orvi_p2p_ice* ice, ServerRec* rec, const orvi_p2p_sockaddr* src, uint32_t priority,
                            int nominate) {
  int li = -1;
  for (int i = 0; i < ice->local_count; ++i) {
    const Cand& c = ice->local[i];
    if (c.status == kReady && c.server == rec && c.type != kSrflx &&
        (li < 0 || c.priority > ice->local[li].priority))
      li = i;
  }
  // A socket that has no usable local candidate gives no pair, although the request was already
  // answered.
  if (li < 0) return;
  int ri = find_remote(ice, src);
  if (ri < 0) {
    // With the remote table full, the request is answered but not paired.
    if (ice->remote_count >= ORVI_P2P_ICE_MAX_REMOTE_CANDS) return;
    P2P_LOGD("try add new remote cand, %s : %d\n", orvi_p2p_sockaddr_str(src),
             static_cast<int>(orvi_p2p_sockaddr_get_port(src)));
    ri = ice->remote_count++;
    bool relayed = source_is_relayed(ice, src);
    Cand& r = ice->remote[ri];
    memset(&r, 0, sizeof(r));
    r.type = relayed ? kRelay : kPrflx;
    r.status = kReady;
    r.priority = priority;
    r.addr = *src;
    r.base = *src;
    snprintf(r.foundation, sizeof(r.foundation), "%s", relayed ? "relay" : "prflx");
  }
  Check* pair = find_pair(ice->checks, ice->check_count, li, ri);
  if (pair == nullptr) pair = new_check(ice, li, ri);
  if (pair == nullptr) return;
  // A nomination from the peer stays on the pair even if its check is still running.
  pair->nominated |= nominate;
  if (pair->status == kSucceeded) {
    // The peer nominates the pair it checked; what we validated for it is
    // the entry its check produced, whose local side is the mapped address.
    if (nominate) {
      for (int i = 0; i < ice->valid_count; ++i) {
        Check* v = ice->valid[i];
        if (v == pair->valid_entry || (v->local == pair->local && v->remote == pair->remote)) {
          v->nominated = 1;
          apply_nominated_rule(ice, v);
        }
      }
    }
  } else if (pair->status != kInProgress) {
    pair->status = kWaiting;  // a triggered check
  }
}

int sess_on_rx_request(orvi_p2p_stun_session* sess, void* token, const orvi_p2p_stun_msg* msg,
                       const orvi_p2p_sockaddr* src) {
  auto* ice = static_cast<orvi_p2p_ice*>(orvi_p2p_stun_session_get_user_data(sess));
  auto* rec = static_cast<ServerRec*>(token);
  P2P_LOGD("ice %u on stun session rx request from %s\n", ice->id, orvi_p2p_sockaddr_str(src));
  const orvi_p2p_stun_attr* prio = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_PRIORITY, 0);
  // Only binding requests that carry PRIORITY are handled; anything else gets no response.
  if (msg->type != ORVI_P2P_STUN_BINDING_REQUEST || prio == nullptr) return 0;
  int nominate = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USE_CANDIDATE, 0) != nullptr;
  const orvi_p2p_stun_attr* controlling = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLING, 0);
  const orvi_p2p_stun_attr* controlled = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ICE_CONTROLLED, 0);
  int conflict = 0;
  // If both sides claim controlling, a local tie-breaker at least the peer's answers 487, and a
  // smaller one answers normally. If both claim controlled, a smaller local tie-breaker answers
  // 487. A request from a controlled peer never nominates.
  if (controlling != nullptr) {
    if (ice->cfg.role == ORVI_P2P_ICE_ROLE_CONTROLLING && ice->tie_breaker >= controlling->value64) conflict = 1;
  } else if (controlled != nullptr) {
    if (ice->cfg.role == ORVI_P2P_ICE_ROLE_CONTROLLED && ice->tie_breaker < controlled->value64) conflict = 1;
    else nominate = 0;
  } else {
    // A request with neither role attribute is dropped without a response.
    return 0;
  }
  if (conflict) return orvi_p2p_stun_session_respond(sess, rec, msg, nullptr, 487, nullptr, src);
  orvi_p2p_stun_tmpl* tmpl = nullptr;
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_RESPONSE, src, &tmpl) != 0) return ORVI_P2P_ENOMEM;
  // XOR-MAPPED-ADDRESS tells the peer its source as seen here; the peer builds its valid pair from
  // it.
  orvi_p2p_stun_msg_add_sockaddr_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
  int ret = orvi_p2p_stun_session_respond(sess, rec, msg, tmpl, 0, nullptr, src);
  orvi_p2p_stun_tmpl_destroy(tmpl);
  // Counted whether or not the response could be sent.
  ice->answered_checks++;
  process_incoming_check(ice, rec, src, prio->value, nominate);
  kick(ice);
  return ret;
}

// --- states --------------------------------------------------------------

bool expired(orvi_p2p_ice* ice) { return orvi_p2p_time_expired(ice->entered_at, ice->timeout); }

// "turn:HOST:PORT", "stun:..." or "nat:...": 0 with host and port.
int parse_url(const char* url, const char* scheme, char* host, size_t host_size, uint32_t* port) {
  // The host is everything between the scheme and the last colon, so "stun:host:3478" gives host
  // "host" and port 3478. The port must be 1..65535, with only a "?query" allowed after it.
  size_t n = strlen(scheme);
  if (strncmp(url, scheme, n) != 0) return -1;
  const char* rest = url + n;
  const char* colon = strrchr(rest, ':');
  if (colon == nullptr || colon == rest) return -1;
  size_t len = static_cast<size_t>(colon - rest);
  if (len >= host_size) return -1;
  char* end = nullptr;
  long p = strtol(colon + 1, &end, 10);
  if (p <= 0 || p > 65535 || (*end != '\0' && *end != '?')) return -1;
  memcpy(host, rest, len);
  host[len] = '\0';
  *port = static_cast<uint32_t>(p);
  return 0;
}

void on_nat_detected(orvi_p2p_nat_detector* detector, int family, int type) {
  auto* ice = static_cast<orvi_p2p_ice*>(orvi_p2p_nat_detector_get_user_data(detector));
  P2P_LOGD("on nat type detector: ip_type %d, nat_type %d\n", family, type);
  if (ice->cfg.on_nat_type != nullptr) ice->cfg.on_nat_type(ice, family, type);
}

// Only entries whose "urls" is a string are used, and TCP transports are skipped. TURN entries
// need both a username and a credential. At most kMaxServers STUN or TURN servers are kept; "nat:"
// URLs fill at most two detector slots.
void parse_servers(orvi_p2p_ice* ice, cJSON* list) {
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    cJSON* urls = cJSON_GetObjectItemCaseSensitive(item, "urls");
    if (!cJSON_IsString(urls)) continue;
    const char* url = urls->valuestring;
    const char* t = strstr(url, "?transport=");
    if (t != nullptr && (strncmp(t + 11, "tcp", 3) == 0 || strncmp(t + 11, "TCP", 3) == 0)) continue;
    char host[64];
    uint32_t port = 0;
    if (ice->server_count < kMaxServers && (parse_url(url, "turn:", host, sizeof(host), &port) == 0 ||
                                            parse_url(url, "stun:", host, sizeof(host), &port) == 0)) {
      bool turn = strncmp(url, "turn:", 5) == 0;
      cJSON* user = cJSON_GetObjectItemCaseSensitive(item, "username");
      cJSON* cred = cJSON_GetObjectItemCaseSensitive(item, "credential");
      if (turn && (!cJSON_IsString(user) || !cJSON_IsString(cred))) continue;
      // Without IPv6, hosts that orvi_p2p_is_ip does not accept are dropped, since step_candidate
      // would bind them on "::".
      if (!ice->has_ipv6 && !orvi_p2p_is_ip(host, strlen(host))) continue;
      ServerRec& rec = ice->servers[ice->server_count++];
      memset(&rec, 0, sizeof(rec));
      rec.kind = turn ? kTurnServer : kStunServer;
      rec.ice = ice;
      snprintf(rec.host, sizeof(rec.host), "%s", host);
      rec.port = port;
      if (turn) {
        snprintf(rec.username, sizeof(rec.username), "%s", user->valuestring);
        snprintf(rec.credential, sizeof(rec.credential), "%s", cred->valuestring);
      }
      continue;
    }
    char nat_host[128];
    if (ice->nat_count < 2 && parse_url(url, "nat:", nat_host, sizeof(nat_host), &port) == 0) {
      snprintf(ice->nat_host[ice->nat_count], sizeof(ice->nat_host[0]), "%s", nat_host);
      ice->nat_port[ice->nat_count++] = port;
    }
  }
}

// Runs only when both "nat:" servers are known, with one detector per address family. Without IPv6
// the IPv6 result is reported at once as -4. A detector that fails to create is simply left out.
void start_detectors(orvi_p2p_ice* ice) {
  if (ice->nat_count < 2) return;
  const char* binds[2] = {"0.0.0.0", "::"};
  for (int f = 0; f < 2; ++f) {
    if (f == 1 && !ice->has_ipv6) {
      if (ice->cfg.on_nat_type != nullptr) ice->cfg.on_nat_type(ice, AF_INET6, -4);
      break;
    }
    orvi_p2p_nat_detector_cfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.loop = ice->cfg.loop;
    snprintf(cfg.server1, sizeof(cfg.server1), "%s", ice->nat_host[0]);
    cfg.port1 = ice->nat_port[0];
    snprintf(cfg.server2, sizeof(cfg.server2), "%s", ice->nat_host[1]);
    cfg.port2 = ice->nat_port[1];
    orvi_p2p_sockaddr_parse(&cfg.bind_addr, binds[f], 0);
    cfg.on_result = on_nat_detected;
    if (orvi_p2p_nat_detector_create(&cfg, &ice->detector[f]) == 0)
      orvi_p2p_nat_detector_set_user_data(ice->detector[f], ice);
  }
}

// Runs once and always answers kDone, so the agent enters kCheck straight away; srflx and relay
// candidates arrive later through the socket callbacks.
int step_candidate(orvi_p2p_ice* ice) {
  cJSON* list = cJSON_Parse(ice->cfg.servers);
  if (cJSON_IsArray(list)) parse_servers(ice, list);
  cJSON_Delete(list);
  start_detectors(ice);
  for (int i = 0; i < ice->server_count; ++i) {
    ServerRec& rec = ice->servers[i];
    orvi_p2p_sockaddr bind;
    memset(&bind, 0, sizeof(bind));
    orvi_p2p_sockaddr_parse(&bind, orvi_p2p_is_ip(rec.host, strlen(rec.host)) ? "0.0.0.0" : "::", 0);
    if (rec.kind == kStunServer) {
      orvi_p2p_stun_sock_cfg cfg;
      orvi_p2p_stun_sock_cfg_default(&cfg);
      cfg.loop = ice->cfg.loop;
      snprintf(cfg.server, sizeof(cfg.server), "%s", rec.host);
      cfg.port = rec.port;
      cfg.bind_addr = bind;
      cfg.on_rx_data = stun_on_rx;
      cfg.on_status = stun_on_status;
      // A socket that cannot be created records a failed candidate and marks the server finished,
      // so gathering can still complete.
      if (orvi_p2p_stun_sock_create(&cfg, &rec.stun) != 0) {
        rec.has_candidate = 1;
        add_local(ice, kSrflx, kCandFailed, &rec, nullptr, nullptr);
        continue;
      }
      orvi_p2p_stun_sock_set_user_data(rec.stun, &rec);
      orvi_p2p_sockaddr hosts[4];
      unsigned count = 4;
      // Host candidates are the local addresses of the STUN socket, at most four per server. TURN
      // servers contribute no host candidates.
      if (orvi_p2p_stun_sock_get_local_addrs(rec.stun, hosts, &count) != 0) count = 0;
      for (unsigned h = 0; h < count; ++h) {
        int li = add_local(ice, kHost, kReady, &rec, &hosts[h], &hosts[h]);
        if (li >= 0) report_candidate(ice, ice->local[li]);
      }
    } else {
      orvi_p2p_turn_sock_cfg cfg;
      orvi_p2p_turn_sock_cfg_default(&cfg);
      cfg.loop = ice->cfg.loop;
      snprintf(cfg.server, sizeof(cfg.server), "%s", rec.host);
      cfg.port = rec.port;
      snprintf(cfg.username, sizeof(cfg.username), "%s", rec.username);
      snprintf(cfg.password, sizeof(cfg.password), "%s", rec.credential);
      cfg.bind_addr = bind;
      cfg.on_rx_data = turn_on_rx;
      cfg.on_status = turn_on_status;
      if (orvi_p2p_turn_sock_create(&cfg, &rec.turn) != 0) {
        rec.has_candidate = 1;
        add_local(ice, kRelay, kCandFailed, &rec, nullptr, nullptr);
        continue;
      }
      orvi_p2p_turn_sock_set_user_data(rec.turn, &rec);
    }
  }
  return kDone;
}

// FINGERPRINT is added to outgoing messages, and credentials are looked up through get_cred with
// the agent as user data.
int open_session(orvi_p2p_ice* ice) {
  orvi_p2p_stun_session_cfg scfg;
  orvi_p2p_stun_session_cfg_default(&scfg);
  scfg.loop = ice->cfg.loop;
  scfg.use_fingerprint = 1;
  scfg.on_send_msg = sess_send;
  scfg.on_request_complete = sess_on_request_complete;
  scfg.on_rx_request = sess_on_rx_request;
  if (orvi_p2p_stun_session_create(&scfg, &ice->sess) != 0) return -1;
  orvi_p2p_stun_session_set_user_data(ice->sess, ice);
  orvi_p2p_stun_auth_cred cred = {ice, get_cred, nullptr};
  orvi_p2p_stun_session_set_credential(ice->sess, &cred);
  return 0;
}

// True while any check still waits or has a request in flight.
bool any_pending(orvi_p2p_ice* ice) {
  for (int i = 0; i < ice->check_count; ++i)
    if (ice->checks[i]->status == kWaiting || ice->checks[i]->status == kInProgress) return true;
  return false;
}

// Controlling side only, and only once. It picks the best direct valid pair, since the valid list
// is sorted. Without one, it picks valid[0] once relay_nominate_delay has passed since the first
// valid pair, or at once when no other result can come. The pick is then checked again with
// USE-CANDIDATE.
void nominate(orvi_p2p_ice* ice) {
  if (ice->cfg.role != ORVI_P2P_ICE_ROLE_CONTROLLING || ice->nomination_sent || ice->valid_count == 0) return;
  Check* pick = nullptr;
  for (int i = 0; i < ice->valid_count && pick == nullptr; ++i)
    if (path_class(ice, ice->valid[i]) == 1) pick = ice->valid[i];
  if (pick == nullptr) {
    bool delay_over = orvi_p2p_time_expired(ice->first_valid_at, ice->cfg.relay_nominate_delay);
    bool nothing_else = ice->gathering_done && ice->all_remote_known && !any_pending(ice);
    if (delay_over || nothing_else) pick = ice->valid[0];
  }
  if (pick == nullptr || pick->status != kSucceeded) return;
  pick->nominated = 1;
  ice->nomination_sent = 1;
  P2P_LOGI("ice %u check %u: try nominate\n", ice->id, static_cast<unsigned>(pick->id));
  perform_check(ice, pick);
}

int step_check(orvi_p2p_ice* ice) {
  // On entry: the timeout, the STUN session, and a gathering check that was deferred while in
  // kCandidate.
  if (!ice->entered) {
    ice->timeout = kCheckTimeoutMs;
    if (ice->sess == nullptr && open_session(ice) != 0) return kFail;
    check_gathering_done(ice);
  }
  // Checks start only once both the remote ufrag and the remote password are known; until then
  // waiting pairs stay waiting.
  if (ice->remote_ufrag[0] != '\0' && ice->remote_pwd[0] != '\0') {
    for (int i = 0; i < ice->check_count; ++i)
      if (ice->checks[i]->status == kWaiting) perform_check(ice, ice->checks[i]);
  }
  nominate(ice);
  // Once a pair is nominated, that pair alone decides the outcome. On the controlled side it is
  // set by a USE-CANDIDATE from the peer.
  if (ice->nominated != nullptr) {
    if (ice->nominated->status == kSucceeded) return kDone;
    if (ice->nominated->status == kCheckFailed) return kFail;
    return expired(ice) ? kFail : kWait;
  }
  if (!ice->gathering_done || !ice->all_remote_known) return expired(ice) ? kFail : kWait;
  bool all_failed = true;
  for (int i = 0; i < ice->check_count; ++i)
    if (ice->checks[i]->status != kCheckFailed) all_failed = false;
  // With gathering done and all remote candidates known, having no pairs at all, or only failed
  // ones, fails at once rather than waiting for the timeout.
  if (ice->check_count == 0 || all_failed) return kFail;
  return expired(ice) ? kFail : kWait;
}

int step_connected(orvi_p2p_ice* ice) {
  Check* n = ice->nominated;
  // The first step records the connection info, releases every TURN server except the one the
  // nominated pair uses, and reports state 1.
  if (!ice->entered) {
    ice->info.connected_at = orvi_p2p_time_ms();
    orvi_p2p_sockaddr_print(&ice->local[n->local].addr, ice->info.local_addr, sizeof(ice->info.local_addr),
                            ORVI_P2P_SOCKADDR_WITH_PORT);
    orvi_p2p_sockaddr_print(&ice->remote[n->remote].addr, ice->info.remote_addr, sizeof(ice->info.remote_addr),
                            ORVI_P2P_SOCKADDR_WITH_PORT);
    ice->info.path_class = path_class(ice, n);
    P2P_LOGI("ice %u nominated check %d %s -> %s\n", ice->id, n->id, ice->info.local_addr, ice->info.remote_addr);
    // The first keep-alive goes at once when we have answered a check.
    ice->last_keepalive_at = ice->answered_checks > 0 ? 0 : orvi_p2p_time_ms();
    ServerRec* keep = ice->local[n->local].server;
    for (int i = 0; i < ice->server_count; ++i)
      if (ice->servers[i].kind == kTurnServer && &ice->servers[i] != keep) release_server(&ice->servers[i]);
    if (ice->cfg.on_state != nullptr) ice->cfg.on_state(ice, 1, 0);
    // The state callback may have asked for destruction; the step stops there, and run() frees the
    // agent.
    if (ice->destroy_asked) return kWait;
  }
  // Keep-alives reuse perform_check on the nominated pair, so a failed keep-alive fails the whole
  // agent.
  if (n->status == kCheckFailed) {
    P2P_LOGE("ice %d keepalive failed\n", static_cast<int>(ice->id));
    return kFail;
  }
  // At most one keep-alive is in flight, and the next starts 5 s after the previous one was sent.
  if (n->tmpl == nullptr && orvi_p2p_time_expired(ice->last_keepalive_at, kKeepaliveMs)) {
    ice->last_keepalive_at = orvi_p2p_time_ms();
    perform_check(ice, n);
  }
  return kWait;
}

int step_failed(orvi_p2p_ice* ice) {
  // The failure is reported once, with 30000, on entry; the agent then stays in kFailedState.
  if (!ice->entered && ice->cfg.on_state != nullptr) ice->cfg.on_state(ice, -1, 30000);
  return kWait;
}

void ice_free(orvi_p2p_ice* ice);

// Steps the state machine until a step answers kWait or no transition is left. For example,
// kCandidate answers kDone, moves to kCheck, and stops there with kWait. entered_at is stamped on
// each state's first step, so expired() measures from entry.
void run(orvi_p2p_ice* ice) {
  ice->running++;
  for (;;) {
    if (!ice->entered) ice->entered_at = orvi_p2p_time_ms();
    int answer;
    switch (ice->state) {
      case kCandidate: answer = step_candidate(ice); break;
      case kCheck: answer = step_check(ice); break;
      case kConnected: answer = step_connected(ice); break;
      default: answer = step_failed(ice); break;
    }
    ice->entered = 1;
    // A destroy requested during the step stops the loop here; the agent is freed below only after
    // the outermost run returns.
    if (ice->destroy_asked || answer == kWait) break;
    int next = kNext[ice->state][answer];
    if (next < 0) break;
    P2P_LOGI("ice %u state change: %s -> %s\n", ice->id, kStateNames[ice->state], kStateNames[next]);
    ice->state = next;
    ice->entered = 0;
  }
  ice->running--;
  if (ice->running == 0 && ice->destroy_asked) ice_free(ice);
}

// data is nullptr after ice_free, so a tick that was already queued does nothing.
void on_timer(uv_timer_t* timer) {
  auto* ice = static_cast<orvi_p2p_ice*>(timer->data);
  if (ice != nullptr) run(ice);
}

// Restarts the timer with no delay, so run() happens on the next loop iteration and then every 50
// ms; starting an active libuv timer updates it.
void kick(orvi_p2p_ice* ice) { uv_timer_start(ice->timer, on_timer, 0, kTickMs); }

// Outstanding requests are cancelled before the STUN session is destroyed, and both passwords are
// wiped. The timer's memory goes to uv_close's callback instead of being freed here, since libuv
// refers to the handle until the close completes.
void ice_free(orvi_p2p_ice* ice) {
  uv_timer_stop(ice->timer);
  ice->timer->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(ice->timer), orvi_p2p_misc_release_uv_handle);
  orvi_p2p_nat_detector_destroy(ice->detector[0]);
  orvi_p2p_nat_detector_destroy(ice->detector[1]);
  for (int i = 0; i < ice->check_count; ++i) {
    Check* c = ice->checks[i];
    if (c->tmpl != nullptr) {
      orvi_p2p_stun_session_cancel_request(ice->sess, c->tmpl);
      orvi_p2p_stun_tmpl_destroy(c->tmpl);
    }
    free(c);
  }
  for (int i = 0; i < ice->valid_count; ++i) {
    Check* c = ice->valid[i];
    if (c->tmpl != nullptr) {
      orvi_p2p_stun_session_cancel_request(ice->sess, c->tmpl);
      orvi_p2p_stun_tmpl_destroy(c->tmpl);
    }
    free(c);
  }
  for (int i = 0; i < ice->server_count; ++i) release_server(&ice->servers[i]);
  orvi_p2p_stun_session_destroy(ice->sess);
  memset(ice->cfg.pwd, 0, sizeof(ice->cfg.pwd));
  memset(ice->remote_pwd, 0, sizeof(ice->remote_pwd));
  free(ice);
}

}  // namespace

// The ICE pair priority: MIN(G, D) << 32, plus 2 × MAX(G, D), plus 1 when G > D. With G =
// 2130706431 and D = 16777215 that is (16777215 << 32) + 4261412862 + 1.
uint64_t orvi_p2p_ice_pair_priority(uint32_t g, uint32_t d) {
  uint64_t lo = g < d ? g : d, hi = g < d ? d : g;
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

int orvi_p2p_ice_create(const orvi_p2p_ice_cfg* cfg, orvi_p2p_ice** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return ORVI_P2P_ENOMEM;
  *out = nullptr;
  // The server list must parse as a JSON array; it is parsed again in step_candidate.
  cJSON* list = cJSON_Parse(cfg->servers);
  bool is_array = cJSON_IsArray(list);
  cJSON_Delete(list);
  if (!is_array) return ORVI_P2P_ENOMEM;
  auto* ice = static_cast<orvi_p2p_ice*>(zmalloc(sizeof(orvi_p2p_ice)));
  if (ice == nullptr) return ORVI_P2P_ENOMEM;
  ice->id = g_ice_id++;
  ice->cfg = *cfg;
  // The copied strings are terminated explicitly, whatever the caller passed.
  ice->cfg.ufrag[sizeof(ice->cfg.ufrag) - 1] = '\0';
  ice->cfg.pwd[sizeof(ice->cfg.pwd) - 1] = '\0';
  ice->cfg.servers[sizeof(ice->cfg.servers) - 1] = '\0';
  // Any role other than controlling becomes controlled.
  if (ice->cfg.role != ORVI_P2P_ICE_ROLE_CONTROLLING) ice->cfg.role = ORVI_P2P_ICE_ROLE_CONTROLLED;
  P2P_LOGI("create ice session: %d, time: %llu\n", static_cast<int>(ice->id),
           static_cast<unsigned long long>(orvi_p2p_time_ms()));
  // The low half protects the role decision: it comes from the CSPRNG.
  ice->tie_breaker = 0xFFFFFFFF00000000ull | orvi_p2p_random_u32();
  // The IPv6 flag decides which servers are kept and whether an IPv6 detector starts.
  orvi_p2p_check_ip_support(&ice->has_ipv4, &ice->has_ipv6);
  ice->timer = static_cast<uv_timer_t*>(zmalloc(sizeof(uv_timer_t)));
  if (ice->timer == nullptr) {
    free(ice);
    return ORVI_P2P_ENOMEM;
  }
  uv_timer_init(cfg->loop, ice->timer);
  ice->timer->data = ice;
  // Gathering starts on the first timer tick, not inside this call.
  kick(ice);
  *out = ice;
  return 0;
}

// When called from inside run(), for example from a callback, the free is deferred until run()
// unwinds.
void orvi_p2p_ice_destroy(orvi_p2p_ice* ice) {
  if (ice == nullptr) return;
  ice->destroy_asked = 1;
  if (ice->running == 0) ice_free(ice);
}

int orvi_p2p_ice_add_remote_candidate(orvi_p2p_ice* ice, const char* text) {
  if (ice == nullptr || text == nullptr) return ORVI_P2P_EINVAL;
  const char* line = strstr(text, "a=candidate:");
  if (line == nullptr) {
    // A text without a candidate line marks the end of the peer's candidates.
    ice->all_remote_known = 1;
    P2P_LOGI("ice %d has all remote candidate\n", static_cast<int>(ice->id));
    kick(ice);
    return 0;
  }
  // Every field is read within its width; a longer one refuses the line.
  char foundation[ORVI_P2P_ICE_FOUNDATION_MAX + 2] = {0};
  char transport[8] = {0};
  char addr[64] = {0};
  char type[8] = {0};
  int component = 0, port = 0;
  unsigned priority = 0;
  if (sscanf(line, "a=candidate:%33s %d %7s %u %63s %d typ %7s", foundation, &component, transport, &priority, addr,
             &port, type) != 7)
    return -1;
  // A foundation longer than ORVI_P2P_ICE_FOUNDATION_MAX, or a port outside 1..65535, refuses the
  // line with -1.
  if (strlen(foundation) > ORVI_P2P_ICE_FOUNDATION_MAX || port <= 0 || port > 65535) return -1;
  // TCP candidates are not for this agent: ignored, not an error.
  if (strcmp(transport, "UDP") != 0 && strcmp(transport, "udp") != 0) return 0;
  // Only component 1 is used; other components are ignored and still return 0.
  if (component != 1) return 0;
  int ctype;
  if (strcmp(type, "host") == 0) ctype = kHost;
  else if (strcmp(type, "srflx") == 0) ctype = kSrflx;
  else if (strcmp(type, "prflx") == 0) ctype = kPrflx;
  else if (strcmp(type, "relay") == 0) ctype = kRelay;
  else return -1;
  orvi_p2p_sockaddr sa;
  memset(&sa, 0, sizeof(sa));
  if (orvi_p2p_sockaddr_parse(&sa, addr, static_cast<uint16_t>(port)) != 0) return -1;
  int ri = find_remote(ice, &sa);
  // An address already known, such as a prflx one learned from a check, is updated in place with
  // the announced type, priority and foundation. Its existing pairs are re-prioritised, and no new
  // pairs are made.
  if (ri >= 0) {
    Cand& r = ice->remote[ri];
    r.type = ctype;
    r.priority = priority;
    memcpy(r.foundation, foundation, strlen(foundation) + 1);
    recompute_priorities(ice);
  } else {
    // A full remote table returns ORVI_P2P_ENOMEM.
    if (ice->remote_count >= ORVI_P2P_ICE_MAX_REMOTE_CANDS) return ORVI_P2P_ENOMEM;
    ri = ice->remote_count++;
    Cand& r = ice->remote[ri];
    memset(&r, 0, sizeof(r));
    r.type = ctype;
    r.status = kReady;
    r.priority = priority;
    r.addr = sa;
    r.base = sa;
    memcpy(r.foundation, foundation, strlen(foundation) + 1);
    pair_remote(ice, ri);
  }
  if (ctype == kRelay && sa.family == AF_INET) {
    // The peer's checks through NAT64 came from this relay's address
    // inside IPv6: those learned candidates are the relay.
    bool retyped = false;
    for (int i = 0; i < ice->remote_count; ++i) {
      Cand& p = ice->remote[i];
      if (p.type != kPrflx || !orvi_p2p_sockaddr_is_nat64_of(&p.addr, &sa)) continue;
      p.type = kRelay;
      p.priority = priority;
      memcpy(p.foundation, foundation, strlen(foundation) + 1);
      retyped = true;
    }
    if (retyped) recompute_priorities(ice);
  }
  kick(ice);
  return 0;
}

int orvi_p2p_ice_set_remote_credentials(orvi_p2p_ice* ice, const char* ufrag, const char* pwd) {
  if (ice == nullptr || ufrag == nullptr || pwd == nullptr) return ORVI_P2P_EINVAL;
  // Too-long values are refused rather than truncated, since a cut password would make every check
  // fail.
  if (strlen(ufrag) >= sizeof(ice->remote_ufrag) || strlen(pwd) >= sizeof(ice->remote_pwd)) return ORVI_P2P_EINVAL;
  snprintf(ice->remote_ufrag, sizeof(ice->remote_ufrag), "%s", ufrag);
  snprintf(ice->remote_pwd, sizeof(ice->remote_pwd), "%s", pwd);
  // The kick lets waiting checks start at once now that credentials are known.
  kick(ice);
  return 0;
}

int orvi_p2p_ice_send(orvi_p2p_ice* ice, const uint8_t* data, size_t len) {
  if (ice == nullptr || data == nullptr || ice->state != kConnected || ice->nominated == nullptr) return ORVI_P2P_EINVAL;
  Check* n = ice->nominated;
  // A keep-alive in flight leaves the pair in progress, and sending still works then.
  if (n->status != kInProgress && n->status != kSucceeded) return ORVI_P2P_EINVAL;
  return send_via(ice->local[n->local].server, data, len, &ice->remote[n->remote].addr);
}

int orvi_p2p_ice_get_info(orvi_p2p_ice* ice, orvi_p2p_ice_info* out) {
  if (ice == nullptr || out == nullptr) return ORVI_P2P_EINVAL;
  *out = ice->info;
  return 0;
}

void orvi_p2p_ice_set_user_data(orvi_p2p_ice* ice, void* user_data) {
  if (ice != nullptr) ice->user_data = user_data;
}

void* orvi_p2p_ice_get_user_data(orvi_p2p_ice* ice) { return ice == nullptr ? nullptr : ice->user_data; }

int orvi_p2p_ice_get_role(orvi_p2p_ice* ice) { return ice == nullptr ? 0 : ice->cfg.role; }
