// Relay socket state machine, timers and received records.
#include "relay/orvi_p2p_relay_sock.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

static const char* const kStateNames[] = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};

const char* relay_sock_state_name(int state) {
  return state >= 0 && state <= RELAY_SOCK_FAILED ? kStateNames[state] : "UNKNOWN";
}

static const char* Name(const RelaySock* sock) { return sock->transport == RELAY_TCP ? "tcp" : "udp"; }

static void OnTick(uv_timer_t* timer);

void relay_sock_kick(RelaySock* sock) {
  if (sock->tick != nullptr && sock->state != RELAY_SOCK_FAILED) uv_timer_start(sock->tick, OnTick, 0, RELAY_TICK_MS);
}

void relay_sock_fail_io(RelaySock* sock) {
  sock->connect_status = -1;
  sock->response_status = -1;
  sock->complete_status = -1;
  relay_sock_kick(sock);
}

void relay_sock_set_connected(RelaySock* sock, int status) {
  sock->connect_status = status;
  if (status == 1) sock->stats.connect_ms = orvi_p2p_time_ms();
  relay_sock_kick(sock);
}

static uv_timer_t* NewTimer(RelaySock* sock) {
  auto* timer = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  if (timer == nullptr) return nullptr;
  uv_timer_init(sock->cfg.loop, timer);
  timer->data = sock;
  return timer;
}

static void CloseTimer(uv_timer_t** timer) {
  if (*timer == nullptr) return;
  uv_timer_stop(*timer);
  (*timer)->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(*timer), orvi_p2p_misc_release_uv_handle);
  *timer = nullptr;
}

static int Entering(RelaySock* sock) {
  if (sock->entered) return 0;
  sock->entered = 1;
  sock->entered_ms = orvi_p2p_time_ms();
  return 1;
}

static int TimedOut(const RelaySock* sock) { return orvi_p2p_time_expired(sock->entered_ms, sock->timeout_ms); }

static int SendHandshake(RelaySock* sock, int ack) {
  uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
  size_t len = 0;
  int ret = ack ? orvi_p2p_relay_encode_handshake_ack(&sock->rs, buf, sizeof(buf), &len)
                : orvi_p2p_relay_encode_handshake_request(&sock->rs, buf, sizeof(buf), &len);
  if (ret != 0) {
    P2P_LOGE("%s socket encode handshake %s failed: %d\n", Name(sock), ack ? "ack" : "request", ret);
    return -1;
  }
  int sent = sock->transport == RELAY_TCP ? relay_tcp_write_copy(sock, buf, len) : relay_udp_write(sock, buf, len);
  return sent < 0 ? -1 : 0;  // a try-send answers the bytes sent
}

static int StateConnect(RelaySock* sock) {
  if (Entering(sock)) {
    sock->timeout_ms = RELAY_STATE_TIMEOUT_MS;
    if (orvi_p2p_relay_keys_init(&sock->keys, sock->cfg.credential) != 0) return 1;
    int ret = sock->transport == RELAY_TCP ? relay_tcp_connect(sock) : relay_udp_connect(sock);
    if (ret != 0) return 1;
  }
  if (sock->connect_status == 1) return 0;
  if (sock->connect_status < 0) return 1;
  if (TimedOut(sock)) {
    P2P_LOGE("%s connect to server timeout\n", Name(sock));
    return 1;
  }
  return 2;
}

static void FillSession(RelaySock* sock) {
  orvi_p2p_relay_session* rs = &sock->rs;
  orvi_p2p_relay_session_clear(rs);
  memset(rs, 0, sizeof(*rs));
  orvi_p2p_random_string(rs->client_random, sizeof(rs->client_random));
  snprintf(rs->session_id, sizeof(rs->session_id), "%s", sock->cfg.session_id);
  snprintf(rs->user_name, sizeof(rs->user_name), "%s", sock->cfg.user_name);
  snprintf(rs->local_id, sizeof(rs->local_id), "%s", sock->cfg.local_id);
  snprintf(rs->remote_id, sizeof(rs->remote_id), "%s", sock->cfg.remote_id);
  rs->client_type = sock->cfg.client_type;
  orvi_p2p_relay_session_bind_keys(rs, &sock->keys);
}

