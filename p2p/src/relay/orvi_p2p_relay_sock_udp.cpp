// UDP side of a relay socket: the server's address (IPv4 literal, or IPv6
// through name resolution), datagrams taken only from the server's address,
// and immediate try-sends.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "relay/orvi_p2p_relay_sock.h"
#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

// No copy and no queue: it returns the bytes sent or a negative libuv error. ss_family stays 0
// (the socket is calloc'd) until a server address is stored, so sends before IPv6 resolution get
// RELAY_ERR_ARG.
int relay_udp_write(RelaySock* sock, const uint8_t* data, size_t len) {
  if (sock->udp == nullptr || sock->server.ss_family == 0) return RELAY_ERR_ARG;
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(len));
  return uv_udp_try_send(sock->udp, &buf, 1, reinterpret_cast<const struct sockaddr*>(&sock->server));
}

// The whole RELAY_UDP_RECV_BUF (4096) is offered per datagram, unlike TCP's 1024.
static void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* sock = static_cast<RelaySock*>(handle->data);
  if (sock == nullptr) {
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  *buf = uv_buf_init(reinterpret_cast<char*>(sock->read_buf), RELAY_UDP_RECV_BUF);
}

// The address only: the server may answer from another port.
static int FromServer(const RelaySock* sock, const struct sockaddr* addr) {
  // The sender's address is compared with server_text in text form, so the port plays no part in
  // the match.
  char text[INET6_ADDRSTRLEN] = {};
  if (!sock->cfg.ipv6) {
    if (addr->sa_family != AF_INET) return 0;
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
  } else {
    if (addr->sa_family != AF_INET6) return 0;
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, text, sizeof(text));
  }
  return strcmp(text, sock->server_text) == 0;
}

static void OnRecv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* addr, unsigned) {
  auto* sock = static_cast<RelaySock*>(handle->data);
  // Errors come this way, and so does a read that found nothing (no sender)
  // or an empty datagram: none of them says anything about the server.
  if (sock == nullptr || nread < 0 || addr == nullptr) return;
  // Datagrams from any other sender are dropped before any check, so they can neither fail the
  // socket nor restart the keepalive.
  if (!FromServer(sock, addr)) return;
  if (nread == 0) {
    P2P_LOGD("udp socket recv empty datagram, ignored\n");
    return;
  }
  P2P_LOGD("udp socket recv success [%4d] < ----------\n", static_cast<int>(nread));
  const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
  size_t len = static_cast<size_t>(nread);
  // Too short to hold a header fails the whole socket by setting all statuses to -1, unlike a
  // record cut short below, which is only dropped.
  if (len < TLV_HEADER_LEN) {
    P2P_LOGE("invalid udp header [4B]\n");
    relay_sock_fail_io(sock);
    return;
  }
  uint16_t type = 0;
  uint16_t root_len = 0;
  orvi_p2p_tlv_read_header(data, len, &type, &root_len);
  // For example, a header giving root_len 100 in a datagram with fewer than TLV_HEADER_LEN + 100
  // bytes is dropped. Otherwise the whole datagram, including any bytes past the record, is passed
  // on.
  if (len < TLV_HEADER_LEN + static_cast<size_t>(root_len)) {
    P2P_LOGD("not enough data for whole root TLV\n");
    return;
  }
  relay_sock_on_record(sock, data, len);
}

static int StartReceiving(RelaySock* sock) {
  uv_os_fd_t fd = -1;
  int ret = uv_fileno(reinterpret_cast<uv_handle_t*>(sock->udp), &fd);
  if (ret != 0 || fd < 0) {
    P2P_LOGE("invalid udp fileno, ret = %d, %d\n", ret, fd);
    return -1;
  }
  // The fd is what the keepalive's FIONREAD check reads.
  sock->fd = fd;
  P2P_LOGI("udp socket create, fd = %d\n", fd);
  if (uv_udp_recv_start(sock->udp, OnAlloc, OnRecv) != 0) {
    P2P_LOGE("failed to start udp read\n");
    return -1;
  }
  sock->reading = 1;
  return 0;
}

static void OnResolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  struct sockaddr_in6 addr;
  int ok = 0;
  RelaySock* sock = relay_sock_resolved(req, status, res, &addr, &ok);
  if (sock == nullptr) return;
  // The server address is stored only when resolution found one; connected becomes 1 only if
  // receiving also started.
  if (ok) memcpy(&sock->server, &addr, sizeof(addr));
  relay_sock_set_connected(sock, ok && StartReceiving(sock) == 0 ? 1 : -1);
}

int relay_udp_connect(RelaySock* sock) {
  sock->udp = static_cast<uv_udp_t*>(calloc(1, sizeof(uv_udp_t)));
  if (sock->udp == nullptr) {
    P2P_LOGE("malloc & memset(0) uv_udp_t failed\n");
    return -1;
  }
  uv_udp_init(sock->cfg.loop, sock->udp);
  sock->udp->data = sock;
  if (!sock->cfg.ipv6) {
    struct sockaddr_in local;
    struct sockaddr_in server;
    uv_ip4_addr("0.0.0.0", 0, &local);
    int ret = uv_udp_bind(sock->udp, reinterpret_cast<const struct sockaddr*>(&local), 0);
    if (ret != 0) {
      P2P_LOGE("uv_udp_bind IPV4 failed, ret = %d, %s\n", ret, uv_strerror(ret));
      return -1;
    }
    if (uv_ip4_addr(sock->cfg.host, sock->cfg.port, &server) != 0) return -1;
    memcpy(&sock->server, &server, sizeof(server));
    snprintf(sock->server_text, sizeof(sock->server_text), "%.45s", sock->cfg.host);
    P2P_LOGI("connect to %s @ %llu\n", sock->cfg.host, static_cast<unsigned long long>(orvi_p2p_time_ms()));
    if (StartReceiving(sock) != 0) return -1;
    // UDP has nothing to wait for here, so connect_status is 1 before relay_udp_connect returns,
    // and StateConnect moves on in the same tick.
    relay_sock_set_connected(sock, 1);
    return 0;
  }
  struct sockaddr_in6 local;
  uv_ip6_addr("::", 0, &local);
  int ret = uv_udp_bind(sock->udp, reinterpret_cast<const struct sockaddr*>(&local), 0);
  if (ret != 0) {
    P2P_LOGE("uv_udp_bind IPV6 failed, ret = %d, %s\n", ret, uv_strerror(ret));
    return -1;
  }
  // Reached only after binding to "::"; OnResolved stores the address and reports the connect
  // result.
  return relay_sock_resolve_ipv6(sock, SOCK_DGRAM, OnResolved);
}

// Pointers are nulled as they are released, so repeated calls from StateFailed and destroy do
// nothing the second time.
void relay_udp_stop(RelaySock* sock) {
  relay_sock_cancel_resolve(sock);
  if (sock->udp != nullptr) {
    if (sock->reading) uv_udp_recv_stop(sock->udp);
    sock->reading = 0;
    sock->udp->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(sock->udp), orvi_p2p_misc_release_uv_handle);
    sock->udp = nullptr;
  }
}
