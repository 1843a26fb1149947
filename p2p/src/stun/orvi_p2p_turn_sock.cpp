// TURN client socket: Allocate with the one challenge retry, Refresh,
// CreatePermission, keep-alive and data Send indications, Data indications
// from the server, and the release on destruction.
#include "stun/orvi_p2p_turn_sock.h"

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_digest.h"
#include "stun/orvi_p2p_stun_session.h"
#include "stun/orvi_p2p_udp_util.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

// Allocation outcome. The values are ordered: report_failure treats any state at or above
// kAllocFailed as already reported.
enum { kAllocNone = 0, kAllocated = 1, kAllocFailed = 2 };
// Release moves from none to asked when destroy starts, and to sent once the Refresh with lifetime
// 0 has been issued. Any state but none stops keep-alives, refreshes and permissions.
enum { kReleaseNone = 0, kReleaseAsked = 1, kReleaseSent = 2 };
// REQUESTED-TRANSPORT value: protocol number 17 (UDP) in the first byte, then three reserved zero
// bytes.
constexpr uint32_t kRequestedTransportUdp = 0x11000000u;
// A message holds 32 attributes, six of them the session's stamps: the
// permission list goes out in requests of at most 16 peers each.
constexpr unsigned kPeersPerRequest = 16;
// Ceiling division gives one request slot per chunk of 16 peers; a limit of 17 permissions would
// give 2 slots.
constexpr unsigned kPermRequests =
    (ORVI_P2P_TURN_MAX_PERMISSIONS + kPeersPerRequest - 1) / kPeersPerRequest;

}  // namespace

// State of one TURN client socket. The four timers carry this object as their data. alloc_req,
// refresh_req and perm_req hold the templates of pending requests, each null when none is pending.
// perms is the whole permission list, resent in full each time. realm and nonce stay empty until
// the server's challenge, which switches get_cred to long-term signing. server is the destination
// of every packet and the only source accepted.
struct orvi_p2p_turn_sock {
  orvi_p2p_turn_sock_cfg cfg;
  void* user_data;
  int id;
  uv_timer_t* alloc_timer;
  uv_timer_t* refresh_timer;
  uv_timer_t* keepalive_timer;
  uv_timer_t* perm_timer;
  orvi_p2p_stun_tmpl* alloc_req;
  orvi_p2p_stun_tmpl* refresh_req;
  orvi_p2p_stun_tmpl* perm_req[kPermRequests];
  uv_udp_t* udp;
  orvi_p2p_sockaddr perms[ORVI_P2P_TURN_MAX_PERMISSIONS];
  unsigned perm_count;
  orvi_p2p_resolve* query;
  orvi_p2p_stun_session* sess;
  char realm[32];
  char nonce[32];
  orvi_p2p_sockaddr relayed;
  orvi_p2p_sockaddr server;
  int alloc_state;
  int release_state;
  uint8_t rx_buf[2048];
};

namespace {

int g_next_id = 0;

// Latches the failure. The first call from any state below kAllocFailed, kAllocated included,
// moves to kAllocFailed and passes ORVI_P2P_ENOMEM with 0 to on_status. Later calls do nothing, so
// the owner hears of at most one failure.
void report_failure(orvi_p2p_turn_sock* sock) {
  if (sock->alloc_state >= kAllocFailed) return;
  sock->alloc_state = kAllocFailed;
  if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, ORVI_P2P_ENOMEM, 0);
}

// Every session packet goes to the TURN server, whatever destination the session names. Only a
// missing handle or server address is an error; a failed send is logged and still returns 0.
int sess_send(orvi_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr*) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(orvi_p2p_stun_session_get_user_data(sess));
  if (sock->udp == nullptr || !orvi_p2p_sockaddr_has_addr(&sock->server)) return ORVI_P2P_EINVAL;
  int ret = orvi_p2p_udp_try_send(sock->udp, pkt, len, &sock->server);
  if (ret < 0) P2P_LOGD("turn socket %d send failed: %s\n", sock->id, uv_err_name(ret));
  return 0;
}

