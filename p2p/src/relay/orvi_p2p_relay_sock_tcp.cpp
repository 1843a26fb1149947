// TCP side of a relay socket: connecting (IPv4 literal, or IPv6 through
// name resolution), the 4096-byte reassembly buffer that cuts the stream
// into records, and one write request per record.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "relay/orvi_p2p_relay_sock.h"
#include "relay/orvi_p2p_tlv.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

// The uv_write_t comes first so the pointer libuv hands to OnWrite can be cast back to the whole
// block. The bytes follow in a flexible array, so one calloc holds the request, its buffer
// descriptor and the payload, and one free releases all three.
typedef struct WriteReq {
  uv_write_t req;
  uv_buf_t buf;
  uint8_t data[];
} WriteReq;

static void OnWrite(uv_write_t* req, int status) {
  auto* write = reinterpret_cast<WriteReq*>(req);
  if (status < 0)
    P2P_LOGE("tcp socket write failed\n");
  else
    P2P_LOGD("tcp socket >>> [%4d]\n", static_cast<int>(write->buf.len));
  // Freed whatever the status: a failed write is only logged here, and failing the socket is left
  // to the read path and the keepalive.
  free(write);
}

// Queues one write of len bytes; fill writes them into the request's buffer.
static int Write(RelaySock* sock, const uint8_t* data, size_t len) {
  if (sock->tcp == nullptr) return RELAY_ERR_ARG;
  // The bytes are copied because uv_write needs them alive until OnWrite runs, and both callers
  // pass stack buffers (SendHandshake's buf, relay_tcp_send_data's record).
  auto* write = static_cast<WriteReq*>(calloc(1, sizeof(WriteReq) + len));
  if (write == nullptr) return -1;
  memcpy(write->data, data, len);
  write->buf = uv_buf_init(reinterpret_cast<char*>(write->data), static_cast<unsigned>(len));
  int ret = uv_write(&write->req, reinterpret_cast<uv_stream_t*>(sock->tcp), &write->buf, 1, OnWrite);
  // libuv does not call the write callback when uv_write itself fails, so the block is freed here
  // instead.
  if (ret != 0) {
    P2P_LOGE("tcp socket write failed\n");
    free(write);
  }
  return ret;
}

int relay_tcp_write_copy(RelaySock* sock, const uint8_t* data, size_t len) { return Write(sock, data, len); }

int relay_tcp_send_data(RelaySock* sock, const uint8_t* data, size_t len) {
  uint8_t record[RELAY_DATA_BUF] = {};
  size_t pos = 0;
  // The record is built on the stack and then copied by Write, so data too large for
  // RELAY_DATA_BUF fails the encode and nothing is queued.
  if (orvi_p2p_relay_encode_data(&sock->rs, data, len, record, sizeof(record), &pos) != 0) {
    // Nothing half-built goes out.
    P2P_LOGE("encode tcp in kcp fail\n");
    return -1;
  }
  return Write(sock, record, pos);
}

// Takes whole records off the front of the reassembly buffer. -1 when the
// first record can never fit the buffer.
static int CutRecords(RelaySock* sock) {
  // For example, with root_len 100 a record needs TLV_HEADER_LEN + 100 bytes; until that many are
  // buffered, the loop stops and waits for the next read.
  while (sock->reassembly_len >= TLV_HEADER_LEN) {
    uint16_t type = 0;
    uint16_t root_len = 0;
    orvi_p2p_tlv_read_header(sock->reassembly, sock->reassembly_len, &type, &root_len);
    size_t need = TLV_HEADER_LEN + static_cast<size_t>(root_len);
    // OnRead copies only what fits, so a record larger than the buffer could never complete and
    // the stream would stall; the connection fails instead.
    if (need > sizeof(sock->reassembly)) {
      P2P_LOGE("tcp record 0x%04x of %zu bytes cannot fit the %zu-byte buffer\n", type, need,
               sizeof(sock->reassembly));
      return -1;
    }
    if (sock->reassembly_len < need) return 0;
    // The record points into the reassembly buffer, which the memmove below overwrites, so
    // relay_sock_on_record and its on_data callback must not keep the pointer.
    relay_sock_on_record(sock, sock->reassembly, need);
    sock->reassembly_len -= need;
    // For example, 30 bytes buffered and need 20 leaves 10, which move to offset 0.
    memmove(sock->reassembly, sock->reassembly + need, sock->reassembly_len);
  }
  return 0;
}