static int StateRequest(RelaySock* sock) {
  if (Entering(sock)) {
    sock->timeout_ms = RELAY_STATE_TIMEOUT_MS;
    FillSession(sock);
    if (SendHandshake(sock, 0) != 0) return 1;
  } else if (sock->transport == RELAY_UDP && sock->response_status == 0) {
    // Datagrams get lost: the request goes again every tick, each with a
    // fresh IV. A copy that cannot go now is simply the next tick's.
    SendHandshake(sock, 0);
  }
  if (sock->response_status == 1) return 0;
  if (sock->response_status < 0 || sock->connect_status < 0) return 1;
  if (TimedOut(sock)) {
    P2P_LOGE("%s wait handshake response timeout\n", Name(sock));
    return 1;
  }
  return 2;
}

static int StateAck(RelaySock* sock) {
  if (Entering(sock)) {
    sock->timeout_ms = RELAY_STATE_TIMEOUT_MS;
    if (SendHandshake(sock, 1) != 0) return 1;
  } else if (sock->transport == RELAY_UDP && sock->complete_status == 0) {
    P2P_LOGD("ACK: complete_status: %d\n", sock->complete_status);
    SendHandshake(sock, 1);
  }
  if (sock->complete_status == 1) return 0;
  if (sock->complete_status < 0 || sock->connect_status < 0) return 1;
  if (TimedOut(sock)) {
    P2P_LOGE("%s wait handshake complete timeout\n", Name(sock));
    return 1;
  }
  return 2;
}

static void OnHeartbeat(uv_timer_t* timer) {
  auto* sock = static_cast<RelaySock*>(timer->data);
  if (sock == nullptr) return;
  uint8_t beat[TLV_HEADER_LEN];
  size_t len = 0;
  orvi_p2p_tlv_write_header(TLV_ROOT_HEARTBEAT, beat, sizeof(beat), &len);
  if (sock->transport == RELAY_TCP)
    relay_tcp_write_copy(sock, beat, len);
  else
    relay_udp_write(sock, beat, len);
}

static void OnKeepaliveChecked(uv_timer_t* timer);

// Turns of the loop that an expired keepalive waits at most for the socket
// to be read empty. One turn reads at most 32 datagrams; a receive buffer
// of small ones holds a few hundred. The bound keeps a server that sends
// only records that show nothing (late copies of the handshake's answers)
// from holding a dead path up.
static const int kKeepaliveReadTurns = 64;

