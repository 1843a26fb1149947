// The request layer of the HTTP client: each call runs one whole request
// (open, prepare, send, response header), hands the response to the caller's
// callback and closes the session. Also the URL builder and the HTTP
// module's online-log sequence.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_middleware/http/httpc.h"

#define HTTP_INF_OPEN_FAILED (-706)
#define HTTP_INF_PREPARE_FAILED (-707)
#define HTTP_INF_SEND_FAILED (-708)
#define HTTP_INF_HEADER_FAILED (-711)
#define HTTP_INF_RANGE_REFUSED (-719)

typedef int (*HttpReadFn)(HttpSession* session, uint8_t* buf, uint32_t size);

// What the response callback gets.
struct HttpInfResp {
  int chunked;
  uint32_t content_len;
  HttpSession* session;
  HttpReadFn read;
  void* arg;
  int status;
};

// Its result becomes the request's result.
typedef int (*HttpInfRespCb)(HttpInfResp* resp, void* extra, HttpSession* session, HttpReadFn read);

// GET with User-Agent and keep-alive.
int http_inf_client_get(const char* url, HttpInfRespCb cb, void* arg);
// GET of a whole file (range_end 0) or of bytes range_start..range_end; a
// range answer without a length, with a status other than 200 or 206, or
// with Accept-Ranges other than "bytes" gives -719.
int http_inf_client_get_file(const char* url, HttpInfRespCb cb, void* arg, uint32_t range_start,
                             uint32_t range_end);
// POST of a form body with User-Agent and keep-alive (the cloud API calls).
int http_inf_client_post(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len, HttpHeaderCb header_cb,
                         void* header_arg, void* extra, void* arg);
// POST / PUT of a body with the caller's headers only (uploads).
int http_inf_client_post_data(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len,
                              HttpHeaderCb header_cb, void* header_arg, void* extra, void* arg);
int http_inf_client_put_data(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len,
                             HttpHeaderCb header_cb, void* header_arg, void* extra, void* arg);
int http_inf_read_content(HttpInfResp* resp, uint8_t* buf, uint32_t size);

// URL builder: a base URL and "name=value" parameters joined with '?' and '&'.
struct HttpUrl {
  uint32_t size;
  uint32_t pos;
  uint32_t param_cnt;   // parameters the caller means to add
  uint32_t param_num;   // parameters added
  char* url;
};

// A builder with a buffer of size bytes (1024 for 0); param_cnt is the number
// of parameters the caller means to add. Null when out of memory.
HttpUrl* create_http_url_h(uint32_t size, uint32_t param_cnt);
void del_http_url_h(HttpUrl* url);
// 0; -ENOENT for null; -ENOBUFS when the text does not fit (nothing changes).
int http_url_set_head(HttpUrl* url, const char* head);
int http_url_add_param(HttpUrl* url, const char* name, const char* value);

// Creates the sequence "http" once: 0 or create_log_seq's error.
int http_log_seq_init(void);
LogSeq* http_get_log_seq(void);