// At most RELAY_TCP_READ_BUF (1024) bytes of read_buf are offered per read. A handle whose socket
// is gone gets an empty buffer.
static void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* sock = static_cast<RelaySock*>(handle->data);
  if (sock == nullptr) {
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  *buf = uv_buf_init(reinterpret_cast<char*>(sock->read_buf), RELAY_TCP_READ_BUF);
}

static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* sock = static_cast<RelaySock*>(stream->data);
  if (sock == nullptr || nread == 0) return;
  // EOF or an error closes the handle and sets every status to -1, so the next tick moves the
  // state machine to FAILED.
  if (nread < 0) {
    P2P_LOGE("tcp socket %d recv EOF or Error: %d(%s)\n", sock->fd, static_cast<int>(nread),
             uv_strerror(static_cast<int>(nread)));
    relay_tcp_stop(sock);
    relay_sock_fail_io(sock);
    return;
  }
  P2P_LOGD("tcp socket <<< [%4d]\n", static_cast<int>(nread));
  const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
  size_t left = static_cast<size_t>(nread);
  // CutRecords rejects any record larger than the buffer, so a full buffer always holds at least
  // one whole record. Each pass therefore frees room, and the loop ends. For example, 4000
  // buffered plus a 1024-byte read takes 96, cuts, then takes the rest.
  while (left > 0) {
    // Only what fits goes in; records are cut before the rest is taken.
    size_t room = sizeof(sock->reassembly) - sock->reassembly_len;
    size_t take = left < room ? left : room;
    memcpy(sock->reassembly + sock->reassembly_len, data, take);
    sock->reassembly_len += take;
    data += take;
    left -= take;
    if (CutRecords(sock) != 0) {
      relay_tcp_stop(sock);
      relay_sock_fail_io(sock);
      return;
    }
  }
}

// The request is freed before anything else because relay_tcp_stop only detaches it (data set to
// null) and leaves the freeing to this callback.
static void OnConnect(uv_connect_t* req, int status) {
  auto* sock = static_cast<RelaySock*>(req->data);
  free(req);
  if (sock == nullptr) return;  // the socket went away meanwhile
  sock->connect_req = nullptr;
  if (status < 0) {
    P2P_LOGE("connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
    relay_sock_set_connected(sock, -1);
    return;
  }
  P2P_LOGI("connect to tcp server [%s:%d] success\n", sock->cfg.host, sock->cfg.port);
  // Reading starts only once connected; the reading flag tells relay_tcp_stop whether uv_read_stop
  // is needed.
  int ret = uv_read_start(reinterpret_cast<uv_stream_t*>(sock->tcp), OnAlloc, OnRead);
  if (ret != 0) P2P_LOGE("start tcp read failed: , %d\n", ret);
  sock->reading = ret == 0;
  relay_sock_set_connected(sock, 1);
}

static int StartConnect(RelaySock* sock, const struct sockaddr* addr) {
  auto* req = static_cast<uv_connect_t*>(calloc(1, sizeof(uv_connect_t)));
  if (req == nullptr) return -1;
  req->data = sock;
  P2P_LOGI("connect to %s @ %llu\n", sock->cfg.host, static_cast<unsigned long long>(orvi_p2p_time_ms()));
  int ret = uv_tcp_connect(req, sock->tcp, addr, OnConnect);
  if (ret != 0) {
    P2P_LOGE("connect to tcp server failed: %d, %s\n", ret, uv_strerror(ret));
    free(req);
    return -1;
  }
  // connect_req is kept so relay_tcp_stop can detach it. fd is used by the keepalive's FIONREAD
  // check and by the logs.
  sock->connect_req = req;
  uv_os_fd_t fd = -1;
  ret = uv_fileno(reinterpret_cast<uv_handle_t*>(sock->tcp), &fd);
  if (ret != 0 || fd < 0) {
    P2P_LOGE("invalid tcp fileno, ret = %d, %d\n", ret, fd);
    return -1;
  }
  sock->fd = fd;
  P2P_LOGI("tcp socket create, fd = %d\n", fd);
  return 0;
}

static void OnResolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  struct sockaddr_in6 addr;
  int ok = 0;
  RelaySock* sock = relay_sock_resolved(req, status, res, &addr, &ok);
  if (sock == nullptr) return;
  // No IPv6 answer, or a connect that could not start, sets connect_status to -1, which
  // StateConnect sees on the tick this kicks.
  if (!ok || StartConnect(sock, reinterpret_cast<const struct sockaddr*>(&addr)) != 0) relay_sock_set_connected(sock, -1);
}