// Whether received bytes wait in the socket, not yet read by the loop.
static int BytesWaiting(const RelaySock* sock) {
  int waiting = 0;
  return sock->fd >= 0 && ioctl(sock->fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// The keepalive ran out. A loop that was held up (a long callback, a starved
// process) runs its expired timers before it reads what waits in the
// sockets, so the server's heartbeats may be sitting there unread, over UDP
// behind more datagrams than one turn reads: the loop gets turns to read
// them (a heartbeat restarts the keepalive) until nothing waits, before the
// socket fails.
static void OnKeepalive(uv_timer_t* timer) {
  auto* sock = static_cast<RelaySock*>(timer->data);
  if (sock == nullptr) return;
  sock->keepalive_turns = 0;
  // 1 ms, not 0: libuv runs a timer due at once within the same timer
  // phase, before the loop has polled the sockets.
  uv_timer_start(sock->keepalive, OnKeepaliveChecked, 1, 0);
}

static void OnKeepaliveChecked(uv_timer_t* timer) {
  auto* sock = static_cast<RelaySock*>(timer->data);
  if (sock == nullptr) return;
  if (BytesWaiting(sock) && ++sock->keepalive_turns < kKeepaliveReadTurns) {
    uv_timer_start(sock->keepalive, OnKeepaliveChecked, 1, 0);
    return;
  }
  P2P_LOGW("%s relay server sent no heartbeat for %d ms\n", Name(sock), RELAY_KEEPALIVE_MS);
  sock->keepalive_status = -1;
  relay_sock_kick(sock);
}

static int StateStream(RelaySock* sock) {
  if (Entering(sock)) {
    orvi_p2p_relay_session_clear(&sock->rs);
    uv_timer_start(sock->heartbeat, OnHeartbeat, RELAY_HEARTBEAT_MS, RELAY_HEARTBEAT_MS);
    uv_timer_start(sock->keepalive, OnKeepalive, RELAY_KEEPALIVE_MS, 0);
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, 1);
  }
  if (sock->connect_status < 0 || sock->response_status < 0 || sock->complete_status < 0 ||
      sock->keepalive_status < 0) {
    P2P_LOGE("connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n", sock->connect_status,
             sock->response_status, sock->complete_status, sock->keepalive_status);
    return 1;
  }
  return 2;
}

static void StopReading(RelaySock* sock) {
  if (sock->transport == RELAY_TCP)
    relay_tcp_stop(sock);
  else
    relay_udp_stop(sock);
}

static int StateFailed(RelaySock* sock) {
  if (Entering(sock)) {
    orvi_p2p_relay_session_clear(&sock->rs);
    StopReading(sock);
    if (sock->heartbeat != nullptr) uv_timer_stop(sock->heartbeat);
    if (sock->keepalive != nullptr) uv_timer_stop(sock->keepalive);
    if (sock->tick != nullptr) uv_timer_stop(sock->tick);
    if (sock->cfg.on_status != nullptr) sock->cfg.on_status(sock, -1);
  }
  return 2;
}

typedef int (*StateFn)(RelaySock*);
static const struct {
  StateFn handler;
  int on_done;
  int on_fail;
} kStates[] = {
    {StateConnect, RELAY_SOCK_REQUEST, RELAY_SOCK_FAILED},
    {StateRequest, RELAY_SOCK_ACK, RELAY_SOCK_FAILED},
    {StateAck, RELAY_SOCK_STREAM, RELAY_SOCK_FAILED},
    {StateStream, RELAY_SOCK_FAILED, RELAY_SOCK_FAILED},
    {StateFailed, RELAY_SOCK_FAILED, RELAY_SOCK_FAILED},
};

static void OnTick(uv_timer_t* timer) {
  auto* sock = static_cast<RelaySock*>(timer->data);
  if (sock == nullptr) return;
  for (;;) {
    int ret = kStates[sock->state].handler(sock);
    if (ret == 2) return;
    int next = ret == 0 ? kStates[sock->state].on_done : kStates[sock->state].on_fail;
    P2P_LOGI("%s %d state change: %s -> %s\n", Name(sock), sock->fd, relay_sock_state_name(sock->state),
             relay_sock_state_name(next));
    if (next == RELAY_SOCK_FAILED) sock->stats.failed_from = sock->state;
    sock->state = next;
    sock->entered = 0;
  }
}

int relay_sock_create(int transport, const orvi_p2p_relay_sock_cfg* cfg, RelaySock** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) {
    P2P_LOGE("!cfg || !sock\n");
    return RELAY_ERR_CREATE;
  }
  auto* sock = static_cast<RelaySock*>(calloc(1, sizeof(RelaySock)));
  if (sock == nullptr) {
    P2P_LOGE("malloc & memset(0) failed\n");
    return RELAY_ERR_CREATE;
  }
  sock->transport = transport;
  sock->cfg = *cfg;
  sock->fd = -1;
  sock->state = RELAY_SOCK_CONNECT;
  sock->stats.failed_from = -1;
  snprintf(sock->stats.server, sizeof(sock->stats.server), "%.120s:%d", cfg->host, cfg->port);
  sock->tick = NewTimer(sock);
  sock->heartbeat = NewTimer(sock);
  sock->keepalive = NewTimer(sock);
  if (sock->tick == nullptr || sock->heartbeat == nullptr || sock->keepalive == nullptr) {
    relay_sock_destroy(sock);
    return RELAY_ERR_CREATE;
  }
  uv_timer_start(sock->tick, OnTick, 0, RELAY_TICK_MS);
  *out = sock;
  return 0;
}

