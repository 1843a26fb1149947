// Requests of the HTTP client: the request line and header block, the
// caller's headers, and the body sent whole or in chunks.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/http/httpc_internal.h"

namespace {

// Appends formatted text to a header buffer; false (nothing appended) when
// it does not fit.
bool append_to(char* buf, uint32_t* len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Needs *len below HTTP_HDR_BUF_SIZE. vsnprintf reports the full length it wanted, so a result at
// or above the room left means the text was cut. The terminator is then put back at *len, so the
// buffer keeps exactly its earlier content. With 10 bytes left, a 12-character header gives n = 12
// and is refused. After a success *len is at most HTTP_HDR_BUF_SIZE - 1.
bool append_to(char* buf, uint32_t* len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, HTTP_HDR_BUF_SIZE - *len, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<uint32_t>(n) >= HTTP_HDR_BUF_SIZE - *len) {
    buf[*len] = '\0';
    return false;
  }
  *len += static_cast<uint32_t>(n);
  return true;
}

// Only these four methods are known; nullptr makes http_prepare_req refuse the request.
const char* method_name(int method) {
  switch (method) {
    case HTTP_GET:
      return "GET";
    case HTTP_HEAD:
      return "HEAD";
    case HTTP_POST:
      return "POST";
    case HTTP_PUT:
      return "PUT";
    default:
      return nullptr;
  }
}

// The path of a resource given as a full URL.
const char* resource_of(const HttpSession* s, const char* resource) {
  if (resource == nullptr) return s->url->resource;
  const char* sep = strstr(resource, "://");
  if (sep == nullptr) return resource;
  PR_DEBUG("Have to extract\n\r");
  const char* path = strchr(sep + 3, '/');
  return path != nullptr ? path : "/";
}

// Caller text with CR or LF could start a header line of its own, so names, values and the
// resource are refused when they contain either.
bool has_line_break(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// The header block for the log: query strings and the caller's header values
// may carry signatures and tokens, so they are masked.
std::string loggable_header(const HttpSession* s) {
  // Works on copies, so the bytes actually sent stay unmasked. Only a '?' on the request line
  // counts: "GET /x?sig=1 HTTP/1.1" is logged as "GET /x?*** HTTP/1.1".
  std::string prepared(s->hdr_buf, s->hdr_len);
  size_t line_end = prepared.find("\r\n");
  size_t query = prepared.find('?');
  if (query != std::string::npos && query < line_end) {
    size_t space = prepared.find(' ', query);
    prepared.replace(query + 1, space - query - 1, "***");
  }
  std::string custom(s->extra_buf, s->extra_len);
  size_t at = 0;
  // Each value in the caller's headers becomes "***", so "Token: abc\r\n" turns into "Token:
  // ***\r\n". The search then moves past that line's CRLF.
  while ((at = custom.find(": ", at)) != std::string::npos) {
    size_t end = custom.find("\r\n", at);
    if (end == std::string::npos) break;
    custom.replace(at + 2, end - at - 2, "***");
    at = custom.find("\r\n", at) + 2;
  }
  return prepared + custom;
}

}  // namespace

int http_add_header(HttpSession* s, const char* name, const char* value) {
  if (s == nullptr || name == nullptr || value == nullptr) return -ENOENT;
  // Headers can be added before or after http_prepare_req, and so also from the request's
  // header_cb, until http_send_request sends them after the prepared block.
  if (s->state != HTTP_ST_OPEN && s->state != HTTP_ST_PREPARED) {
    PR_ERR("Cannot add header");
    return -1;
  }
  if (name[0] == '\0' || has_line_break(name) || has_line_break(value)) {
    PR_ERR("header %s refused: line break in it", name);
    return -EINVAL;
  }
  // A repeated name is appended again; nothing checks for duplicates.
  if (!append_to(s->extra_buf, &s->extra_len, "%s: %s\r\n", name, value)) {
    PR_ERR("Cannot add header %s: header block full", name);
    return -ENOBUFS;
  }
  return 0;
}

int http_prepare_req(HttpSession* s, const HttpRequest* req, uint32_t flags) {
  if (s == nullptr || req == nullptr) return -ENOENT;
  if (s->state != HTTP_ST_OPEN) {
    PR_ERR("Cannot prepare request, invalid session state. State: %d", s->state);
    return -1;
  }
  // The two Connection flags exclude each other; asking for both fails before anything is written.
  if ((flags & HTTP_FLAG_KEEP_ALIVE) != 0 && (flags & HTTP_FLAG_CLOSE) != 0) return -ENOENT;
  const char* method = method_name(req->method);
  if (method == nullptr) {
    PR_ERR("Unknown method given.");
    return -1;
  }
  if (req->version != HTTP_VER_1_0 && req->version != HTTP_VER_1_1) {
    PR_ERR("Unknown version given");
    return -1;
  }
  const char* resource = resource_of(s, req->resource);
  if (has_line_break(resource)) {
    PR_ERR("resource refused: line break in it");
    return -EINVAL;
  }
  // The header block is rebuilt from empty on each call, starting with the request line, such as
  // "GET /a HTTP/1.1\r\n".
  s->hdr_len = 0;
  char* b = s->hdr_buf;
  uint32_t* n = &s->hdr_len;
  // A request that lacks a header it needs is worse than none: a header that
  // does not fit fails the request.
  bool ok = append_to(b, n, "%s %s %s/%s\r\n", method, resource, "HTTP", req->version == HTTP_VER_1_1 ? "1.1" : "1.0");
  ok = ok && append_to(b, n, "Host: %s\r\n", s->url->host);
  if ((flags & HTTP_FLAG_USER_AGENT) != 0) ok = ok && append_to(b, n, "User-Agent: ORVI_IOT_SDK\r\n");
  if ((flags & HTTP_FLAG_KEEP_ALIVE) != 0) ok = ok && append_to(b, n, "Connection: keep-alive\r\n");
  if ((flags & HTTP_FLAG_CLOSE) != 0) ok = ok && append_to(b, n, "Connection: close\r\n");
  if ((flags & HTTP_FLAG_JSON) != 0) {
    ok = ok && append_to(b, n, "Content-Type: application/json\r\n");
  } else if ((flags & HTTP_FLAG_FORM) != 0) {
    ok = ok && append_to(b, n, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n");
  }
  // chunked_req is 1 for a chunked body and becomes 2 in httpc_write_chunked after the last chunk.
  // A chunked request gets no Content-Length. Otherwise only POST and PUT get one, taken from
  // body_len even when it is 0.
  s->chunked_req = (flags & HTTP_FLAG_CHUNKED) != 0 ? 1 : 0;
  if (s->chunked_req != 0) {
    ok = ok && append_to(b, n, "Transfer-Encoding: chunked\r\n");
  } else if (req->method == HTTP_POST || req->method == HTTP_PUT) {
    ok = ok && append_to(b, n, "Content-Length: %d\r\n", static_cast<int>(req->body_len));
  }
  if ((flags & HTTP_FLAG_RANGE) != 0) ok = ok && append_to(b, n, "Range: bytes=%u-%u\r\n", req->range_start, req->range_end);
  // On failure hdr_len is cleared and the state stays open. http_send_request then refuses, and a
  // new prepare can be tried.
  if (!ok) {
    PR_ERR("request header does not fit in %d bytes", HTTP_HDR_BUF_SIZE);
    s->hdr_len = 0;
    return -ENOBUFS;
  }
  // HEAD marks the session, so http_read_content returns 0 for the body whatever the response
  // headers say.
  s->no_body = req->method == HTTP_HEAD ? 1 : 0;
  s->state = HTTP_ST_PREPARED;
  return 0;
}

int http_send_request(HttpSession* s, const HttpRequest* req) {
  if (s == nullptr || req == nullptr) return -ENOENT;
  if (s->state != HTTP_ST_PREPARED || s->hdr_len == 0) {
    PR_ERR("Cannot send request. Buffer empty.");
    return -1;
  }
  // header_cb runs while the state is still prepared, so it can call http_add_header. A nonzero
  // result stops the send with nothing written.
  if (req->header_cb != nullptr) {
    int ret = req->header_cb(s, req->header_arg);
    if (ret != 0) {
      PR_ERR("custom header fails %d", ret);
      return ret;
    }
  }
  PR_DEBUG("send header:%s ", loggable_header(s).c_str());
  // Wire order: the prepared block, the caller's headers, the blank line, then the body unless it
  // is chunked.
  int ret = httpc_send_all(s, s->hdr_buf, s->hdr_len);
  if (ret == 0) ret = httpc_send_all(s, s->extra_buf, s->extra_len);
  if (ret == 0) ret = httpc_send_all(s, "\r\n", 2);
  if (ret != 0) {
    PR_ERR("Failed to send header");
    s->state = HTTP_ST_FAILED;
    return ret;
  }
  // A chunked body is sent afterwards with httpc_write_chunked, which requires the sent state set
  // below.
  if (s->chunked_req == 0 && req->body != nullptr && req->body_len > 0) {
    ret = httpc_send_all(s, req->body, req->body_len);
    if (ret != 0) {
      PR_ERR("Failed to send data.");
      s->state = HTTP_ST_FAILED;
      return ret;
    }
  }
  s->state = HTTP_ST_SENT;
  return 0;
}

int httpc_write_chunked(HttpSession* s, const uint8_t* data, uint32_t len) {
  if (s == nullptr || (data == nullptr && len > 0)) return -ENOENT;
  if (s->state != HTTP_ST_SENT || s->chunked_req != 1) {
    PR_ERR("Cannot write data. session state: %d, session chunk state: %d", s->state,
           s != nullptr ? s->chunked_req : 0);
    return -1;
  }
  char size_line[16];
  // The size is written in lowercase hex without leading zeros: 300 bytes give "12c\r\n". The
  // longest form, "ffffffff\r\n", fits the 16 bytes.
  int n = snprintf(size_line, sizeof(size_line), "%x\r\n", len);
  int ret = httpc_send_all(s, size_line, static_cast<size_t>(n));
  if (ret == 0 && len > 0) ret = httpc_send_all(s, data, len);
  if (ret == 0) ret = httpc_send_all(s, "\r\n", 2);
  if (ret != 0) {
    s->state = HTTP_ST_FAILED;
    return ret;
  }
  // A zero length sends "0\r\n\r\n", the terminating chunk. chunked_req 2 then makes any further
  // write fail.
  if (len == 0) s->chunked_req = 2;   // the last chunk went out
  return 0;
}