int get_cred(void* user_data, int, int, const char*, size_t, orvi_p2p_stun_auth_info* out) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(user_data);
  out->type = ORVI_P2P_STUN_CRED_LONG_TERM;
  // Without realm and nonce the request goes out bare and draws the
  // server's 401 challenge, answered once by the session.
  if (sock->realm[0] == '\0' || sock->nonce[0] == '\0') return 0;
  // The key is the MD5 of username:realm:password, the STUN long-term credential. The text is cut
  // to 127 characters, so snprintf reporting 150 gives len 127, and it is wiped after hashing.
  snprintf(out->username, sizeof(out->username), "%s", sock->cfg.username);
  snprintf(out->realm, sizeof(out->realm), "%s", sock->realm);
  snprintf(out->nonce, sizeof(out->nonce), "%s", sock->nonce);
  char text[128];
  int n = snprintf(text, sizeof(text), "%s:%s:%s", sock->cfg.username, sock->realm, sock->cfg.password);
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) >= sizeof(text) ? sizeof(text) - 1 : static_cast<size_t>(n));
  orvi_p2p_md5_context md5;
  orvi_p2p_md5_init(&md5);
  orvi_p2p_md5_update(&md5, reinterpret_cast<const uint8_t*>(text), len);
  orvi_p2p_md5_final(&md5, out->key);
  memset(text, 0, sizeof(text));
  out->key_len = 16;
  return 0;
}

void on_challenge(void* user_data, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(user_data);
  // Both keep at most 31 characters.
  if (realm_len > 31) realm_len = 31;
  if (nonce_len > 31) nonce_len = 31;
  // The buffers are cleared first. With at most 31 bytes copied, byte 31 always stays the
  // terminator, and a shorter new value leaves no tail of the old one.
  memset(sock->realm, 0, sizeof(sock->realm));
  memset(sock->nonce, 0, sizeof(sock->nonce));
  memcpy(sock->realm, realm, realm_len);
  memcpy(sock->nonce, nonce, nonce_len);
  P2P_LOGD("set credential: realm(%.*s), nonce(%.*s)\n", static_cast<int>(realm_len), realm,
           static_cast<int>(nonce_len), nonce);
}

// Cancels and frees a pending request's template.
void drop_request(orvi_p2p_turn_sock* sock, orvi_p2p_stun_tmpl** slot) {
  // Null slots are skipped and the slot is cleared, so each template is cancelled and freed only
  // once.
  if (*slot == nullptr) return;
  orvi_p2p_stun_session_cancel_request(sock->sess, *slot);
  orvi_p2p_stun_tmpl_destroy(*slot);
  *slot = nullptr;
}

// Sends the request kept in *slot (built by the caller); frees it when it
// cannot be sent.
void send_request(orvi_p2p_turn_sock* sock, orvi_p2p_stun_tmpl** slot) {
  orvi_p2p_stun_tmpl* tmpl = *slot;
  if (orvi_p2p_stun_session_send_request(sock->sess, sock, tmpl) != 0) {
    // The slot is cleared only if it still holds this template. The template is then freed and the
    // socket's failure latched.
    if (*slot == tmpl) *slot = nullptr;
    orvi_p2p_stun_tmpl_destroy(tmpl);
    report_failure(sock);
  }
}

void send_allocate(orvi_p2p_turn_sock* sock) {
  // Allocate is sent only while no outcome is known, none is pending and no release has begun. A
  // failed template creation returns without any report.
  if (sock->alloc_state != kAllocNone || sock->alloc_req != nullptr || sock->release_state != kReleaseNone) return;
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_ALLOCATE_METHOD, &sock->server, &sock->alloc_req) != 0) return;
  orvi_p2p_stun_msg_add_uint_attr(sock->alloc_req->attrs, ORVI_P2P_STUN_ATTR_REQ_TRANSPORT, kRequestedTransportUdp);
  send_request(sock, &sock->alloc_req);
}