int relay_tcp_connect(RelaySock* sock) {
  sock->tcp = static_cast<uv_tcp_t*>(calloc(1, sizeof(uv_tcp_t)));
  if (sock->tcp == nullptr) {
    P2P_LOGE("malloc & memset(0) uv_tcp_t failed\n");
    return -1;
  }
  uv_tcp_init(sock->cfg.loop, sock->tcp);
  sock->tcp->data = sock;
  // Records go out at once instead of waiting to be coalesced by Nagle's algorithm.
  uv_tcp_nodelay(sock->tcp, 1);
  if (!sock->cfg.ipv6) {
    struct sockaddr_in local;
    struct sockaddr_in server;
    uv_ip4_addr("0.0.0.0", 0, &local);
    int ret = uv_tcp_bind(sock->tcp, reinterpret_cast<const struct sockaddr*>(&local), 0);
    if (ret != 0) {
      P2P_LOGE("uv_tcp_bind IPV4 failed, ret = %d, %s\n", ret, uv_strerror(ret));
      return -1;
    }
    // The IPv4 path needs cfg.host as a dotted literal; anything else returns -1, and StateConnect
    // fails.
    if (uv_ip4_addr(sock->cfg.host, sock->cfg.port, &server) != 0) return -1;
    // %.45s keeps the text within INET6_ADDRSTRLEN (46).
    snprintf(sock->server_text, sizeof(sock->server_text), "%.45s", sock->cfg.host);
    return StartConnect(sock, reinterpret_cast<const struct sockaddr*>(&server));
  }
  struct sockaddr_in6 local;
  uv_ip6_addr("::", 0, &local);
  int ret = uv_tcp_bind(sock->tcp, reinterpret_cast<const struct sockaddr*>(&local), 0);
  if (ret != 0) {
    P2P_LOGE("uv_tcp_bind IPV6 failed, ret = %d, %s\n", ret, uv_strerror(ret));
    return -1;
  }
  // Bound to "::", the result of the connect arrives later through OnResolved and then OnConnect.
  return relay_sock_resolve_ipv6(sock, SOCK_STREAM, OnResolved);
}

// Every pointer is nulled as it is released, so the repeated calls (from OnRead, from StateFailed
// and from destroy) do nothing the second time.
void relay_tcp_stop(RelaySock* sock) {
  relay_sock_cancel_resolve(sock);
  if (sock->connect_req != nullptr) {
    // Closing the handle ends the request; its callback frees it.
    sock->connect_req->data = nullptr;
    sock->connect_req = nullptr;
  }
  if (sock->tcp != nullptr) {
    if (sock->reading) uv_read_stop(reinterpret_cast<uv_stream_t*>(sock->tcp));
    sock->reading = 0;
    sock->tcp->data = nullptr;
    // The handle's memory is left to the close callback, since libuv uses it until then.
    uv_close(reinterpret_cast<uv_handle_t*>(sock->tcp), orvi_p2p_misc_release_uv_handle);
    sock->tcp = nullptr;
  }
}
