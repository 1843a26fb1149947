// UDP handle and IPv6 name-query helpers of the NAT-traversal sockets.
#include "stun/orvi_p2p_udp_util.h"

#include <netdb.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "pool/orvi_p2p_alloc.h"
#include "stun/orvi_p2p_errno.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

// Per-handle record kept in handle->data. It holds the one receive buffer every datagram is
// written into, and the callback and owner each datagram goes to. It is freed together with the
// handle in on_close.
struct UdpOwner {
  uint8_t* buf;
  size_t size;
  orvi_p2p_udp_rx_cb rx;
  void* owner;
};

// Ignores libuv's suggested size and lends the same owner buffer each time. A datagram's bytes
// therefore stay valid only until the next receive, and a datagram longer than size is cut to size
// bytes.
void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
  auto* o = static_cast<UdpOwner*>(handle->data);
  *out = uv_buf_init(reinterpret_cast<char*>(o->buf), static_cast<unsigned>(o->size));
}

// Passes nread straight through, so the rx callback also sees libuv's 0 with a null source
// (nothing more to read) and negative error codes. The source is converted only when libuv gives
// one.
void on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const struct sockaddr* addr, unsigned) {
  auto* o = static_cast<UdpOwner*>(handle->data);
  if (o == nullptr) return;
  orvi_p2p_sockaddr src;
  memset(&src, 0, sizeof(src));
  if (addr != nullptr) orvi_p2p_sockaddr_from_system(&src, addr);
  o->rx(o->owner, o->buf, static_cast<long>(nread), addr != nullptr ? &src : nullptr);
}

void on_close(uv_handle_t* handle) {
  free(handle->data);
  free(handle);
}

}  // namespace

int orvi_p2p_udp_open(uv_loop_t* loop, const orvi_p2p_sockaddr* bind_addr, uint8_t* buf, size_t size,
                      orvi_p2p_udp_rx_cb rx, void* owner, uv_udp_t** out) {
  *out = nullptr;
  auto* handle = static_cast<uv_udp_t*>(zmalloc(sizeof(uv_udp_t)));
  auto* o = static_cast<UdpOwner*>(zmalloc(sizeof(UdpOwner)));
  if (handle == nullptr || o == nullptr) {
    free(handle);
    free(o);
    return ORVI_P2P_ENOMEM;
  }
  *o = UdpOwner{buf, size, rx, owner};
  // If init fails, the handle was never registered with the loop, so both blocks are freed
  // directly. After a successful init the handle must go through uv_close, as the later failure
  // paths do.
  int ret = uv_udp_init(loop, handle);
  if (ret != 0) {
    P2P_LOGE("uv_udp_init failed, ret = %d\n", ret);
    free(handle);
    free(o);
    return ORVI_P2P_ENOMEM;
  }
  // Set before bind and recv_start so that on_alloc, on_recv and on_close can find the record.
  handle->data = o;
  struct sockaddr_storage sa;
  memset(&sa, 0, sizeof(sa));
  orvi_p2p_sockaddr_to_system(bind_addr, reinterpret_cast<struct sockaddr*>(&sa));
  ret = uv_udp_bind(handle, reinterpret_cast<struct sockaddr*>(&sa), 0);
  if (ret != 0) {
    P2P_LOGE("uv_udp_bind failed, ret = %d, %s\n", ret, uv_err_name(ret));
    // orvi_p2p_udp_close frees the handle and the record later in on_close, so nothing is freed
    // here.
    orvi_p2p_udp_close(handle);
    return ORVI_P2P_ENOMEM;
  }
  ret = uv_udp_recv_start(handle, on_alloc, on_recv);
  if (ret != 0) {
    P2P_LOGE("uv_udp_recv_start failed, ret = %d\n", ret);
    orvi_p2p_udp_close(handle);
    return ORVI_P2P_ENOMEM;
  }
  *out = handle;
  return 0;
}

void orvi_p2p_udp_close(uv_udp_t* handle) {
  if (handle == nullptr) return;
  uv_udp_recv_stop(handle);
  auto* o = static_cast<UdpOwner*>(handle->data);
  if (o != nullptr) o->owner = nullptr, o->rx = nullptr;
  // The owner record stays until the close completes; on_recv sees no rx.
  uv_close(reinterpret_cast<uv_handle_t*>(handle), on_close);
}