void send_refresh(orvi_p2p_turn_sock* sock, bool release) {
  // After release begins, only the release itself may go out.
  if (sock->release_state != kReleaseNone && !release) return;
  // A pending Refresh is cancelled first, so at most one is outstanding.
  drop_request(sock, &sock->refresh_req);
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_REFRESH_METHOD, &sock->server, &sock->refresh_req) != 0) return;
  // LIFETIME 0 asks the server to delete the allocation; an ordinary Refresh carries no LIFETIME.
  if (release) orvi_p2p_stun_msg_add_uint_attr(sock->refresh_req->attrs, ORVI_P2P_STUN_ATTR_LIFETIME, 0);
  send_request(sock, &sock->refresh_req);
}

void send_permission(orvi_p2p_turn_sock* sock) {
  // The full list is resent: every pending CreatePermission is cancelled, then chunk r carries
  // peers r*16 to r*16+15. With 20 peers, r=0 sends peers 0..15 and r=1 sends 16..19, and the loop
  // stops at r=2 because 32 is not below 20.
  if (sock->release_state != kReleaseNone || sock->perm_count == 0) return;
  for (unsigned r = 0; r < kPermRequests; ++r) drop_request(sock, &sock->perm_req[r]);
  for (unsigned r = 0; r * kPeersPerRequest < sock->perm_count; ++r) {
    orvi_p2p_stun_tmpl** slot = &sock->perm_req[r];
    // A template failure stops here and leaves later chunks unsent until the next call.
    if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_CREATE_PERM_METHOD, &sock->server, slot) != 0) return;
    for (unsigned i = r * kPeersPerRequest; i < sock->perm_count && i < (r + 1) * kPeersPerRequest; ++i)
      orvi_p2p_stun_msg_add_sockaddr_attr((*slot)->attrs, ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &sock->perms[i]);
    send_request(sock, slot);
  }
}

// With a null peer and zero length this builds the keep-alive: a Send indication holding only an
// empty DATA attribute. Indications get no response, so the template is freed right after the
// session sends it. The code of the first failing step is returned.
int send_indication(orvi_p2p_turn_sock* sock, const uint8_t* data, size_t len, const orvi_p2p_sockaddr* peer) {
  orvi_p2p_stun_tmpl* tmpl = nullptr;
  int ret = orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_SEND_METHOD, &sock->server, &tmpl);
  if (ret != 0) return ret;
  if (peer != nullptr) ret = orvi_p2p_stun_msg_add_sockaddr_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer);
  if (ret == 0) ret = orvi_p2p_stun_msg_add_binary_attr(tmpl->attrs, ORVI_P2P_STUN_ATTR_DATA, data, len);
  if (ret == 0) ret = orvi_p2p_stun_session_send_indication(sock->sess, sock, tmpl);
  orvi_p2p_stun_tmpl_destroy(tmpl);
  return ret;
}

orvi_p2p_turn_sock* of_timer(uv_timer_t* timer) { return static_cast<orvi_p2p_turn_sock*>(timer->data); }
void on_alloc_timer(uv_timer_t* t) { send_allocate(of_timer(t)); }
void on_refresh_timer(uv_timer_t* t) { send_refresh(of_timer(t), false); }
void on_perm_timer(uv_timer_t* t) { send_permission(of_timer(t)); }
void on_keepalive_timer(uv_timer_t* t) {
  orvi_p2p_turn_sock* sock = of_timer(t);
  // Keep-alives stop once release has begun.
  if (sock->release_state == kReleaseNone) send_indication(sock, nullptr, 0, nullptr);
}

