// The HTTP client against a scripted server on 127.0.0.1 that records the
// request and answers with exactly the bytes a case gives, in pieces: URL
// parsing and default ports, the request header block, chunked answers cut
// anywhere, range answers, malformed answers, and the URL builder.
#include "orvi_middleware/http/httpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_middleware/http/http_inf.h"
#include "orvi_middleware/http/httpc_internal.h"
#include "WaitUntil.h"
#include "sdk_test_env.h"
#include "sdk_test_http.h"
#include "sdk_test_servers.h"

namespace {

using sdktest::ScriptedServer;

// Splits text into pieces of size bytes with a shorter last one: 10 bytes at size 4 give 4, 4 and
// 2, and an empty text gives no pieces. The scripted server answers in these pieces, so a case can
// choose where the answer is cut.
std::vector<std::string> Pieces(const std::string& text, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// Bodies are read 1000 bytes at a time unless a case says otherwise.
struct Got : sdktest::HttpGot {
  Got() : HttpGot(1000) {}
};

constexpr HttpInfRespCb Collect = sdktest::CollectHttp;

// Always numeric loopback over plain HTTP, so these cases need no name lookup and no TLS.
std::string Url(uint16_t port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// The block is sized per URL by http_parsed_url_size and must hold more than the struct itself; a
// block only 4 bytes larger than the struct is refused with a log line.
TEST(HttpcTest, ParsesUrls) {
  sdktest::EnsureBase();
  struct Case {
    const char* url;
    int ret;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* resource;
  } cases[] = {
      {"http://a.example/x?y=1", 0, "http", "a.example", 80, "/x?y=1"},
      {"https://a.example/", 0, "https", "a.example", 443, "/"},
      {"https://a.example:8443/p", 0, "https", "a.example", 8443, "/p"},
      {"https://a.example:80/p", 0, "https", "a.example", 443, "/p"},
      {"http://10.0.0.1:8080/", 0, "http", "10.0.0.1", 8080, "/"},
      {"a.example/x", -ENOENT, "", "", 0, ""},
      {"http://a.example", -ENOENT, "", "", 0, ""},
      {"http://a.example:99999/", -ENOENT, "", "", 0, ""},
      {"http://a.example:/", -ENOENT, "", "", 0, ""},
      {"http://a.example:8x/", -ENOENT, "", "", 0, ""},
      {"http:///x", -ENOENT, "", "", 0, ""},
      {"verylongscheme://a/", -ENOENT, "", "", 0, ""},
  };
  // Ports default to 80 and 443, an explicit port 80 on https becomes 443, and 8443 is kept. A
  // missing scheme or path, a port over 65535, an empty port or one with a letter, an empty host
  // and an over-long scheme all give -ENOENT.
  for (const auto& c : cases) {
    std::vector<uint8_t> block(http_parsed_url_size(c.url));
    auto* parsed = reinterpret_cast<HttpParsedUrl*>(block.data());
    ASSERT_EQ(c.ret, http_parse_URL(c.url, parsed, block.size())) << c.url;
    // A failing case leaves nothing to compare.
    if (c.ret != 0) continue;
    EXPECT_STREQ(c.scheme, parsed->scheme) << c.url;
    EXPECT_STREQ(c.host, parsed->host) << c.url;
    EXPECT_EQ(c.port, parsed->port) << c.url;
    EXPECT_STREQ(c.resource, parsed->resource) << c.url;
  }
  std::vector<uint8_t> small(sizeof(HttpParsedUrl) + 4);
  EXPECT_EQ(-ENOENT, http_parse_URL("http://a.example/x", reinterpret_cast<HttpParsedUrl*>(small.data()), small.size()));
  EXPECT_TRUE(sdktest::LogHas("Temporary buffer size is less than required"));
  EXPECT_EQ(-ENOENT, http_parse_URL(nullptr, reinterpret_cast<HttpParsedUrl*>(small.data()), small.size()));
}

TEST(HttpcTest, ConnectsToTheDefaultPorts) {
  sdktest::EnsureBase();
  struct Case {
    const char* url;
    uint16_t port;
    bool opens;   // plain TCP; the TLS cases fail at the handshake, after the connect
  } cases[] = {
      {"http://127.0.0.1/x", 80, true},
      {"https://127.0.0.1/x", 443, false},
      {"https://127.0.0.1:80/x", 443, false},
      {"https://127.0.0.1:8443/x", 8443, false},
  };
  for (const auto& c : cases) {
    // The server has no scripted answer, because only the accept matters here.
    ScriptedServer server({}, false, c.port);
    ASSERT_TRUE(server.ok()) << c.port;
    HttpSession* session = nullptr;
    int ret = http_open_session(&session, c.url, 0, nullptr);
    if (c.opens) {
      ASSERT_EQ(0, ret) << c.url;
      EXPECT_EQ(c.port, http_session_port(session));
      http_close_session(session);
    } else {
      EXPECT_NE(0, ret) << c.url;
    }
    EXPECT_TRUE(server.Accepted()) << c.url;
  }
  HttpSession* session = nullptr;
  // On a free port nothing listens, so the connect fails with -1. A null session pointer also
  // gives -1, and a URL without a scheme gives -ENOENT.
  EXPECT_EQ(-1, http_open_session(&session, Url(sdktest::FreePort(), "/").c_str(), 0, nullptr));
  EXPECT_EQ(-1, http_open_session(nullptr, "http://127.0.0.1/", 0, nullptr));
  EXPECT_EQ(-ENOENT, http_open_session(&session, "127.0.0.1/", 0, nullptr));
  Got got;
  // The one-call client reports a failed open as HTTP_INF_OPEN_FAILED but passes a null URL
  // through as -ENOENT.
  EXPECT_EQ(HTTP_INF_OPEN_FAILED, http_inf_client_get(Url(sdktest::FreePort(), "/").c_str(), Collect, &got));
  EXPECT_EQ(-ENOENT, http_inf_client_get(nullptr, Collect, &got));
}

// Header callback for the post: arg is the header value, and the result of http_add_header is
// returned. The header it adds lands after Content-Length, just before the blank line.
int AddSignature(HttpSession* session, void* arg) {
  return http_add_header(session, "X-Signature", static_cast<const char*>(arg));
}

// The request is compared byte for byte. The query stays in the request line, Host carries no
// port, a post defaults to a form Content-Type, and Content-Length 9 is the size of "a=1&b=two".
TEST(HttpcTest, PostCarriesItsHeadersInOrder) {
  sdktest::EnsureBase();
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  const std::string body = "a=1&b=two";
  Got got;
  ASSERT_EQ(0, http_inf_client_post(Url(server.port(), "/api.json?token=secret-token").c_str(), Collect,
                                    reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                                    AddSignature, const_cast<char*>("sig-value"), nullptr, &got));
  EXPECT_EQ(200, got.status);
  EXPECT_EQ("{}", got.body);
  EXPECT_EQ(
      "POST /api.json?token=secret-token HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "User-Agent: ORVI_IOT_SDK\r\n"
      "Connection: keep-alive\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
      "Content-Length: 9\r\n"
      "X-Signature: sig-value\r\n"
      "\r\n"
      "a=1&b=two",
      server.Request());
  // The log shows the request without its secrets.
  EXPECT_TRUE(sdktest::LogHas("send header:POST /api.json?*** HTTP/1.1"));
  EXPECT_TRUE(sdktest::LogHas("X-Signature: ***"));
  // Neither raw value may appear anywhere in the log, not only on the masked lines.
  EXPECT_FALSE(sdktest::LogHas("secret-token"));
  EXPECT_FALSE(sdktest::LogHas("sig-value"));
}

// Checks which calls a session allows and in which order. Sending before prepare fails, and
// KEEP_ALIVE with CLOSE, method 9, version 3 and a value with CR LF are all refused. A header
// added before prepare follows the built-in ones, prepare works only once, a chunked write needs a
// chunked request, and no header can be added after sending.
TEST(HttpcTest, RequestBuildingRules) {
  sdktest::EnsureBase();
  // HTTP/1.0 without Content-Length: the body ends where the server closes, and keep_alive is 0.
  ScriptedServer server({"HTTP/1.0 200 OK\r\n\r\nclose-delimited body"});
  HttpSession* s = nullptr;
  ASSERT_EQ(0, http_open_session(&s, Url(server.port(), "/base").c_str(), 0, nullptr));
  HttpRequest req{};
  req.method = HTTP_GET;
  req.version = HTTP_VER_1_0;
  // An absolute URL as resource: only its path and query go into the request line, and Host stays
  // the session's 127.0.0.1.
  req.resource = "http://elsewhere.example:81/other/path?q=1";
  // With HTTP_FLAG_RANGE these become "Range: bytes=10-20".
  req.range_start = 10;
  req.range_end = 20;
  HttpResponseHeader* hdr = nullptr;
  EXPECT_EQ(-1, http_send_request(s, &req));   // nothing prepared
  EXPECT_EQ(-ENOENT, http_prepare_req(s, &req, HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_CLOSE));
  req.method = 9;
  EXPECT_EQ(-1, http_prepare_req(s, &req, 0));
  req.method = HTTP_GET;
  req.version = 3;
  EXPECT_EQ(-1, http_prepare_req(s, &req, 0));
  req.version = HTTP_VER_1_0;
  EXPECT_EQ(-EINVAL, http_add_header(s, "X-Bad", "a\r\nInjected: 1"));
  EXPECT_EQ(0, http_add_header(s, "X-Early", "1"));
  ASSERT_EQ(0, http_prepare_req(s, &req, HTTP_FLAG_CLOSE | HTTP_FLAG_JSON | HTTP_FLAG_RANGE | HTTP_FLAG_USER_AGENT));
  EXPECT_EQ(-1, http_prepare_req(s, &req, 0));   // once per session
  EXPECT_EQ(-1, httpc_write_chunked(s, reinterpret_cast<const uint8_t*>("x"), 1));
  ASSERT_EQ(0, http_send_request(s, &req));
  EXPECT_EQ(-1, http_add_header(s, "X-Late", "1"));
  ASSERT_EQ(0, http_get_response_hdr(s, &hdr));
  EXPECT_EQ(200, hdr->status);
  EXPECT_EQ(0, hdr->keep_alive);
  std::string body;
  uint8_t buf[7];
  int n;
  while ((n = http_read_content(s, buf, sizeof(buf))) > 0) body.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(0, n);
  EXPECT_EQ("close-delimited body", body);
  EXPECT_EQ(0, http_read_content(s, buf, sizeof(buf)));
  http_close_session(s);
  EXPECT_EQ(
      "GET /other/path?q=1 HTTP/1.0\r\n"
      "Host: 127.0.0.1\r\n"
      "User-Agent: ORVI_IOT_SDK\r\n"
      "Connection: close\r\n"
      "Content-Type: application/json\r\n"
      "Range: bytes=10-20\r\n"
      "X-Early: 1\r\n"
      "\r\n",
      server.Request());
}

// The first chunk size carries an extension, the second is hex 12b (299 bytes), and the last chunk
// has a trailer, giving 5 + 299 = 304 payload bytes. The answer is cut into 1, 2, 7 and 4096-byte
// pieces, each cut is read with 1, 3 and 4096-byte reads, and every combination must give exactly
// the payload.
TEST(HttpcTest, ChunkedAnswerCutAnywhereIsReadWhole) {
  sdktest::EnsureBase();
  std::string payload;
  for (int i = 0; i < 304; ++i) payload += static_cast<char>('A' + i % 26);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nServer: scripted\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=5, max=100\r\n\r\n"
      "5;name=value\r\n" + payload.substr(0, 5) + "\r\n"
      "12b\r\n" + payload.substr(5, 299) + "\r\n"
      "0\r\nX-Trailer: yes\r\n\r\n";
  for (size_t piece : {1u, 2u, 7u, 4096u}) {
    for (uint32_t read_size : {1u, 3u, 4096u}) {
      ScriptedServer server(Pieces(answer, piece), piece < 4096 && read_size == 3);
      Got got;
      got.read_size = read_size;
      ASSERT_EQ(0, http_inf_client_get(Url(server.port(), "/chunked").c_str(), Collect, &got)) << piece;
      EXPECT_EQ(1, got.chunked);
      EXPECT_EQ(payload, got.body) << piece << "/" << read_size;
    }
  }
}

// Every case asks for bytes 2..5 and its request must carry that Range. A 206 is taken with
// Content-Range or with Accept-Ranges alone. A 200 with Accept-Ranges: none, a chunked 206 and a
// 416 all give HTTP_INF_RANGE_REFUSED.
TEST(HttpcTest, RangeAnswersTheClientRefuses) {
  sdktest::EnsureBase();
  struct Case {
    std::string answer;
    int expected;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: bytes 2-5/10\r\n\r\n2345", 0},
      {"HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: 4\r\n\r\n2345", 0},
      {"HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 10\r\n\r\n0123456789", HTTP_INF_RANGE_REFUSED},
      {"HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n2345\r\n0\r\n\r\n",
       HTTP_INF_RANGE_REFUSED},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", HTTP_INF_RANGE_REFUSED},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.answer});
    Got got;
    EXPECT_EQ(c.expected, http_inf_client_get_file(Url(server.port(), "/f").c_str(), Collect, &got, 2, 5)) << c.answer;
    EXPECT_NE(std::string::npos, server.Request().find("Range: bytes=2-5\r\n"));
    if (c.expected == 0) {
      EXPECT_EQ("2345", got.body);
    }
  }
  // This line comes from the 200 case: its length 10, status 200 and Accept-Ranges value none.
  EXPECT_TRUE(sdktest::LogHas("Server Maybe Not support download in range. 10 200 none"));
  // Range end 0 asks for the whole file.
  ScriptedServer whole({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
  Got got;
  EXPECT_EQ(0, http_inf_client_get_file(Url(whole.port(), "/f").c_str(), Collect, &got, 0, 0));
  EXPECT_EQ(std::string::npos, whole.Request().find("Range:"));
  EXPECT_EQ("abc", got.body);
}

// Header faults end the request with HTTP_INF_HEADER_FAILED; body faults end it with the code the
// last read gave, which read_result records too. The zero-byte answer is built with an explicit
// length of 27 so the NUL stays inside it. A 204 ignores its Content-Length 5 and reads as empty
// with 0.
TEST(HttpcTest, MalformedAnswersFailCleanly) {
  sdktest::EnsureBase();
  struct Case {
    const char* what;
    std::string answer;
    int expected;       // result of the request
    int read_result;    // last read when the header passed
  } cases[] = {
      {"not http", "garbage\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"no colon", "HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"zero byte", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), HTTP_INF_HEADER_FAILED, 0},
      {"header too big", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n", HTTP_INF_HEADER_FAILED, 0},
      {"closed in header", "HTTP/1.1 200 OK\r\nContent-", HTTP_INF_HEADER_FAILED, 0},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -ENOMEM, -ENOMEM},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", -EBADMSG, -EBADMSG},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\n", -EBADMSG, -EBADMSG},
      {"no chunk boundary", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", -EBADMSG,
       -EBADMSG},
      {"chunked ends early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", -ENOMEM, -ENOMEM},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.answer});
    Got got;
    EXPECT_EQ(c.expected, http_inf_client_get(Url(server.port(), "/").c_str(), Collect, &got)) << c.what;
    // Only answers whose header passed have a read result worth checking.
    if (c.expected != HTTP_INF_HEADER_FAILED) {
      EXPECT_EQ(c.read_result, got.read_result) << c.what;
    }
  }
}

// Header names match in any case, and a value may follow the colon without a space. Last-Modified
// becomes seconds since the Unix epoch, and Keep-Alive gives timeout 15 and max 99.
TEST(HttpcTest, HeaderValuesAndKeepAlive) {
  sdktest::EnsureBase();
  ScriptedServer server({"HTTP/1.1 200 OK\r\nserver: test\r\nContent-Type:text/plain\r\nLast-Modified: Sun, 06 Nov 1994 "
                         "08:49:37 GMT\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=15, max=99\r\nX-Other: v\r\n"
                         "Content-Length: 0\r\n\r\n"});
  HttpSession* s = nullptr;
  ASSERT_EQ(0, http_open_session(&s, Url(server.port(), "/").c_str(), 0, nullptr));
  HttpRequest req{};
  req.method = HTTP_GET;
  req.version = HTTP_VER_1_1;
  HttpResponseHeader* h = nullptr;
  ASSERT_EQ(0, http_prepare_req(s, &req, 0));
  ASSERT_EQ(0, http_send_request(s, &req));
  ASSERT_EQ(0, http_get_response_hdr(s, &h));
  EXPECT_STREQ("test", h->server);
  EXPECT_STREQ("text/plain", h->content_type);
  EXPECT_EQ(784111777u, h->last_modified);
  EXPECT_EQ(1, h->keep_alive);
  EXPECT_EQ(15u, h->keep_alive_timeout);
  EXPECT_EQ(99u, h->keep_alive_max);
  EXPECT_STREQ("v", http_get_response_hdr_value(s, "x-other"));
  EXPECT_EQ(nullptr, http_get_response_hdr_value(s, "X-Missing"));
  const HttpHeaderPair* pairs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(0, http_get_response_hdr_all(s, &pairs, &count));
  // All 7 header lines are kept, the first under its name as sent, in lowercase.
  EXPECT_EQ(7u, count);
  EXPECT_STREQ("server", pairs[0].name);
  uint8_t buf[4];
  // With Content-Length 0 the first read returns 0.
  EXPECT_EQ(0, http_read_content(s, buf, sizeof(buf)));
  http_close_session(s);
}

// A size of 0 gives a 1024-byte URL. The first parameter follows '?' and each later one follows
// '&'.
TEST(HttpcTest, UrlBuilderAndLogSequence) {
  sdktest::EnsureBase();
  HttpUrl* url = create_http_url_h(0, 3);
  ASSERT_NE(nullptr, url);
  EXPECT_EQ(1024u, url->size);
  ASSERT_EQ(0, http_url_set_head(url, "https://api.example/d.json"));
  ASSERT_EQ(0, http_url_add_param(url, "a", "api.device.active"));
  ASSERT_EQ(0, http_url_add_param(url, "t", "1700000000"));
  ASSERT_EQ(0, http_url_add_param(url, "sign", "abc"));
  EXPECT_STREQ("https://api.example/d.json?a=api.device.active&t=1700000000&sign=abc", url->url);
  del_http_url_h(url);

  url = create_http_url_h(24, 1);
  ASSERT_EQ(0, http_url_set_head(url, "http://h/x"));
  EXPECT_EQ(0, http_url_add_param(url, "k", "v"));
  EXPECT_EQ(-ENOBUFS, http_url_add_param(url, "long", "does-not-fit"));
  EXPECT_STREQ("http://h/x?k=v", url->url);
  EXPECT_EQ(-ENOBUFS, http_url_set_head(url, "http://a.much.longer.example/"));
  EXPECT_EQ(-ENOENT, http_url_add_param(url, nullptr, "v"));
  del_http_url_h(url);

  // No log sequence exists until http_log_seq_init, so this first check needs that nothing in this
  // process called it before. A second init returns 0 and keeps the same object.
  EXPECT_EQ(nullptr, http_get_log_seq());
  ASSERT_EQ(0, http_log_seq_init());
  ASSERT_NE(nullptr, http_get_log_seq());
  EXPECT_STREQ("http", http_get_log_seq()->name);
  LogSeq* first = http_get_log_seq();
  EXPECT_EQ(0, http_log_seq_init());
  EXPECT_EQ(first, http_get_log_seq());
}

}  // namespace

