// The HTTP/1.1 client's response side: status line, headers (length,
// chunked, keep-alive) and the body, read from a server that sends the input
// and closes. The session is built around a socket pair as a request left it.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_middleware/http/httpc.h"
#include "orvi_middleware/http/httpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int buffer = 262144;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  close(pair[1]);  // the server is done: end of stream after the input
  auto* session = static_cast<HttpSession*>(Malloc(sizeof(HttpSession)));
  if (session == nullptr) {
    close(pair[0]);
    return 0;
  }
  memset(session, 0, sizeof(*session));
  session->sockfd = pair[0];
  session->prefetch = static_cast<uint8_t*>(Malloc(HTTP_PREFETCH_SIZE));
  session->state = HTTP_ST_SENT;
  HttpResponseHeader* header = nullptr;
  if (session->prefetch != nullptr && http_get_response_hdr(session, &header) == 0) {
    (void)http_get_response_hdr_value(session, "Content-Type");
    const HttpHeaderPair* pairs = nullptr;
    uint32_t count = 0;
    (void)http_get_response_hdr_all(session, &pairs, &count);
    uint8_t body[1024];
    for (int rounds = 0; rounds < 1024 && http_read_content(session, body, sizeof(body)) > 0; ++rounds) {
    }
  }
  http_close_session(session);
  return 0;
}
