// STUN socket: bind, one Binding request for the mapped address, and the
// split of received datagrams between the session and the owner.
#include "stun/orvi_p2p_stun_sock.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_stun_session.h"
#include "stun/orvi_p2p_udp_util.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

// State of one STUN socket. tsx_id is 12 random bytes whose last two are bumped for each Binding,
// so on_rx recognises this socket's responses by the first ten. binding is the one pending request
// template, or null. mapped is the last address the server reported. have_server tells sendto
// whether server may be used for NAT64 mapping.
struct orvi_p2p_stun_sock {
  orvi_p2p_stun_sock_cfg cfg;
  void* user_data;
  orvi_p2p_sockaddr server;
  int have_server;
  orvi_p2p_resolve* query;
  uv_udp_t* udp;
  uint8_t tsx_id[12];
  orvi_p2p_sockaddr mapped;
  orvi_p2p_stun_session* sess;
  orvi_p2p_stun_tmpl* binding;
  uint8_t rx_buf[2048];
};

namespace {

// The session sends only through orvi_p2p_stun_sock_sendto, so a Binding to an IPv4 server from an
// IPv6 bind is mapped by the same rule as the owner's datagrams.
int sess_send(orvi_p2p_stun_session* sess, void*, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* dest) {
  auto* sock = static_cast<orvi_p2p_stun_sock*>(orvi_p2p_stun_session_get_user_data(sess));
  return orvi_p2p_stun_sock_sendto(sock, pkt, len, dest);
}

void sess_on_request_complete(orvi_p2p_stun_session* sess, void*, orvi_p2p_stun_tmpl* tmpl, int status,
                              const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr*) {
  auto* sock = static_cast<orvi_p2p_stun_sock*>(orvi_p2p_stun_session_get_user_data(sess));
  // The slot is cleared before the template is freed, so destroy does not cancel and free it a
  // second time and a later send_binding may start a new request.
  if (tmpl == sock->binding) sock->binding = nullptr;
  orvi_p2p_stun_tmpl_destroy(tmpl);
  if (status != 0) {
    P2P_LOGE("sess_on_request_complete: status = %d\n", status);
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, status);
    return;
  }
  // XOR-MAPPED-ADDRESS is preferred; the plain MAPPED-ADDRESS is read only when the XOR form is
  // absent.
  const orvi_p2p_stun_attr* mapped = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
  if (mapped == nullptr) {
    P2P_LOGE("not get ORVI_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
    mapped = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_MAPPED_ADDR, 0);
  }
  if (mapped == nullptr) {
    P2P_LOGE("sess_on_request_complete: status = %d, no mapped attr\n", status);
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, status);
    return;
  }
  // An unchanged address is not reported again, so a later on_status(0) from here marks a change
  // of the mapped address.
  if (orvi_p2p_sockaddr_cmp(&mapped->sockaddr, &sock->mapped) == 0) return;
  orvi_p2p_sockaddr_copy(&sock->mapped, &mapped->sockaddr);
  if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, 0);
}

// Every request gets the same short-term credential, built from the configured user name and
// password; the session's other arguments are ignored.
int get_cred(void* user_data, int, int, const char*, size_t, orvi_p2p_stun_auth_info* out) {
  auto* sock = static_cast<orvi_p2p_stun_sock*>(user_data);
  return orvi_p2p_stun_short_term_cred(sock->cfg.username, sock->cfg.password, out);
}

void send_binding(orvi_p2p_stun_sock* sock) {
  // At most one Binding is outstanding: while binding is set, further calls do nothing.
  if (sock->binding != nullptr) return;
  // The last two bytes count the requests of this socket.
  uint16_t counter;
  // The counter goes through memcpy in host byte order, so no alignment is assumed; 0xFFFF wraps
  // to 0.
  memcpy(&counter, sock->tsx_id + 10, 2);
  counter++;
  memcpy(sock->tsx_id + 10, &counter, 2);
  if (orvi_p2p_stun_tmpl_create(ORVI_P2P_STUN_BINDING_REQUEST, &sock->server, &sock->binding) != 0) return;
  // The socket's transaction ID replaces the template's, so on_rx can match the response.
  memcpy(sock->binding->tsx_id, sock->tsx_id, 12);
  orvi_p2p_stun_tmpl* tmpl = sock->binding;
  int ret = orvi_p2p_stun_session_send_request(sock->sess, sock, tmpl);
  // When the send fails, the slot is cleared and the template freed here, and the session's error
  // code goes to on_status.
  if (ret != 0) {
    sock->binding = nullptr;
    orvi_p2p_stun_tmpl_destroy(tmpl);
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, ret);
  }
}