void sess_on_request_complete(orvi_p2p_stun_session* sess, void*, orvi_p2p_stun_tmpl* tmpl, int status,
                              const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr*) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(orvi_p2p_stun_session_get_user_data(sess));
  // Clearing the 0x0100 and 0x0010 class bits leaves the STUN method, so a request, its success
  // response and its error response all compare equal here.
  uint16_t method = static_cast<uint16_t>(tmpl->type & 0xFEEF);
  P2P_LOGD("turn socket %d got response(%d) for request(%d)\n", sock->id, status, static_cast<int>(method));
  // Whichever slot held this template is cleared before it is freed, so drop_request never touches
  // it again.
  if (tmpl == sock->alloc_req) sock->alloc_req = nullptr;
  else if (tmpl == sock->refresh_req) sock->refresh_req = nullptr;
  for (unsigned r = 0; r < kPermRequests; ++r)
    if (tmpl == sock->perm_req[r]) sock->perm_req[r] = nullptr;
  orvi_p2p_stun_tmpl_destroy(tmpl);
  if (status == 0) {
    // A success counts only when the response's method matches. Refresh and CreatePermission
    // successes need nothing more.
    if (response == nullptr || (response->type & 0xFEEF) != method) return;
    if (method != ORVI_P2P_STUN_ALLOCATE_METHOD) return;
    const orvi_p2p_stun_attr* relayed =
        orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0);
    // The relayed address is kept only when it is present and non-empty; the allocation succeeds
    // even without it.
    if (relayed != nullptr && orvi_p2p_sockaddr_has_addr(&relayed->sockaddr))
      orvi_p2p_sockaddr_copy(&sock->relayed, &relayed->sockaddr);
    // On the first successful Allocate the three repeating timers start, each first firing one
    // interval later, and on_status gets 0 with 1.
    if (sock->alloc_state == kAllocNone) {
      sock->alloc_state = kAllocated;
      uv_timer_start(sock->perm_timer, on_perm_timer, sock->cfg.permission_interval, sock->cfg.permission_interval);
      uv_timer_start(sock->refresh_timer, on_refresh_timer, sock->cfg.refresh_interval, sock->cfg.refresh_interval);
      uv_timer_start(sock->keepalive_timer, on_keepalive_timer, sock->cfg.keepalive_interval,
                     sock->cfg.keepalive_interval);
      if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, 0, 1);
    }
    return;
  }
  // Failures of Allocate, Refresh and CreatePermission latch the socket's failure; failures of
  // other methods are ignored.
  if (method == ORVI_P2P_STUN_ALLOCATE_METHOD || method == ORVI_P2P_STUN_REFRESH_METHOD ||
      method == ORVI_P2P_STUN_CREATE_PERM_METHOD)
    report_failure(sock);
}

void sess_on_rx_indication(orvi_p2p_stun_session* sess, void*, const orvi_p2p_stun_msg* msg,
                           const orvi_p2p_sockaddr*) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(orvi_p2p_stun_session_get_user_data(sess));
  // Only a Data indication with both an address-kind XOR-PEER-ADDRESS and a DATA attribute reaches
  // on_rx_data. Any other indication is dropped silently.
  if (msg->type != (ORVI_P2P_STUN_DATA_METHOD | ORVI_P2P_STUN_INDICATION_CLASS)) return;
  const orvi_p2p_stun_attr* peer = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_XOR_PEER_ADDR, 0);
  const orvi_p2p_stun_attr* data = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_DATA, 0);
  if (peer == nullptr || data == nullptr || peer->kind != ORVI_P2P_STUN_KIND_ADDRESS || !peer->xor_flag) return;
  if (sock->cfg.on_rx_data == nullptr) return;
  orvi_p2p_turn_rx_data rx;
  memset(&rx, 0, sizeof(rx));
  rx.data = reinterpret_cast<const uint8_t*>(data->data.data);
  rx.len = data->data.len;
  // rx.peer gets the peer as text with port and brackets, next to the binary address passed
  // alongside.
  orvi_p2p_sockaddr_print(&peer->sockaddr, rx.peer, sizeof(rx.peer),
                          ORVI_P2P_SOCKADDR_WITH_PORT | ORVI_P2P_SOCKADDR_BRACKETS);
  sock->cfg.on_rx_data(sock, &rx, &peer->sockaddr, rx.len);
}

