// Sessions of the HTTP client: connect (TCP, then TLS when asked), the
// socket I/O under both, and the end of a session. Every receive first waits
// for the socket to become readable, so a silent server costs at most the
// receive time-out.
#include <fcntl.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/http/httpc_internal.h"

namespace {

// tls_recv_cb counts tries from 0 and stops once tries reaches this value, which allows 21 receive
// attempts.
const int kTlsRecvRetries = 20;

// Waits for readability with the socket non-blocking. 0 readable; -EAGAIN
// the wait failed; -EACCES time-out. The socket stays non-blocking.
int __select_wait_socketfd(int fd, uint32_t timeout_ms) {
  // Callers switch the socket back to blocking after the wait and the receive that follows.
  unw_set_block(fd, 0);
  int ret = unw_poll(fd, POLLIN, timeout_ms);
  if (ret < 0) return -EAGAIN;
  if (ret == 0) return -EACCES;
  return 0;
}

int tls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<HttpSession*>(ctx);
  int ret = unw_send(s->sockfd, buf, len);
  if (ret >= 0) return ret;
  // Code -4 from unw_get_errno is passed to the TLS layer as want-write, so the write is retried;
  // any other failure ends it.
  return unw_get_errno() == -4 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int tls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<HttpSession*>(ctx);
  for (int tries = 0;; ++tries) {
    int ret = __select_wait_socketfd(s->sockfd, HTTP_RECV_TIMEOUT_MS);
    if (ret != 0) {
      unw_set_block(s->sockfd, 1);
      return ret;
    }
    ret = unw_recv(s->sockfd, buf, len);
    // errno is read before unw_set_block, so that call cannot change the value examined below.
    int err = errno;
    unw_set_block(s->sockfd, 1);
    if (ret >= 0) return ret;
    if (tries >= kTlsRecvRetries) {
      PR_ERR("tls http recv fail.len:%d err:%d", static_cast<int>(len), err);
      return -1;
    }
    // EAGAIN waits 10 ms and ENOMEM 100 ms before the next wait and receive; other errors fail at
    // once.
    if (err == EAGAIN) {
      PR_DEBUG("tls http recv again.len:%d ret:%d err:%d. try recv again %d", static_cast<int>(len), ret, err, tries);
      uni_sleep_ms(10);
    } else if (err == ENOMEM) {
      PR_DEBUG("tls http recv no memory.len:%d ret:%d err:%d. try recv again %d", static_cast<int>(len), ret, err,
               tries);
      uni_sleep_ms(100);
    } else {
      PR_ERR("tls http recv fail.len:%d ret:%d err:%d", static_cast<int>(len), ret, err);
      return MBEDTLS_ERR_NET_RECV_FAILED;
    }
  }
}

void free_session(HttpSession* s) {
  if (s == nullptr) return;
  // The TLS session is ended before its socket is closed; sockfd -1 marks a session that never
  // connected.
  if (s->tls != nullptr) orvi_tls_disconnect(s->tls);
  if (s->sockfd >= 0) close(s->sockfd);
  Free(s->url);
  Free(s->prefetch);
  Free(s->hdr_buf);
  Free(s->extra_buf);
  Free(s->resp_text);
  Free(s);
}

}  // namespace

int httpc_send_all(HttpSession* s, const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Over TLS a single write has to take every byte, and a short count becomes -EIO. The plain
  // socket loops over partial sends, retries at once on code -2, and treats 0 bytes sent as -EIO.
  if (s->tls != nullptr) {
    if (len == 0) return 0;
    int ret = orvi_tls_write(s->tls, bytes, len);
    return ret == static_cast<int>(len) ? 0 : (ret < 0 ? ret : -EIO);
  }
  size_t done = 0;
  while (done < len) {
    int ret = unw_send(s->sockfd, bytes + done, len - done);
    if (ret > 0) {
      done += static_cast<size_t>(ret);
      continue;
    }
    int code = unw_get_errno();
    if (code == -2) continue;
    return ret == 0 ? -EIO : code;
  }
  return 0;
}