void on_rx(void* owner, const uint8_t* pkt, long nread, const orvi_p2p_sockaddr* src) {
  auto* sock = static_cast<orvi_p2p_stun_sock*>(owner);
  // Read errors and empty reads are dropped without any report.
  if (nread <= 0 || src == nullptr) return;
  size_t len = static_cast<size_t>(nread);
  // Only a valid STUN datagram of Binding response type whose bytes 8..17 (after type, length and
  // magic cookie) match the transaction ID goes to the session. The mask clears the 0x0010 class
  // bit, so an error response also matches. The counter bytes are not compared, so a late answer
  // to an earlier Binding of this socket matches too. Every other datagram, STUN or not, goes to
  // on_rx_data.
  if (orvi_p2p_stun_msg_check(pkt, len, ORVI_P2P_STUN_IS_DATAGRAM) == 0 &&
      (orvi_p2p_get16(pkt) & 0xFFEF) == ORVI_P2P_STUN_BINDING_RESPONSE && memcmp(pkt + 8, sock->tsx_id, 10) == 0) {
    orvi_p2p_stun_session_on_rx_pkt(sock->sess, sock, pkt, len, nullptr, src);
    return;
  }
  if (sock->cfg.on_rx_data != nullptr) sock->cfg.on_rx_data(sock, pkt, len, src);
}

void on_server_resolved(void* owner, int status, const orvi_p2p_sockaddr* addr) {
  auto* sock = static_cast<orvi_p2p_stun_sock*>(owner);
  // The query has finished, so destroy must not cancel it again.
  sock->query = nullptr;
  P2P_LOGD("stun sock on nat64 discovery: status = %d\n", status);
  if (addr != nullptr) {
    orvi_p2p_sockaddr_copy(&sock->server, addr);
    sock->have_server = 1;
    P2P_LOGD("stun server: %s\n", orvi_p2p_sockaddr_str(&sock->server));
  }
  // Only a failure with no address fails the socket, and it reports -1 rather than the resolver
  // status. UV_EAI_NODATA still goes on to send_binding.
  if (status != 0 && addr == nullptr && status != UV_EAI_NODATA) {
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, -1);
    return;
  }
  // A query with only IPv4 answers leaves the server unset: the request
  // then times out, as it cannot be delivered.
  send_binding(sock);
}

}  // namespace

// Zeroes every field: no callbacks, empty strings, port 0 and a null loop. create rejects the null
// loop until the caller sets one.
int orvi_p2p_stun_sock_cfg_default(orvi_p2p_stun_sock_cfg* cfg) {
  if (cfg == nullptr) return ORVI_P2P_EINVAL;
  memset(cfg, 0, sizeof(*cfg));
  return 0;
}