void on_rx(void* owner, const uint8_t* pkt, long nread, const orvi_p2p_sockaddr* src) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(owner);
  // A read error or end of stream latches the socket's failure.
  if (nread < 0) {
    P2P_LOGE("turn socket %d recv eof or error: %d(%s)\n", sock->id, static_cast<int>(nread),
             uv_err_name(static_cast<int>(nread)));
    report_failure(sock);
    return;
  }
  if (nread == 0 || src == nullptr) return;
  // Data indications carry no integrity: only the server's own address and
  // port may speak on this socket.
  if (orvi_p2p_sockaddr_cmp(src, &sock->server) != 0) {
    P2P_LOGD("turn socket %d drops a datagram from %s\n", sock->id, orvi_p2p_sockaddr_str(src));
    return;
  }
  // Every datagram from the server, STUN or not, goes to the session.
  orvi_p2p_stun_session_on_rx_pkt(sock->sess, sock, pkt, static_cast<size_t>(nread), nullptr, src);
}

void on_server_resolved(void* owner, int status, const orvi_p2p_sockaddr* addr) {
  auto* sock = static_cast<orvi_p2p_turn_sock*>(owner);
  sock->query = nullptr;
  P2P_LOGD("on nat64 discovery: status = %d\n", status);
  // Unlike the STUN socket, any result without an address fails the socket.
  if (addr == nullptr) {
    report_failure(sock);
    return;
  }
  orvi_p2p_sockaddr_copy(&sock->server, addr);
  // Allocate starts from a zero-delay one-shot timer, so it runs from the loop rather than inside
  // this callback.
  uv_timer_start(sock->alloc_timer, on_alloc_timer, 0, 0);
}

uv_timer_t* new_timer(orvi_p2p_turn_sock* sock) {
  auto* timer = static_cast<uv_timer_t*>(zmalloc(sizeof(uv_timer_t)));
  if (timer == nullptr) return nullptr;
  uv_timer_init(sock->cfg.loop, timer);
  timer->data = sock;
  return timer;
}

void close_timer(uv_timer_t* timer) {
  // The handle's data is nulled, and its memory is left to orvi_p2p_misc_release_uv_handle,
  // because libuv needs the handle until its close callback has run.
  if (timer == nullptr) return;
  uv_timer_stop(timer);
  timer->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(timer), orvi_p2p_misc_release_uv_handle);
}

}  // namespace

int orvi_p2p_turn_sock_cfg_default(orvi_p2p_turn_sock_cfg* cfg) {
  if (cfg == nullptr) return ORVI_P2P_EINVAL;
  memset(cfg, 0, sizeof(*cfg));
  // Intervals are in milliseconds for libuv timers: Refresh every 480 s, CreatePermission every
  // 280 s and a keep-alive every 15 s. The first two stay below the TURN defaults of 600 s for an
  // allocation and 300 s for a permission.
  cfg->refresh_interval = 480000;
  cfg->permission_interval = 280000;
  cfg->keepalive_interval = 15000;
  return 0;
}

