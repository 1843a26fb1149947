// Shared by the HTTP client's source files.
#pragma once

#include "orvi_middleware/http/httpc.h"
#include "orvi_middleware/tls/orvi_tls.h"

enum HttpState {
  HTTP_ST_OPEN = 1,       // connected, no request yet
  HTTP_ST_PREPARED = 2,   // header block built
  HTTP_ST_SENT = 3,       // request sent (chunks may follow)
  HTTP_ST_RESPONSE = 4,   // response header read, body being read
  HTTP_ST_DONE = 5,       // body read to its end
  HTTP_ST_FAILED = 6,
};

enum HttpChunkState {
  HTTP_CHUNK_SIZE = 0,   // a chunk-size line comes next
  HTTP_CHUNK_DATA = 1,   // inside a chunk
  HTTP_CHUNK_END = 2,    // the last chunk came
};

struct HttpSession {
  int sockfd;
  TlsSession* tls;
  HttpParsedUrl* url;
  int state;
  uint8_t chunked_req;
  uint8_t no_body;               // HEAD request or a status without a body
  char* hdr_buf;                 // request line and the prepared headers
  uint32_t hdr_len;
  char* extra_buf;               // the caller's headers (http_add_header)
  uint32_t extra_len;
  uint8_t* prefetch;             // received, not yet consumed bytes
  uint32_t pf_len;
  uint32_t pf_off;
  HttpResponseHeader resp;
  char* resp_text;               // the response header text the pairs point into
  uint32_t content_left;         // Content-Length bodies
  uint32_t chunk_left;
  int chunk_state;
};

// Sends all bytes over TLS or TCP: 0 or negative.
int httpc_send_all(HttpSession* s, const void* data, size_t len);
// One receive over TLS or TCP after waiting up to 10 s: bytes; -ENOMEM for an
// orderly close; -EACCES time-out; -EAGAIN; another negative code. A plain
// receive that finds nothing after all is tried once more when the caller
// waits for the bytes (wait_for_to), else it gives -EAGAIN at once.
int httpc_recv_raw(HttpSession* s, uint8_t* buf, size_t len, int wait_for_to);
