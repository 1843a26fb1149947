// The request layer: one session per request, results mapped to the request
// steps' codes.
#include "orvi_middleware/http/http_inf.h"

#include <cerrno>
#include <cstring>

#include "orvi_base/log/uni_log.h"

namespace {

// The per-method settings that each public wrapper fills in and run turns into one HttpRequest.
// Only ranged file GETs set check_range.
struct InfCall {
  int method;
  uint32_t flags;
  const uint8_t* body;
  uint32_t len;
  HttpHeaderCb header_cb;
  void* header_arg;
  uint32_t range_start;
  uint32_t range_end;
  bool check_range;
};

// Has the HttpReadFn shape, so the callback can read body bytes from the session it is given.
int read_fn(HttpSession* session, uint8_t* buf, uint32_t size) { return http_read_content(session, buf, size); }

// Null url or cb gives -ENOENT before anything is opened. After that, the first failing step gives
// its own code (-706, -707, -708, -711), and a refused range gives -719. Otherwise the callback's
// result is returned. Once a session is open, it is closed on every path.
int run(const char* url, const InfCall& call, HttpInfRespCb cb, void* extra, void* arg) {
  if (url == nullptr || cb == nullptr) return -ENOENT;
  HttpSession* session = nullptr;
  int ret = http_open_session(&session, url, 0, nullptr);
  if (ret != 0) {
    // The query may hold a signature or a storage token: it is not logged.
    PR_ERR("Open session failed: %.*s (%d)", static_cast<int>(strcspn(url, "?")), url, ret);
    return HTTP_INF_OPEN_FAILED;
  }
  HttpRequest req{};
  req.method = call.method;
  // A null resource makes the request use the path from the session's parsed URL.
  req.resource = nullptr;
  req.version = HTTP_VER_1_1;
  req.body = call.body;
  req.body_len = call.len;
  req.header_cb = call.header_cb;
  req.header_arg = call.header_arg;
  req.range_start = call.range_start;
  req.range_end = call.range_end;
  // The header record belongs to the session and is gone after http_close_session, so the callback
  // must finish with it, and with the body, before it returns.
  HttpResponseHeader* hdr = nullptr;
  ret = http_prepare_req(session, &req, call.flags);
  if (ret != 0) {
    PR_ERR("Prepare request failed: %d", ret);
    ret = HTTP_INF_PREPARE_FAILED;
  } else if ((ret = http_send_request(session, &req)) != 0) {
    PR_ERR("Send request failed: %d", ret);
    ret = HTTP_INF_SEND_FAILED;
  } else if ((ret = http_get_response_hdr(session, &hdr)) != 0) {
    PR_ERR("Get resp header failed: %d", ret);
    ret = HTTP_INF_HEADER_FAILED;
  } else if (call.check_range &&
             (hdr->has_content_length == 0 || (hdr->status != 200 && hdr->status != 206) ||
              (hdr->accept_ranges != nullptr && strcmp(hdr->accept_ranges, "bytes") != 0))) {
    PR_ERR("Server Maybe Not support download in range. %u %d %s", hdr->content_length, hdr->status,
           hdr->accept_ranges != nullptr ? hdr->accept_ranges : "null");
    ret = HTTP_INF_RANGE_REFUSED;
  } else {
    // The aggregate order must follow HttpInfResp's fields: chunked, content_len, session, read,
    // arg, status.
    HttpInfResp resp{hdr->chunked, hdr->content_length, session, read_fn, arg, hdr->status};
    ret = cb(&resp, extra, session, read_fn);
  }
  // The session is also closed when the callback fails, so pointers taken from resp or hdr must
  // not outlive the callback.
  http_close_session(session);
  return ret;
}

// Null until http_log_seq_init succeeds.
LogSeq* g_http_seq = nullptr;

// Given to create_log_seq as the sequence's error handler; it only logs.
void http_seq_error(LogSeq* seq, uint32_t err_time, uint32_t repeat) {
  PR_DEBUG("log seq %s error at %u, %u times", seq->name, err_time, repeat);
}

}  // namespace

int http_inf_client_get(const char* url, HttpInfRespCb cb, void* arg) {
  InfCall call{HTTP_GET, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE, nullptr, 0, nullptr, nullptr, 0, 0, false};
  return run(url, call, cb, nullptr, arg);
}

int http_inf_client_get_file(const char* url, HttpInfRespCb cb, void* arg, uint32_t range_start,
                             uint32_t range_end) {
  InfCall call{HTTP_GET, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE, nullptr, 0, nullptr, nullptr, 0, 0, false};
  // range_end 0 always means the whole file, even with a range_start such as 100. A range such as
  // 0..1023 adds the Range header and the response checks.
  if (range_end == 0) {
    PR_DEBUG("Get File In Full Mode");
  } else {
    PR_DEBUG("Get File In Range Mode [%d %d]", range_start, range_end);
    call.flags |= HTTP_FLAG_RANGE;
    call.range_start = range_start;
    call.range_end = range_end;
    call.check_range = true;
  }
  return run(url, call, cb, nullptr, arg);
}

int http_inf_client_post(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len, HttpHeaderCb header_cb,
                         void* header_arg, void* extra, void* arg) {
  InfCall call{HTTP_POST, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_FORM, body, len, header_cb,
               header_arg, 0, 0, false};
  return run(url, call, cb, extra, arg);
}

int http_inf_client_post_data(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len,
                              HttpHeaderCb header_cb, void* header_arg, void* extra, void* arg) {
  // Flags 0 send no User-Agent, Connection or Content-Type line. Every extra header comes only
  // from header_cb.
  InfCall call{HTTP_POST, 0, body, len, header_cb, header_arg, 0, 0, false};
  return run(url, call, cb, extra, arg);
}

int http_inf_client_put_data(const char* url, HttpInfRespCb cb, const uint8_t* body, uint32_t len,
                             HttpHeaderCb header_cb, void* header_arg, void* extra, void* arg) {
  InfCall call{HTTP_PUT, 0, body, len, header_cb, header_arg, 0, 0, false};
  return run(url, call, cb, extra, arg);
}

// Works only inside the response callback, while run still holds the session open.
int http_inf_read_content(HttpInfResp* resp, uint8_t* buf, uint32_t size) {
  if (resp == nullptr) return -ENOENT;
  return http_read_content(resp->session, buf, size);
}

int http_log_seq_init(void) {
  // A second call returns 0 without creating another sequence.
  if (g_http_seq != nullptr) return 0;
  int ret = create_log_seq("http", http_seq_error, &g_http_seq);
  if (ret != 0) PR_ERR("create log seq <http> fail..%d", ret);
  return ret;
}

LogSeq* http_get_log_seq(void) { return g_http_seq; }