int orvi_p2p_turn_sock_create(const orvi_p2p_turn_sock_cfg* cfg, orvi_p2p_turn_sock** out) {
  // A null out gives ORVI_P2P_EINVAL, while a null cfg or loop gives ORVI_P2P_ENOMEM with *out
  // already null.
  if (out == nullptr) return ORVI_P2P_EINVAL;
  *out = nullptr;
  if (cfg == nullptr || cfg->loop == nullptr) return ORVI_P2P_ENOMEM;
  P2P_LOGD("create turn sock, server:%.*s:%d\n", 63, cfg->server, static_cast<int>(cfg->port));
  auto* sock = static_cast<orvi_p2p_turn_sock*>(zmalloc(sizeof(orvi_p2p_turn_sock)));
  if (sock == nullptr) return ORVI_P2P_ENOMEM;
  sock->cfg = *cfg;
  sock->cfg.username[63] = sock->cfg.password[63] = sock->cfg.server[63] = '\0';
  sock->id = g_next_id++;
  if (orvi_p2p_udp_open(cfg->loop, &cfg->bind_addr, sock->rx_buf, sizeof(sock->rx_buf), on_rx, sock, &sock->udp) != 0) {
    orvi_p2p_turn_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  uv_os_fd_t fd = -1;
  int ret = uv_fileno(reinterpret_cast<const uv_handle_t*>(sock->udp), &fd);
  if (ret != 0) {
    P2P_LOGE("invalid udp fileno, ret = %d, %d\n", ret, static_cast<int>(fd));
    orvi_p2p_turn_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  P2P_LOGD("turn socket create, udp fd = %d\n", static_cast<int>(fd));
  orvi_p2p_stun_session_cfg scfg;
  orvi_p2p_stun_session_cfg_default(&scfg);
  scfg.loop = cfg->loop;
  scfg.use_fingerprint = 1;
  scfg.on_send_msg = sess_send;
  scfg.on_request_complete = sess_on_request_complete;
  scfg.on_rx_indication = sess_on_rx_indication;
  if (orvi_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
    orvi_p2p_turn_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  orvi_p2p_stun_session_set_user_data(sock->sess, sock);
  // The challenge handler stores the realm and nonce that get_cred needs for long-term signing.
  orvi_p2p_stun_auth_cred cred = {sock, get_cred, on_challenge};
  orvi_p2p_stun_session_set_credential(sock->sess, &cred);
  sock->alloc_timer = new_timer(sock);
  sock->refresh_timer = new_timer(sock);
  sock->keepalive_timer = new_timer(sock);
  sock->perm_timer = new_timer(sock);
  if (sock->alloc_timer == nullptr || sock->refresh_timer == nullptr || sock->keepalive_timer == nullptr ||
      sock->perm_timer == nullptr) {
    orvi_p2p_turn_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  uint16_t port = static_cast<uint16_t>(cfg->port);
  // An IPv6 bind resolves the server first and allocates from on_server_resolved. An IPv4 bind
  // needs a numeric address. The parse result is not checked; without a server address, sess_send
  // rejects every packet.
  if (cfg->bind_addr.family == AF_INET6) {
    if (orvi_p2p_resolve_start(cfg->loop, sock->cfg.server, port, AF_INET6, on_server_resolved, sock, &sock->query) != 0) {
      orvi_p2p_turn_sock_destroy(sock);
      return ORVI_P2P_ENOMEM;
    }
  } else {
    orvi_p2p_sockaddr_parse(&sock->server, sock->cfg.server, port);
    uv_timer_start(sock->alloc_timer, on_alloc_timer, 0, 0);
  }
  *out = sock;
  return 0;
}

void orvi_p2p_turn_sock_destroy(orvi_p2p_turn_sock* sock) {
  if (sock == nullptr) return;
  P2P_LOGD("turn socket close\n");
  // Release runs once. An established allocation gets a Refresh with lifetime 0, which the
  // drop_request calls below then cancel like every other pending request.
  if (sock->release_state == kReleaseNone) {
    sock->release_state = kReleaseAsked;
    if (sock->alloc_state == kAllocated && sock->sess != nullptr) {
      send_refresh(sock, true);
      sock->release_state = kReleaseSent;
    }
  }
  orvi_p2p_resolve_cancel(sock->query);
  if (sock->sess != nullptr) {
    drop_request(sock, &sock->alloc_req);
    drop_request(sock, &sock->refresh_req);
    for (unsigned r = 0; r < kPermRequests; ++r) drop_request(sock, &sock->perm_req[r]);
  }
  // The timers are stopped and closed before the session is destroyed; libuv's close callback
  // frees their memory later.
  close_timer(sock->alloc_timer);
  close_timer(sock->refresh_timer);
  close_timer(sock->keepalive_timer);
  close_timer(sock->perm_timer);
  orvi_p2p_stun_session_destroy(sock->sess);
  orvi_p2p_udp_close(sock->udp);
  memset(sock->cfg.password, 0, sizeof(sock->cfg.password));
  free(sock);
}

int orvi_p2p_turn_sock_create_permission(orvi_p2p_turn_sock* sock, unsigned count, const orvi_p2p_sockaddr* peers) {
  // Duplicates, whether against the list or within the batch, are skipped. The batch is all or
  // nothing: if the new peers would pass ORVI_P2P_TURN_MAX_PERMISSIONS, ORVI_P2P_ETOOMANY returns
  // before any is stored.
  if (sock == nullptr || (count > 0 && peers == nullptr)) return ORVI_P2P_EINVAL;
  orvi_p2p_sockaddr fresh[ORVI_P2P_TURN_MAX_PERMISSIONS];
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    bool known = false;
    for (unsigned j = 0; j < sock->perm_count && !known; ++j) known = orvi_p2p_sockaddr_cmp(&sock->perms[j], &peers[i]) == 0;
    for (unsigned j = 0; j < n && !known; ++j) known = orvi_p2p_sockaddr_cmp(&fresh[j], &peers[i]) == 0;
    if (known) continue;
    // With perm_count one below the limit, the first new peer fits (n becomes 1) and the second is
    // refused, since perm_count + 1 equals the limit.
    if (sock->perm_count + n >= ORVI_P2P_TURN_MAX_PERMISSIONS) return ORVI_P2P_ETOOMANY;
    fresh[n++] = peers[i];
  }
  for (unsigned i = 0; i < n; ++i) {
    sock->perms[sock->perm_count++] = fresh[i];
    P2P_LOGD("turn socket %d create permission for peer: %s\n", sock->id, orvi_p2p_sockaddr_str(&fresh[i]));
  }
  // The whole list is sent at once, whether or not the allocation exists, and the permission timer
  // restarts so the next resend is a full interval away. A call with no new peers still does both.
  send_permission(sock);
  uv_timer_start(sock->perm_timer, on_perm_timer, sock->cfg.permission_interval, sock->cfg.permission_interval);
  return 0;
}

int orvi_p2p_turn_sock_sendto(orvi_p2p_turn_sock* sock, const uint8_t* data, size_t len,
                              const orvi_p2p_sockaddr* peer) {
  // Empty payloads are refused here, unlike the keep-alive. Neither the allocation state nor the
  // permissions are checked before sending.
  if (sock == nullptr || data == nullptr || len == 0 || peer == nullptr) return ORVI_P2P_EINVAL;
  return send_indication(sock, data, len, peer);
}

int orvi_p2p_turn_sock_get_relayed_addr(orvi_p2p_turn_sock* sock, orvi_p2p_sockaddr* out) {
  // Gives ORVI_P2P_ENOMEM until the allocation succeeds and again once a failure has latched. The
  // address may be unset if the Allocate response carried none.
  if (sock == nullptr || out == nullptr || sock->alloc_state != kAllocated) return ORVI_P2P_ENOMEM;
  *out = sock->relayed;
  return 0;
}

void orvi_p2p_turn_sock_set_user_data(orvi_p2p_turn_sock* sock, void* user_data) {
  if (sock != nullptr) sock->user_data = user_data;
}

void* orvi_p2p_turn_sock_get_user_data(orvi_p2p_turn_sock* sock) {
  return sock == nullptr ? nullptr : sock->user_data;
}
