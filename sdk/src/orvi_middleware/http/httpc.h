// HTTP/1.x client of the cloud SDK: one request per session over TCP or TLS,
// a prepared request line and header block, a body sent whole or chunked, a
// parsed response header and a content reader for Content-Length, chunked
// and close-delimited bodies. Results: 0 or a byte count; negative on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#define HTTP_HOST_MAX 4096
#define HTTP_HDR_BUF_SIZE 4096
#define HTTP_PREFETCH_SIZE 4096
#define HTTP_RESP_PAIRS_MAX 32
#define HTTP_RECV_TIMEOUT_MS 10000
#define HTTP_TLS_TIMEOUT_S 10

// A URL split into its parts; the texts live in the same block, behind the record.
struct HttpParsedUrl {
  char scheme[8];
  char* host;
  uint16_t port;
  char* resource;   // path and query, from the first '/'
};

enum HttpMethod { HTTP_GET = 1, HTTP_HEAD = 2, HTTP_POST = 3, HTTP_PUT = 4 };
enum HttpVersion { HTTP_VER_1_0 = 0, HTTP_VER_1_1 = 1 };

// Request flags.
#define HTTP_FLAG_USER_AGENT 1u    // "User-Agent: ORVI_IOT_SDK"
#define HTTP_FLAG_KEEP_ALIVE 2u    // "Connection: keep-alive"
#define HTTP_FLAG_CLOSE 4u         // "Connection: close" (not with keep-alive)
#define HTTP_FLAG_CHUNKED 8u       // body written with httpc_write_chunked
#define HTTP_FLAG_JSON 16u         // "Content-Type: application/json"
#define HTTP_FLAG_FORM 32u         // form content type (without JSON)
#define HTTP_FLAG_RANGE 64u        // "Range: bytes=start-end"

// Open flags: TLS even for an "http" URL.
#define HTTP_OPEN_TLS 1u

struct HttpSession;

// Adds the caller's headers with http_add_header while the request is sent.
typedef int (*HttpHeaderCb)(HttpSession* session, void* arg);

struct HttpRequest {
  int method;
  const char* resource;   // a path, a full URL (the path is taken from it) or null for the session's
  int version;
  const uint8_t* body;
  uint32_t body_len;
  HttpHeaderCb header_cb;
  void* header_arg;
  uint32_t range_start;
  uint32_t range_end;
};

struct HttpHeaderPair {
  const char* name;
  const char* value;
};

struct HttpResponseHeader {
  int status;
  const char* server;
  const char* accept_ranges;
  const char* content_type;
  const char* content_encoding;
  uint32_t last_modified;   // posix seconds, 0 without the header
  int keep_alive;
  uint32_t keep_alive_timeout;
  uint32_t keep_alive_max;
  int chunked;
  int has_content_length;
  uint32_t content_length;
  HttpHeaderPair pairs[HTTP_RESP_PAIRS_MAX];   // every header line, in order
  uint32_t pair_cnt;
};

// 0; -ENOENT for null arguments, a URL without "://", host or resource, a bad
// port, or a record too small (size counts the record and its texts).
int http_parse_URL(const char* url, HttpParsedUrl* parsed, size_t size);
// Bytes http_parse_URL needs for the URL.
size_t http_parsed_url_size(const char* url);

// Parses the URL, connects (TLS for "https" or HTTP_OPEN_TLS, with host-name
// checking) and hands back the session. 0; -1 null arguments or connect
// failure; -ENOENT bad URL or out of memory; a TLS error.
int http_open_session(HttpSession** out, const char* url, uint32_t flags, void* tls_cfg);
// Ends the TLS session, closes the socket and frees the session.
int http_close_session(HttpSession* session);
// Appends "name: value" to the request's header block, before it is sent.
// Names and values with CR or LF are refused.
int http_add_header(HttpSession* session, const char* name, const char* value);
int http_prepare_req(HttpSession* session, const HttpRequest* request, uint32_t flags);
// Sends the header block, the caller's headers and the blank line, then a
// body that is not chunked.
int http_send_request(HttpSession* session, const HttpRequest* request);
// One chunk of a chunked request body; length 0 sends the last chunk.
int httpc_write_chunked(HttpSession* session, const uint8_t* data, uint32_t len);
// Reads and parses the response header. The record belongs to the session.
int http_get_response_hdr(HttpSession* session, HttpResponseHeader** out);
// The value of a response header (name without regard to case), or null.
const char* http_get_response_hdr_value(HttpSession* session, const char* name);
int http_get_response_hdr_all(HttpSession* session, const HttpHeaderPair** pairs, uint32_t* count);
// Body bytes into buf: the count, 0 at the end of the body, or negative.
int http_read_content(HttpSession* session, uint8_t* buf, uint32_t size);
// The connected port (for logs and tests).
uint16_t http_session_port(const HttpSession* session);