int relay_sock_destroy(RelaySock* sock) {
  if (sock == nullptr) return 0;
  P2P_LOGI("%s sock destroy\n", Name(sock));
  if (sock->transport == RELAY_TCP)
    relay_tcp_stop(sock);
  else
    relay_udp_stop(sock);
  CloseTimer(&sock->tick);
  CloseTimer(&sock->heartbeat);
  CloseTimer(&sock->keepalive);
  orvi_p2p_relay_session_clear(&sock->rs);
  orvi_p2p_relay_keys_free(&sock->keys);
  free(sock);
  return 0;
}

size_t relay_sock_unsent(RelaySock* sock) {
  if (sock == nullptr || sock->transport != RELAY_TCP || sock->tcp == nullptr) return 0;
  size_t unsent = uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(sock->tcp));
  // With a slow reader at the far end the kernel's send buffer (megabytes
  // once tuned) holds most of what waits, not the write queue.
  uv_os_fd_t fd = -1;
  int kernel = 0;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(sock->tcp), &fd) == 0 && ioctl(fd, SIOCOUTQNSD, &kernel) == 0 &&
      kernel > 0)
    unsent += static_cast<size_t>(kernel);
  return unsent;
}

int relay_sock_send(RelaySock* sock, const uint8_t* data, size_t len) {
  if (sock == nullptr || data == nullptr || len == 0) return RELAY_ERR_ARG;
  if (sock->transport == RELAY_TCP) {
    if (sock->tcp == nullptr) return RELAY_ERR_ARG;
    return relay_tcp_send_data(sock, data, len);
  }
  if (sock->udp == nullptr) return RELAY_ERR_ARG;
  return relay_udp_write(sock, data, len);
}

static void OnHandshakeRecord(RelaySock* sock, const uint8_t* record, size_t len) {
  int ret = orvi_p2p_relay_handle_handshake_pkt(&sock->rs, record, len);
  if (ret == -EINTR) {
    P2P_LOGD("skip duplicated handshake pkt\n");
  } else if (ret < 0 && ret != RELAY_HS_BAD_COMPLETE) {
    P2P_LOGE("relay session handle handshake msg fail: %d\n", ret);
  } else if (ret == RELAY_HS_RESPONSE) {
    if (sock->response_status != 1) sock->stats.response_ms = orvi_p2p_time_ms();
    sock->response_status = 1;
  } else if (ret == RELAY_HS_COMPLETE) {
    // A complete counts only after a response that checked out.
    if (sock->response_status == 1) {
      if (sock->complete_status != 1) sock->stats.complete_ms = orvi_p2p_time_ms();
      sock->complete_status = 1;
    }
  } else if (ret == RELAY_HS_BAD_COMPLETE) {
    sock->complete_status = -1;
  }
  relay_sock_kick(sock);
}