namespace {

// A socket that polls readable and yet has nothing to read: a connected UDP
// socket with IP_RECVERR keeps the port-unreachable report in its error
// queue once the error itself was read.
int ReadableButEmptySocket() {
  // Port 0 lets bind choose a free loopback port, which getsockname writes back into sa for the
  // connect below.
  int gone = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof(sa);
  if (bind(gone, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(gone, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0) {
    close(gone);
    return -1;
  }
  close(gone);  // nothing listens on that port now
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  char byte = 'x';
  pollfd p{sock, POLLIN, 0};
  // Every step must go as expected, or the caller gets -1. The byte sent draws the refusal, poll
  // waits up to ScaledTestMs(3000) for it, the non-blocking recv must fail with ECONNREFUSED, and
  // a zero-timeout poll must still report the socket readable afterwards.
  if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || send(sock, &byte, 1, 0) != 1 ||
      poll(&p, 1, ScaledTestMs(3000)) != 1 || recv(sock, &byte, 1, MSG_DONTWAIT) != -1 || errno != ECONNREFUSED ||
      poll(&p, 1, 0) != 1) {
    close(sock);
    return -1;
  }
  return sock;
}

}  // namespace

// A plain receive that finds nothing although the socket polled readable
// tries once more only for a caller that waits for the bytes; another gets
// -EAGAIN at once, with a line that says why.
TEST(HttpcTest, AnEmptyReadIsRetriedOnlyForACallerThatWaits) {
  // httpc_recv_raw gets a session that is all zero except its socket, and must return -EAGAIN in
  // both cases.
  sdktest::EnsureBase();
  int sock = ReadableButEmptySocket();
  ASSERT_GE(sock, 0);
  HttpSession session;
  memset(&session, 0, sizeof(session));
  session.sockfd = sock;
  struct Case {
    int wait_for_to;
    bool told;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    // The log is cleared per case, so the hint logged in the first case cannot count for the
    // second.
    sdktest::ClearLog();
    uint8_t buf[16];
    EXPECT_EQ(-EAGAIN, httpc_recv_raw(&session, buf, sizeof(buf), c.wait_for_to)) << c.wait_for_to;
    EXPECT_EQ(c.told, sdktest::LogHas("The recv data may larger than recv buff,you may need to set wait_for_to to true"))
        << c.wait_for_to;
  }
  close(sock);
}