int orvi_p2p_stun_sock_create(const orvi_p2p_stun_sock_cfg* cfg, orvi_p2p_stun_sock** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return ORVI_P2P_EINVAL;
  *out = nullptr;
  P2P_LOGD("create stun sock, server:%.*s:%d\n", 63, cfg->server, static_cast<int>(cfg->port));
  auto* sock = static_cast<orvi_p2p_stun_sock*>(zmalloc(sizeof(orvi_p2p_stun_sock)));
  if (sock == nullptr) return ORVI_P2P_ENOMEM;
  orvi_p2p_random_bytes(sock->tsx_id, sizeof(sock->tsx_id));
  sock->cfg = *cfg;
  // Each copied string is cut to 63 characters, so later formatting always finds a terminator.
  sock->cfg.username[63] = sock->cfg.password[63] = sock->cfg.server[63] = '\0';
  // Each setup failure hands the partly built socket to destroy and returns ORVI_P2P_ENOMEM,
  // whatever the cause.
  if (orvi_p2p_udp_open(cfg->loop, &cfg->bind_addr, sock->rx_buf, sizeof(sock->rx_buf), on_rx, sock, &sock->udp) != 0) {
    orvi_p2p_stun_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  orvi_p2p_stun_session_cfg scfg;
  orvi_p2p_stun_session_cfg_default(&scfg);
  scfg.loop = cfg->loop;
  scfg.use_fingerprint = 1;
  scfg.on_send_msg = sess_send;
  scfg.on_request_complete = sess_on_request_complete;
  if (orvi_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
    orvi_p2p_stun_sock_destroy(sock);
    return ORVI_P2P_ENOMEM;
  }
  // The callbacks above recover the socket from the session's user data, so it is set before any
  // request can be sent.
  orvi_p2p_stun_session_set_user_data(sock->sess, sock);
  orvi_p2p_stun_auth_cred cred = {sock, get_cred, nullptr};
  orvi_p2p_stun_session_set_credential(sock->sess, &cred);
  uint16_t port = static_cast<uint16_t>(cfg->port);
  // An IPv6 bind resolves the server name to an IPv6 address and sends the Binding from
  // on_server_resolved. An IPv4 bind needs a numeric address. If parsing fails, have_server stays
  // 0, yet the Binding is still started and create still returns 0.
  if (cfg->bind_addr.family == AF_INET6) {
    if (orvi_p2p_resolve_start(cfg->loop, sock->cfg.server, port, AF_INET6, on_server_resolved, sock, &sock->query) != 0) {
      orvi_p2p_stun_sock_destroy(sock);
      return ORVI_P2P_ENOMEM;
    }
  } else {
    sock->have_server = orvi_p2p_sockaddr_parse(&sock->server, sock->cfg.server, port) == 0;
    send_binding(sock);
  }
  *out = sock;
  return 0;
}

void orvi_p2p_stun_sock_destroy(orvi_p2p_stun_sock* sock) {
  if (sock == nullptr) return;
  P2P_LOGD("stun socket close\n");
  orvi_p2p_resolve_cancel(sock->query);
  orvi_p2p_udp_close(sock->udp);
  // A pending template still sits in the session, so it is cancelled there before it is freed.
  if (sock->binding != nullptr) {
    orvi_p2p_stun_session_cancel_request(sock->sess, sock->binding);
    orvi_p2p_stun_tmpl_destroy(sock->binding);
  }
  orvi_p2p_stun_session_destroy(sock->sess);
  memset(sock->cfg.password, 0, sizeof(sock->cfg.password));
  free(sock);
}

int orvi_p2p_stun_sock_sendto(orvi_p2p_stun_sock* sock, const uint8_t* data, size_t len,
                              const orvi_p2p_sockaddr* dest) {
  if (sock == nullptr || data == nullptr || dest == nullptr || sock->udp == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_sockaddr to = *dest;
  // Another family is accepted only for an IPv4 destination on an IPv6 bind with a known server.
  // In that case orvi_p2p_sockaddr_nat64 builds the IPv6 form from the destination and the server
  // address. Any other mismatch gives ORVI_P2P_EINVAL.
  if (dest->family != sock->cfg.bind_addr.family) {
    if (!(dest->family == AF_INET && sock->cfg.bind_addr.family == AF_INET6 && sock->have_server &&
          orvi_p2p_sockaddr_nat64(&to, dest, &sock->server) == 0))
      return ORVI_P2P_EINVAL;
  }
  // The send attempt's result is not checked; 0 comes back whether or not the datagram left.
  orvi_p2p_udp_try_send(sock->udp, data, len, &to);
  return 0;
}

int orvi_p2p_stun_sock_get_local_addrs(orvi_p2p_stun_sock* sock, orvi_p2p_sockaddr* out, unsigned* count) {
  if (sock == nullptr || out == nullptr || count == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_sockaddr bound;
  if (orvi_p2p_udp_local_addr(sock->udp, &bound) != 0) {
    P2P_LOGE("stun sock get bound address failed\n");
    return ORVI_P2P_ENOMEM;
  }
  // A specific bound address is the only answer. When *count is 0, nothing is written and *count
  // stays 0.
  if (orvi_p2p_sockaddr_has_addr(&bound)) {
    P2P_LOGI("has bound address\n");
    if (*count >= 1) {
      out[0] = bound;
      *count = 1;
    }
    return 0;
  }
  // From here *count counts the filled entries and room caps them. A failed interface query
  // returns 0 with *count 0.
  unsigned room = *count;
  *count = 0;
  uv_interface_address_t* list = nullptr;
  int n = 0;
  if (uv_interface_addresses(&list, &n) != 0) return 0;
  for (int i = 0; i < n && *count < room; ++i) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&list[i].address);
    if (sa->sa_family != bound.family) continue;
    // Loopback, link-local and unspecified addresses are never candidates.
    if (orvi_p2p_addr_scope(sa) != ORVI_P2P_SCOPE_GLOBAL) continue;
    orvi_p2p_sockaddr_from_system(&out[*count], sa);
    // Each interface address takes the bound port, since the socket is bound to the unspecified
    // address on that port.
    orvi_p2p_sockaddr_set_port(&out[*count], orvi_p2p_sockaddr_get_port(&bound));
    (*count)++;
  }
  uv_free_interface_addresses(list, n);
  return 0;
}

int orvi_p2p_stun_sock_get_info(orvi_p2p_stun_sock* sock, orvi_p2p_sockaddr* mapped, orvi_p2p_sockaddr* local) {
  if (sock == nullptr) return ORVI_P2P_EINVAL;
  if (mapped != nullptr) *mapped = sock->mapped;
  if (local != nullptr) {
    // Room for one address: the first local address found, or the configured bind address when
    // none is found or the lookup fails.
    unsigned count = 1;
    orvi_p2p_sockaddr first;
    if (orvi_p2p_stun_sock_get_local_addrs(sock, &first, &count) == 0 && count == 1) *local = first;
    else *local = sock->cfg.bind_addr;
  }
  return 0;
}

void orvi_p2p_stun_sock_set_user_data(orvi_p2p_stun_sock* sock, void* user_data) {
  if (sock != nullptr) sock->user_data = user_data;
}

void* orvi_p2p_stun_sock_get_user_data(orvi_p2p_stun_sock* sock) {
  return sock == nullptr ? nullptr : sock->user_data;
}