int orvi_p2p_udp_try_send(uv_udp_t* handle, const uint8_t* data, size_t len, const orvi_p2p_sockaddr* dest) {
  struct sockaddr_storage sa;
  memset(&sa, 0, sizeof(sa));
  orvi_p2p_sockaddr_to_system(dest, reinterpret_cast<struct sockaddr*>(&sa));
  uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(len));
  // Returns the byte count sent, or a negative libuv error such as UV_EAGAIN when the send would
  // block. Nothing is queued for later.
  return uv_udp_try_send(handle, &b, 1, reinterpret_cast<struct sockaddr*>(&sa));
}

int orvi_p2p_udp_local_addr(uv_udp_t* handle, orvi_p2p_sockaddr* out) {
  struct sockaddr_storage sa;
  // In/out: the room in sa on entry, and the length of the filled address on return.
  int len = sizeof(sa);
  if (handle == nullptr || uv_udp_getsockname(handle, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
  orvi_p2p_sockaddr_from_system(out, reinterpret_cast<struct sockaddr*>(&sa));
  return 0;
}

// on_resolved casts the uv_getaddrinfo_t pointer back to this struct, so req must stay its first
// member.
struct orvi_p2p_resolve {
  uv_getaddrinfo_t req;
  uint16_t port;
  int family;
  orvi_p2p_resolve_cb cb;
  void* owner;
};

namespace {

void on_resolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  auto* q = reinterpret_cast<orvi_p2p_resolve*>(req);
  orvi_p2p_sockaddr found;
  memset(&found, 0, sizeof(found));
  bool have = false;
  // The loop is skipped on failure. Otherwise it logs every result but keeps only the first of the
  // requested family; for AF_INET6, a list of v4, v6a, v6b gives v6a.
  for (struct addrinfo* it = res; status == 0 && it != nullptr; it = it->ai_next) {
    P2P_LOGD("query ip, type = %d(%d)\n", it->ai_family, q->family);
    if (!have && it->ai_family == q->family && it->ai_addr != nullptr) {
      orvi_p2p_sockaddr_from_system(&found, it->ai_addr);
      orvi_p2p_sockaddr_set_port(&found, q->port);
      have = true;
    }
  }
  uv_freeaddrinfo(res);
  // A successful query with no address of the family reports UV_EAI_NODATA. The query is freed
  // right after the callback, so the owner's pointer to it must not be used again.
  if (q->cb != nullptr) q->cb(q->owner, status != 0 ? status : (have ? 0 : UV_EAI_NODATA), have ? &found : nullptr);
  free(q);
}

}  // namespace

int orvi_p2p_resolve_start(uv_loop_t* loop, const char* host, uint16_t port, int family, orvi_p2p_resolve_cb cb,
                           void* owner, orvi_p2p_resolve** out) {
  *out = nullptr;
  auto* q = static_cast<orvi_p2p_resolve*>(zmalloc(sizeof(orvi_p2p_resolve)));
  if (q == nullptr) return ORVI_P2P_ENOMEM;
  q->port = port;
  q->family = family;
  q->cb = cb;
  q->owner = owner;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // No service is passed, because the port is put on the chosen result in on_resolved. SOCK_DGRAM
  // keeps one result per address instead of one per socket type.
  if (uv_getaddrinfo(loop, &q->req, on_resolved, host, nullptr, &hints) != 0) {
    P2P_LOGE("uv_getaddrinfo failed\n");
    free(q);
    return ORVI_P2P_ENOMEM;
  }
  *out = q;
  return 0;
}

void orvi_p2p_resolve_cancel(orvi_p2p_resolve* query) {
  if (query == nullptr) return;
  // The query may be running on the thread pool: its completion still
  // comes (cancelled or not) and frees it, but reaches nobody.
  query->cb = nullptr;
  query->owner = nullptr;
  // If the query has already started, uv_cancel fails and the completion comes as usual; if it
  // succeeds, the completion comes with UV_ECANCELED. Either way on_resolved frees the query.
  uv_cancel(reinterpret_cast<uv_req_t*>(&query->req));
}