int httpc_recv_raw(HttpSession* s, uint8_t* buf, size_t len, int wait_for_to) {
  if (s->tls != nullptr) {
    for (;;) {
      int ret = orvi_tls_read(s->tls, buf, len);
      // A TLS close or a 0 result is reported as -ENOMEM, the end-of-stream value callers check.
      // Want-read and want-write retry. The wait for readability happens inside tls_recv_cb.
      if (ret > 0) return ret;
      if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) return -ENOMEM;
      if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      return ret;
    }
  }
  for (int tries = 0;; ++tries) {
    int ret = __select_wait_socketfd(s->sockfd, HTTP_RECV_TIMEOUT_MS);
    if (ret != 0) {
      unw_set_block(s->sockfd, 1);
      return ret;
    }
    ret = unw_recv(s->sockfd, buf, len);
    int code = ret < 0 ? unw_get_errno() : 0;
    unw_set_block(s->sockfd, 1);
    if (ret > 0) return ret;
    // A closed connection gives -ENOMEM, as on the TLS path.
    if (ret == 0) return -ENOMEM;
    if (code != -4 && code != -2) return code;
    // Readable, yet nothing there: a caller that must have the bytes waits
    // once more; another hears of it at once.
    if (!wait_for_to) {
      PR_ERR("The recv data may larger than recv buff,you may need to set wait_for_to to true");
      return -EAGAIN;
    }
    // With wait_for_to the loop runs at most twice: a second empty read returns -EAGAIN.
    if (tries >= 1) return -EAGAIN;
  }
}

int http_open_session(HttpSession** out, const char* url, uint32_t flags, void* tls_cfg) {
  (void)tls_cfg;   // the TLS layer's own settings apply
  if (out == nullptr || url == nullptr) return -1;
  *out = nullptr;
  // The parsed URL lives in one block whose size depends on the URL's length. The session then
  // owns it and frees it on close.
  size_t url_size = http_parsed_url_size(url);
  auto* parsed = static_cast<HttpParsedUrl*>(Malloc(url_size));
  if (parsed == nullptr) return -ENOENT;
  int ret = http_parse_URL(url, parsed, url_size);
  if (ret != 0) {
    Free(parsed);
    return ret;
  }
  auto* s = static_cast<HttpSession*>(Malloc(sizeof(HttpSession)));
  if (s == nullptr) {
    PR_ERR("Could not allocate session object");
    Free(parsed);
    return -ENOENT;
  }
  memset(s, 0, sizeof(*s));
  // The value -1 keeps free_session from closing a descriptor this session never opened.
  s->sockfd = -1;
  s->url = parsed;
  s->prefetch = static_cast<uint8_t*>(Malloc(HTTP_PREFETCH_SIZE));
  s->hdr_buf = static_cast<char*>(Malloc(HTTP_HDR_BUF_SIZE));
  s->extra_buf = static_cast<char*>(Malloc(HTTP_HDR_BUF_SIZE));
  if (s->prefetch == nullptr || s->hdr_buf == nullptr || s->extra_buf == nullptr) {
    PR_ERR("Could not allocate prefetch buffer");
    free_session(s);
    return -ENOENT;
  }
  if (strlen(parsed->host) >= HTTP_HOST_MAX) {
    PR_ERR("Host name corrupt");
    free_session(s);
    return -ENOENT;
  }
  // TLS follows the https scheme or the HTTP_OPEN_TLS flag. With the flag on an http URL at port
  // 80, the connection goes to 443.
  bool tls = strcmp(parsed->scheme, "https") == 0 || (flags & HTTP_OPEN_TLS) != 0;
  if (tls && parsed->port == 80) {
    PR_DEBUG("Force enable TLS flag");
    parsed->port = 443;
  }

  uint64_t t0 = uni_get_posix_time_ms();
  UnwSockRec rec{-1};
  // The TCP connect uses the receive time-out. On failure the session is freed and -1 returned.
  if (unw_connect_to_host(&rec, parsed->host, parsed->port, 0, HTTP_RECV_TIMEOUT_MS) != 0) {
    free_session(s);
    return -1;
  }
  s->sockfd = rec.sockfd;
  unw_set_cloexec(s->sockfd);
  uint64_t t1 = uni_get_posix_time_ms();
  if (tls) {
    // The session is the context handed to tls_send_cb and tls_recv_cb, so all TLS traffic runs
    // over this socket.
    ret = orvi_tls_connect(&s->tls, parsed->host, parsed->port, 1, s, tls_send_cb, tls_recv_cb, s->sockfd,
                           HTTP_TLS_TIMEOUT_S);
    if (ret != 0) {
      free_session(s);
      return ret;
    }
  }
  uint64_t t2 = uni_get_posix_time_ms();
  PR_DEBUG("Connect: %s Port: %d cost %llu(tcp)%llu(tls)", parsed->host, parsed->port,
           static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1));
  // Only now is the session open. The caller owns it and ends it with http_close_session.
  s->state = HTTP_ST_OPEN;
  *out = s;
  return 0;
}

int http_close_session(HttpSession* session) {
  if (session == nullptr) return -ENOENT;
  free_session(session);
  return 0;
}

// Reports the port in use after any switch to 443, or 0 without a session.
uint16_t http_session_port(const HttpSession* session) { return session != nullptr ? session->url->port : 0; }