void relay_sock_on_record(RelaySock* sock, const uint8_t* record, size_t len) {
  uint16_t type = 0;
  uint16_t root_len = 0;
  if (orvi_p2p_tlv_read_header(record, len, &type, &root_len) != 0) return;
  if (type == TLV_ROOT_HANDSHAKE) {
    if (sock->state == RELAY_SOCK_REQUEST || sock->state == RELAY_SOCK_ACK) OnHandshakeRecord(sock, record, len);
    return;
  }
  if (type == TLV_ROOT_HEARTBEAT) {
    P2P_LOGD("recv %s heartbeat\n", sock->transport == RELAY_TCP ? "TCP" : "UDP");
    if (sock->state == RELAY_SOCK_STREAM) {
      sock->stats.heartbeats++;
      uv_timer_start(sock->keepalive, OnKeepalive, RELAY_KEEPALIVE_MS, 0);
    }
    return;
  }
  if (sock->complete_status != 1) return;  // nothing is relayed before the handshake ends
  // Data relayed by the server shows it alive as well as its heartbeat
  // does. On a starved machine the heartbeats wait behind the data (in the
  // TCP stream, or in a UDP receive queue that overflows and drops them
  // among the data), and a relay that was forwarding all along was dropped
  // for "no heartbeat" in the middle of a transfer.
  if (sock->state == RELAY_SOCK_STREAM) uv_timer_start(sock->keepalive, OnKeepalive, RELAY_KEEPALIVE_MS, 0);
  if (sock->transport == RELAY_UDP) {
    // The peer's datagram exactly as the server forwarded it.
    if (sock->cfg.on_data != nullptr) sock->cfg.on_data(sock, record, len);
    return;
  }
  size_t payload_len = 0;
  const uint8_t* payload = orvi_p2p_relay_decode_data(&sock->rs, record, len, &payload_len);
  if (payload == nullptr) {
    P2P_LOGE("decode tcp in kcp fail\n");
    return;
  }
  if (sock->cfg.on_data != nullptr) sock->cfg.on_data(sock, payload, payload_len);
}

int relay_sock_get_stats(RelaySock* sock, orvi_p2p_relay_sock_stats* stats) {
  if (sock == nullptr || stats == nullptr) return RELAY_ERR_ARG;
  snprintf(sock->stats.server, sizeof(sock->stats.server), "%.120s:%d", sock->cfg.host, sock->cfg.port);
  *stats = sock->stats;
  return 0;
}

int relay_sock_resolve_ipv6(RelaySock* sock, int socktype, uv_getaddrinfo_cb cb) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = socktype;
  auto* req = static_cast<uv_getaddrinfo_t*>(calloc(1, sizeof(uv_getaddrinfo_t)));
  if (req == nullptr) return -1;
  req->data = sock;
  P2P_LOGI("getaddrinfo NAT64 from %s\n", sock->cfg.host);
  int ret = uv_getaddrinfo(sock->cfg.loop, req, cb, sock->cfg.host, nullptr, &hints);
  if (ret != 0) {
    P2P_LOGE("uv_getaddrinfo failed\n");
    free(req);
    return -1;
  }
  sock->resolve_req = req;
  return 0;
}

RelaySock* relay_sock_resolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res, struct sockaddr_in6* addr,
                               int* ok) {
  auto* sock = static_cast<RelaySock*>(req->data);
  free(req);
  *ok = 0;
  if (sock == nullptr) {
    uv_freeaddrinfo(res);
    return nullptr;
  }
  sock->resolve_req = nullptr;
  P2P_LOGI("%s sock on nat64 discovery: status = %d\n", Name(sock), status);
  const struct addrinfo* found = nullptr;
  for (const struct addrinfo* it = status == 0 ? res : nullptr; it != nullptr; it = it->ai_next) {
    P2P_LOGI("query ip, type = %d, expect(%d)\n", it->ai_family, AF_INET6);
    if (found == nullptr && it->ai_family == AF_INET6) found = it;
  }
  if (found != nullptr) {
    memcpy(addr, found->ai_addr, sizeof(*addr));
    addr->sin6_port = htons(static_cast<uint16_t>(sock->cfg.port));
    inet_ntop(AF_INET6, &addr->sin6_addr, sock->server_text, sizeof(sock->server_text));
    P2P_LOGI("server ipv6 addr: [%s:%d]\n", sock->server_text, sock->cfg.port);
    *ok = 1;
  }
  uv_freeaddrinfo(res);
  return sock;
}

void relay_sock_cancel_resolve(RelaySock* sock) {
  if (sock->resolve_req == nullptr) return;
  sock->resolve_req->data = nullptr;
  uv_cancel(reinterpret_cast<uv_req_t*>(sock->resolve_req));
  sock->resolve_req = nullptr;
}
