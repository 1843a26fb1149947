// Responses of the HTTP client: the header read into the prefetch buffer and
// parsed, then the body read by its framing. Every length taken from the
// server is checked before it is used.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/http/httpc_internal.h"

namespace {

// The whole name is compared without regard to case: "content-length" matches "Content-Length",
// while "Content-Length-X" does not.
bool name_is(const char* name, const char* want) {
  return strlen(name) == strlen(want) && uni_strncasecmp(name, want, strlen(want)) == 0;
}

// A decimal number of at most 10 digits and below 2^32; false otherwise.
bool parse_u32(const char* text, uint32_t* out) {
  // Digits only, so a sign, a space or trailing text fails. "4294967295" passes; "4294967296" has
  // ten digits but exceeds the 32-bit range and fails.
  size_t n = strspn(text, "0123456789");
  if (n == 0 || n > 10 || text[n] != '\0') return false;
  unsigned long long v = strtoull(text, nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Case-insensitive substring search anywhere in the value, so "gzip, Chunked" counts as chunked.
bool contains_token(const char* value, const char* token) {
  size_t n = strlen(token);
  for (const char* p = value; *p != '\0'; ++p) {
    if (uni_strncasecmp(p, token, n) == 0) return true;
  }
  return false;
}

// Reads "timeout=5, max=100" as 5 and 100. The keys match in lower case only, and a missing key
// leaves its field at 0 from the reset in parse_header.
void read_keep_alive(HttpResponseHeader* h, const char* value) {
  const char* t = strstr(value, "timeout=");
  const char* m = strstr(value, "max=");
  if (t != nullptr) {
    h->keep_alive_timeout = static_cast<uint32_t>(strtoul(t + 8, nullptr, 10));
    PR_DEBUG("timeout=%d", h->keep_alive_timeout);
  }
  if (m != nullptr) {
    h->keep_alive_max = static_cast<uint32_t>(strtoul(m + 4, nullptr, 10));
    PR_DEBUG("max=%d", h->keep_alive_max);
  }
}

// Parses the header text (lines ended by CRLF, the blank line cut off) in place.
int parse_header(HttpSession* s, char* text) {
  // The whole result is cleared first, so nothing of an earlier response survives. Names and
  // values are cut out of text by writing NULs, and the stored pointers lead into it, so text has
  // to live as long as the parsed header.
  HttpResponseHeader* h = &s->resp;
  memset(h, 0, sizeof(*h));
  char* line = text;
  char* end = strstr(line, "\r\n");
  if (end != nullptr) *end = '\0';
  if (strncmp(line, "HTTP", 4) != 0) {
    PR_ERR("Protocol mismatch in header.");
    return -1;
  }
  char* space = strchr(line, ' ');
  if (space == nullptr || strncmp(line, "HTTP/1.", 7) != 0) {
    PR_ERR("Protocol version not found.");
    return -1;
  }
  bool http10 = strncmp(line, "HTTP/1.0", 8) == 0;
  char* code = space + 1;
  // The status must be exactly three digits after the first space, ending there or at a space.
  // "HTTP/1.1 200 OK" gives 200; "HTTP/1.1 2000" fails.
  if (strspn(code, "0123456789") != 3 || (code[3] != ' ' && code[3] != '\0')) {
    PR_ERR("Status code not found.");
    return -1;
  }
  h->status = atoi(code);
  const char* connection = nullptr;
  const char* keep_alive = nullptr;
  // The text ends with the last line's CRLF. The final pass therefore meets an empty line, skips
  // it, and leaves the loop with no CRLF found.
  while (end != nullptr) {
    line = end + 2;
    end = strstr(line, "\r\n");
    if (end != nullptr) *end = '\0';
    if (*line == '\0') continue;
    char* colon = strchr(line, ':');
    if (colon == nullptr || colon == line) {
      PR_ERR("Header parsing error in pair %s", line);
      return -1;
    }
    *colon = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t') value++;
    // Spaces and tabs around the value are dropped: "Name:  a b \t" stores "a b".
    for (char* tail = value + strlen(value); tail > value && (tail[-1] == ' ' || tail[-1] == '\t'); --tail) tail[-1] = '\0';
    // Pairs past HTTP_RESP_PAIRS_MAX are not listed, yet the checks below still apply them.
    if (h->pair_cnt < HTTP_RESP_PAIRS_MAX) {
      h->pairs[h->pair_cnt++] = HttpHeaderPair{line, value};
    } else {
      PR_WARN("header %s dropped: more than %d", line, HTTP_RESP_PAIRS_MAX);
    }
    if (name_is(line, "Content-Length")) {
      if (!parse_u32(value, &h->content_length)) {
        PR_ERR("Content-Length invalid: %s", value);
        return -1;
      }
      h->has_content_length = 1;
    } else if (name_is(line, "Transfer-Encoding")) {
      if (contains_token(value, "chunked")) h->chunked = 1;
    } else if (name_is(line, "Server")) {
      h->server = value;
    } else if (name_is(line, "Accept-Ranges")) {
      h->accept_ranges = value;
    } else if (name_is(line, "Content-Type")) {
      h->content_type = value;
    } else if (name_is(line, "Content-Encoding")) {
      h->content_encoding = value;
    } else if (name_is(line, "Last-Modified")) {
      h->last_modified = uni_http_date_to_posix(value);
    } else if (name_is(line, "Connection")) {
      connection = value;
    } else if (name_is(line, "Keep-Alive")) {
      keep_alive = value;
    }
  }
  // A close token wins even when keep-alive also appears. Without a Connection header, HTTP/1.1
  // keeps the connection and HTTP/1.0 does not. Keep-Alive parameters count only when the
  // connection is kept.
  if (connection != nullptr && contains_token(connection, "close")) {
    PR_DEBUG("Server does not allow keep alive");
    if (keep_alive != nullptr) PR_DEBUG("Keep-Alive present but connection: Close ?");
  } else if (connection != nullptr && contains_token(connection, "keep-alive")) {
    PR_DEBUG("Server allows keep alive");
    h->keep_alive = 1;
  } else if (!http10) {
    PR_DEBUG("Defaulting to keep alive");
    h->keep_alive = 1;
  }
  if (h->keep_alive != 0 && keep_alive != nullptr) read_keep_alive(h, keep_alive);
  return 0;
}

// Makes at least `need` unread bytes available in the prefetch buffer (need
// at most its size). 0 or the receive error.
int fill(HttpSession* s, uint32_t need) {
  // Unread bytes are moved to the front first, so the loop has the buffer's whole free end to read
  // into. A receive error returns at once, keeping what was already read.
  if (s->pf_off > 0) {
    memmove(s->prefetch, s->prefetch + s->pf_off, s->pf_len - s->pf_off);
    s->pf_len -= s->pf_off;
    s->pf_off = 0;
  }
  while (s->pf_len < need) {
    int ret = httpc_recv_raw(s, s->prefetch + s->pf_len, HTTP_PREFETCH_SIZE - s->pf_len, 1);
    if (ret < 0) return ret;
    s->pf_len += static_cast<uint32_t>(ret);
  }
  return 0;
}

// Body bytes: from the prefetch buffer first, then straight from the socket.
int read_body_bytes(HttpSession* s, uint8_t* buf, uint32_t size) {
  // Buffered bytes are served alone even when size asks for more. A call may therefore return
  // fewer bytes than requested, and callers loop.
  uint32_t buffered = s->pf_len - s->pf_off;
  if (buffered > 0) {
    uint32_t take = buffered < size ? buffered : size;
    memcpy(buf, s->prefetch + s->pf_off, take);
    s->pf_off += take;
    return static_cast<int>(take);
  }
  return httpc_recv_raw(s, buf, size, 1);
}

// One CRLF-terminated line (without CRLF) of at most max - 1 characters.
int read_line(HttpSession* s, char* line, uint32_t max) {
  for (;;) {
    uint32_t avail = s->pf_len - s->pf_off;
    const uint8_t* start = s->prefetch + s->pf_off;
    // A line may end in LF alone; a CR before it is dropped. The line's bytes are consumed even
    // when it is too long. With max 128, a line of 127 characters plus CRLF is accepted and one of
    // 128 fails.
    const void* lf = memchr(start, '\n', avail);
    if (lf != nullptr) {
      uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - start);
      s->pf_off += len + 1;
      if (len > 0 && start[len - 1] == '\r') len--;
      if (len >= max) return -EBADMSG;
      memcpy(line, start, len);
      line[len] = '\0';
      return 0;
    }
    // No LF yet: once max + 1 bytes are buffered without one, the line cannot fit. Otherwise fill
    // waits for at least one more byte.
    if (avail >= max + 1) return -EBADMSG;
    int ret = fill(s, avail + 1);
    if (ret != 0) return ret;
  }
}

// Steps through the size line, the data, the CRLF after the data and back to the size line,
// keeping its place in chunk_state and chunk_left between calls. Each call returns data from one
// chunk at most, and 0 once the terminating chunk and its trailers are read.
int read_chunked(HttpSession* s, uint8_t* buf, uint32_t size) {
  char line[128];
  while (s->chunk_state != HTTP_CHUNK_END) {
    if (s->chunk_state == HTTP_CHUNK_DATA && s->chunk_left > 0) {
      uint32_t want = s->chunk_left < size ? s->chunk_left : size;
      PR_TRACE("Readng %d bytes of chunked data (b/w)... remn'g %d", want, s->chunk_left);
      int ret = read_body_bytes(s, buf, want);
      // A count of 0 in the middle of a chunk is reported as -EIO.
      if (ret <= 0) return ret < 0 ? ret : -EIO;
      s->chunk_left -= static_cast<uint32_t>(ret);
      return ret;
    }
    if (s->chunk_state == HTTP_CHUNK_DATA) {
      // The CRLF behind the chunk's data.
      int ret = read_line(s, line, sizeof(line));
      if (ret != 0 || line[0] != '\0') {
        PR_ERR("Could not zap chunk boundary");
        return ret != 0 ? ret : -EBADMSG;
      }
      s->chunk_state = HTTP_CHUNK_SIZE;
      continue;
    }
    int ret = read_line(s, line, sizeof(line));
    if (ret != 0) {
      PR_ERR("Unable to read len. No newline");
      return ret;
    }
    PR_TRACE("Chunk size str (value in hex): %s", line);
    // Up to eight hex digits, optionally followed by an extension after ';' or a space.
    // "1a;name=x" gives 26 bytes; "123456789" fails.
    size_t digits = strspn(line, "0123456789abcdefABCDEF");
    if (digits == 0 || digits > 8 || (line[digits] != '\0' && line[digits] != ';' && line[digits] != ' ')) {
      PR_ERR("chunk size invalid: %s", line);
      return -EBADMSG;
    }
    line[digits] = '\0';
    s->chunk_left = static_cast<uint32_t>(strtoul(line, nullptr, 16));
    if (s->chunk_left == 0) {
      // The last chunk: trailers up to the blank line.
      do {
        ret = read_line(s, line, sizeof(line));
      } while (ret == 0 && line[0] != '\0');
      s->chunk_state = HTTP_CHUNK_END;
      return ret;
    }
    s->chunk_state = HTTP_CHUNK_DATA;
  }
  return 0;
}

}  // namespace

int http_get_response_hdr(HttpSession* s, HttpResponseHeader** out) {
  if (s == nullptr || out == nullptr) return -ENOENT;
  if (s->state != HTTP_ST_SENT) {
    PR_ERR("Cannot read response header, session state: %d", s->state);
    return -1;
  }
  s->pf_len = 0;
  s->pf_off = 0;
  const uint8_t* end = nullptr;
  // Reads until the blank line after the headers. The search starts three bytes before the new
  // data, so a "\r\n\r\n" split over two reads, as "\r\n\r" then "\n", is still found.
  while (end == nullptr) {
    if (s->pf_len == HTTP_PREFETCH_SIZE) {
      PR_ERR("in a rare case, the header may be bigger that %d bytes", HTTP_PREFETCH_SIZE);
      s->state = HTTP_ST_FAILED;
      return -ENOBUFS;
    }
    int ret = httpc_recv_raw(s, s->prefetch + s->pf_len, HTTP_PREFETCH_SIZE - s->pf_len, 1);
    if (ret < 0) {
      PR_ERR("read response header fails %d", ret);
      s->state = HTTP_ST_FAILED;
      return ret;
    }
    uint32_t from = s->pf_len >= 3 ? s->pf_len - 3 : 0;
    s->pf_len += static_cast<uint32_t>(ret);
    end = static_cast<const uint8_t*>(memmem(s->prefetch + from, s->pf_len - from, "\r\n\r\n", 4));
  }
  // Keeping the final CRLF lets parse_header treat every line alike. For "HTTP/1.1 200
  // OK\r\n\r\n", end is at offset 15 and hdr_len is 17.
  uint32_t hdr_len = static_cast<uint32_t>(end - s->prefetch) + 2;   // keep the last line's CRLF
  // The previous response's text is released here, so pointers taken from an earlier header become
  // invalid.
  Free(s->resp_text);
  s->resp_text = static_cast<char*>(Malloc(hdr_len + 1));
  if (s->resp_text == nullptr) return -ENOMEM;
  memcpy(s->resp_text, s->prefetch, hdr_len);
  s->resp_text[hdr_len] = '\0';
  // A NUL byte inside the header makes strlen shorter than hdr_len and rejects the response.
  if (strlen(s->resp_text) != hdr_len || parse_header(s, s->resp_text) != 0) {
    s->state = HTTP_ST_FAILED;
    return -EBADMSG;
  }
  // Skips the blank line. Body bytes that arrived with the header stay in the prefetch buffer for
  // read_body_bytes.
  s->pf_off = hdr_len + 2;
  PR_DEBUG("Using prefetch: %d %d %d %d", s->pf_len, s->pf_off, s->pf_len - s->pf_off, s->resp.status);
  int status = s->resp.status;
  // 1xx, 204 and 304 responses carry no body; no_body may already be set for a HEAD request.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) s->no_body = 1;
  s->content_left = s->resp.content_length;
  s->chunk_state = HTTP_CHUNK_SIZE;
  s->state = HTTP_ST_RESPONSE;
  *out = &s->resp;
  return 0;
}

const char* http_get_response_hdr_value(HttpSession* s, const char* name) {
  if (s == nullptr || name == nullptr || s->state < HTTP_ST_RESPONSE) return nullptr;
  // Only stored pairs are searched, and the first match wins. A header dropped beyond
  // HTTP_RESP_PAIRS_MAX is not found.
  for (uint32_t i = 0; i < s->resp.pair_cnt; ++i) {
    if (name_is(s->resp.pairs[i].name, name)) return s->resp.pairs[i].value;
  }
  PR_DEBUG("Header not found.");
  return nullptr;
}

int http_get_response_hdr_all(HttpSession* s, const HttpHeaderPair** pairs, uint32_t* count) {
  // The pairs point into the session's header text. They hold until the next response header is
  // read or the session closes.
  if (s == nullptr || pairs == nullptr || count == nullptr || s->state < HTTP_ST_RESPONSE) return -ENOENT;
  *pairs = s->resp.pairs;
  *count = s->resp.pair_cnt;
  return 0;
}

int http_read_content(HttpSession* s, uint8_t* buf, uint32_t size) {
  if (s == nullptr || buf == nullptr || size == 0) return -ENOENT;
  if (s->state == HTTP_ST_DONE) return 0;
  if (s->state != HTTP_ST_RESPONSE) return -1;
  int ret;
  // Framing is chosen in this order: no body, chunked (even when Content-Length is also given),
  // Content-Length, then read until close.
  if (s->no_body != 0) {
    ret = 0;
  } else if (s->resp.chunked != 0) {
    ret = read_chunked(s, buf, size);
  } else if (s->resp.has_content_length != 0) {
    if (s->content_left == 0) {
      ret = 0;
    } else {
      ret = read_body_bytes(s, buf, s->content_left < size ? s->content_left : size);
      if (ret > 0) s->content_left -= static_cast<uint32_t>(ret);
    }
  } else {
    // Without a length the body ends when the server closes the connection.
    ret = read_body_bytes(s, buf, size);
    // httpc_recv_raw reports a closed connection as -ENOMEM, which here is the normal end of the
    // body.
    if (ret == -ENOMEM) ret = 0;
  }
  if (ret == 0) s->state = HTTP_ST_DONE;
  if (ret < 0) s->state = HTTP_ST_FAILED;
  return ret;
}
