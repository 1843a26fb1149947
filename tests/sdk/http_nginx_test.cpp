// The HTTP client against nginx on 127.0.0.1, over HTTP and HTTPS: nginx runs
// as root with a configuration of the test's own in a temporary folder (pid
// and logs there too, "daemon off"), serving files of edge sizes, a chunked
// (server-side include) page, ranges, PUT through its WebDAV module and
// error statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_middleware/http/http_inf.h"
#include "orvi_middleware/http/httpc.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "sdk_test_env.h"
#include "sdk_test_http.h"
#include "sdk_test_servers.h"

namespace {

using sdktest::ChildProcess;
using sdktest::TempDir;

// Builds deterministic bytes from a 32-bit state seeded with seed and stepped once per byte, each
// byte being the state's top 8 bits. Any case can rebuild Pattern(size, seed) to compare with what
// the client received. A size of 0 gives an empty string.
std::string Pattern(size_t size, int seed) {
  std::string out(size, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (size_t i = 0; i < size; ++i) {
    x = x * 16777619u + 0x9E3779B9u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// The served files are the empty file, one byte under, at and over 4096 bytes, and 1 MiB; each is
// written as www/f<size> holding Pattern(size, size), so /f4097 holds Pattern(4097, 4097).
const size_t kSizes[] = {0, 4095, 4096, 4097, 1 << 20};

class NginxTest : public ::testing::Test {
 protected:
  // Runs before every case in a new temporary folder. The CA must be loaded through
  // orvi_tls_load_ca_setting before any HTTPS request, the files and nginx.conf must exist before
  // nginx starts, and both ports must accept before the case runs; a failed ASSERT here skips the
  // case body.
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_FALSE(dir_.path.empty());
    sdktest::TestPki pki(dir_.path);
    ASSERT_TRUE(pki.MakeCa("ca", "Test Cloud Root"));
    ASSERT_TRUE(pki.MakeCert("ca", "srv", "localhost", "DNS:localhost,IP:127.0.0.1", false));
    sdktest::WriteText(dir_.path + ORVI_TLS_CA_FILE, pki.Read("ca.pem"));
    ASSERT_EQ(0, orvi_tls_load_ca_setting(dir_.path.c_str()));

    std::string www = dir_.path + "www/";
    // dav/ is the PUT target, noranges/ holds the file served without ranges, and tmp/ takes the
    // temp paths named in nginx.conf, so nginx's body files stay in the case's folder.
    std::filesystem::create_directories(www + "dav");
    std::filesystem::create_directories(www + "noranges");
    std::filesystem::create_directories(dir_.path + "tmp");
    for (size_t size : kSizes) sdktest::WriteText(www + "f" + std::to_string(size), Pattern(size, static_cast<int>(size)));
    sdktest::WriteText(www + "noranges/f", Pattern(1000, 7));
    part_ = Pattern(100000, 3);
    // Maps each byte to a lowercase letter, so byte 0 or 26 becomes 'a' and 27 becomes 'b'. That
    // keeps part.txt plain text, which the include below copies into the page.
    for (char& c : part_) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    sdktest::WriteText(www + "part.txt", part_);
    // The include makes nginx assemble the page while sending it, so the answer has no length up
    // front and comes chunked, as ChunkedAnswers checks.
    sdktest::WriteText(www + "page.shtml", "<p>start</p><!--# include file=\"/part.txt\" --><p>end</p>");

    http_port_ = sdktest::FreePort();
    https_port_ = sdktest::FreePort();
    const std::string& d = dir_.path;
    // One server listens on both ports, the second with TLS, so every path is reached both ways;
    // daemon off keeps nginx as the started process. /dav/ takes PUT bodies up to 8 MB and creates
    // missing folders, .shtml pages run includes for any type, /error500 answers 500, and
    // /noranges/ serves no ranges while sending Accept-Ranges: none.
    sdktest::WriteText(
        d + "nginx.conf",
        "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "nginx.pid;\nerror_log " + d + "error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log " + d + "access.log;\n"
        "  client_body_temp_path " + d + "tmp/body;\n  proxy_temp_path " + d + "tmp/proxy;\n"
        "  fastcgi_temp_path " + d + "tmp/fastcgi;\n  uwsgi_temp_path " + d + "tmp/uwsgi;\n"
        "  scgi_temp_path " + d + "tmp/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(http_port_) + ";\n"
        "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;\n"
        "    server_name localhost;\n"
        "    ssl_certificate " + d + "srv.pem;\n    ssl_certificate_key " + d + "srv.key;\n"
        "    root " + www + ";\n"
        "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 8m; }\n"
        "    location ~ \\.shtml$ { ssi on; ssi_types *; }\n"
        "    location = /error500 { return 500; }\n"
        "    location /noranges/ { max_ranges 0; add_header Accept-Ranges none; }\n"
        "  }\n"
        "}\n");
    // -p and -e point the prefix and the log nginx opens before reading nginx.conf at the temp
    // folder; nginx's own output goes to nginx.out.
    ASSERT_TRUE(nginx_.Start({"/usr/sbin/nginx", "-p", d, "-c", d + "nginx.conf", "-e", d + "error.log"},
                             d + "nginx.out", false, false));
    ASSERT_TRUE(sdktest::WaitAccepting(http_port_, &nginx_)) << ErrorLog();
    ASSERT_TRUE(sdktest::WaitAccepting(https_port_, &nginx_)) << ErrorLog();
  }

  // Returns the whole error.log, or an empty string when it cannot be opened; it only serves as
  // extra text on failed assertions.
  std::string ErrorLog() {
    std::ifstream in(dir_.path + "error.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string Url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(tls ? https_port_ : http_port_) + path;
  }

  TempDir dir_{"sdknginx"};
  ChildProcess nginx_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  std::string part_;
};

// Bodies are read 4096 bytes at a time unless a case says otherwise.
struct Got : sdktest::HttpGot {
  Got() : HttpGot(4096) {}
};

constexpr HttpInfRespCb Collect = sdktest::CollectHttp;

// Every size, over HTTP and HTTPS, the empty file included, must come with a Content-Length rather
// than chunked and match byte for byte.
TEST_F(NginxTest, BodiesOfEdgeSizes) {
  for (bool tls : {false, true}) {
    for (size_t size : kSizes) {
      Got got;
      // Even sizes are read 4096 bytes at a time and odd ones 1000 at a time, so 4095 and 4097 are
      // read in steps that do not line up with the 4096 boundary.
      got.read_size = size % 2 == 0 ? 4096 : 1000;
      ASSERT_EQ(0, http_inf_client_get(Url(tls, "/f" + std::to_string(size)).c_str(), Collect, &got))
          << tls << " " << size;
      EXPECT_EQ(200, got.status);
      EXPECT_EQ(0, got.chunked);
      EXPECT_EQ(size, got.content_len);
      EXPECT_EQ(size, got.body.size()) << tls;
      EXPECT_TRUE(got.body == Pattern(size, static_cast<int>(size))) << tls << " " << size;
    }
  }
}

TEST_F(NginxTest, ChunkedAnswers) {
  const std::string expected = "<p>start</p>" + part_ + "<p>end</p>";
  for (bool tls : {false, true}) {
    // The page must come out the same with 7-byte and 4096-byte reads, so the result cannot depend
    // on where reads end.
    for (uint32_t read_size : {7u, 4096u}) {
      Got got;
      got.read_size = read_size;
      ASSERT_EQ(0, http_inf_client_get(Url(tls, "/page.shtml").c_str(), Collect, &got)) << tls;
      EXPECT_EQ(200, got.status);
      EXPECT_EQ(1, got.chunked);
      EXPECT_TRUE(got.body == expected) << tls << " " << got.body.size();
    }
  }
}

// Range ends are inclusive: 100..199 gives the 100 bytes at offset 100, and 4000..4096 on the
// 4097-byte file gives its last 97 bytes, each with 206.
TEST_F(NginxTest, Ranges) {
  const std::string file = Pattern(1 << 20, 1 << 20);
  for (bool tls : {false, true}) {
    Got got;
    ASSERT_EQ(0, http_inf_client_get_file(Url(tls, "/f1048576").c_str(), Collect, &got, 100, 199)) << tls;
    EXPECT_EQ(206, got.status);
    EXPECT_EQ(100u, got.content_len);
    EXPECT_TRUE(got.body == file.substr(100, 100));

    Got tail;
    ASSERT_EQ(0, http_inf_client_get_file(Url(tls, "/f4097").c_str(), Collect, &tail, 4000, 4096)) << tls;
    EXPECT_EQ(206, tail.status);
    EXPECT_TRUE(tail.body == Pattern(4097, 4097).substr(4000));

    Got whole;
    ASSERT_EQ(0, http_inf_client_get_file(Url(tls, "/f4096").c_str(), Collect, &whole, 0, 0));
    EXPECT_EQ(200, whole.status);
    EXPECT_EQ(4096u, whole.body.size());

    Got refused;
    // Under /noranges/ nginx ignores the Range header, and the client reports that as
    // HTTP_INF_RANGE_REFUSED. A range starting past the end of the 4096-byte file is reported the
    // same way.
    EXPECT_EQ(HTTP_INF_RANGE_REFUSED, http_inf_client_get_file(Url(tls, "/noranges/f").c_str(), Collect, &refused, 0, 9));
    EXPECT_EQ(HTTP_INF_RANGE_REFUSED,
              http_inf_client_get_file(Url(tls, "/f4096").c_str(), Collect, &refused, 5000, 6000));   // 416
  }
}

// Each protocol uploads 70000 bytes with its own seed to its own path, so the read-back cannot
// pass on the other loop's file. 201 is expected because every case starts in a new folder, where
// the file is new.
TEST_F(NginxTest, PutThenReadBack) {
  for (bool tls : {false, true}) {
    const std::string body = Pattern(70000, tls ? 11 : 12);
    std::string path = std::string("/dav/up") + (tls ? "s" : "") + ".bin";
    Got put;
    ASSERT_EQ(0, http_inf_client_put_data(Url(tls, path).c_str(), Collect, reinterpret_cast<const uint8_t*>(body.data()),
                                          static_cast<uint32_t>(body.size()), nullptr, nullptr, nullptr, &put));
    EXPECT_EQ(201, put.status) << ErrorLog();
    Got back;
    ASSERT_EQ(0, http_inf_client_get(Url(tls, path).c_str(), Collect, &back));
    EXPECT_TRUE(back.body == body) << tls;
  }
}

// The request is built by hand: open, prepare with the chunked flag, send the header, then write
// pieces of 1, 4095, 17 and 10000 bytes and the remaining 15887. This puts piece ends on and off
// the 4096 boundary.
TEST_F(NginxTest, ChunkedUploadWithTheLowLevelCalls) {
  for (bool tls : {false, true}) {
    const std::string body = Pattern(30000, 21);
    std::string path = std::string("/dav/chunked") + (tls ? "s" : "") + ".bin";
    HttpSession* s = nullptr;
    ASSERT_EQ(0, http_open_session(&s, Url(tls, path).c_str(), 0, nullptr)) << tls;
    HttpRequest req{};
    req.method = HTTP_PUT;
    req.version = HTTP_VER_1_1;
    ASSERT_EQ(0, http_prepare_req(s, &req, HTTP_FLAG_CHUNKED | HTTP_FLAG_USER_AGENT));
    ASSERT_EQ(0, http_send_request(s, &req));
    size_t at = 0;
    for (size_t piece : {1u, 4095u, 17u, 10000u}) {
      ASSERT_EQ(0, httpc_write_chunked(s, reinterpret_cast<const uint8_t*>(body.data() + at), static_cast<uint32_t>(piece)));
      at += piece;
    }
    ASSERT_EQ(0, httpc_write_chunked(s, reinterpret_cast<const uint8_t*>(body.data() + at),
                                     static_cast<uint32_t>(body.size() - at)));
    // A zero-length write ends the chunked body; nginx answers only once the upload is complete,
    // so the response header can be read only after this.
    ASSERT_EQ(0, httpc_write_chunked(s, nullptr, 0));
    HttpResponseHeader* hdr = nullptr;
    ASSERT_EQ(0, http_get_response_hdr(s, &hdr));
    EXPECT_EQ(201, hdr->status) << ErrorLog();
    http_close_session(s);
    Got back;
    ASSERT_EQ(0, http_inf_client_get(Url(tls, path).c_str(), Collect, &back));
    EXPECT_TRUE(back.body == body) << tls << " " << back.body.size();
  }
}

// 404 and 500 still return 0: the status reaches the callback, with a body as long as its
// Content-Length.
TEST_F(NginxTest, ErrorStatusesReachTheCallback) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/missing", 404}, {"/error500", 500}};
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      Got got;
      ASSERT_EQ(0, http_inf_client_get(Url(tls, c.path).c_str(), Collect, &got)) << c.path;
      EXPECT_EQ(c.status, got.status) << c.path;
      EXPECT_EQ(got.content_len, got.body.size());
    }
    Got post;
    const char form[] = "a=1";
    // 3 is the length of "a=1", since sizeof(form) would also count the closing NUL. A static file
    // refuses POST with 405.
    ASSERT_EQ(0, http_inf_client_post(Url(tls, "/f4096").c_str(), Collect, reinterpret_cast<const uint8_t*>(form), 3,
                                      nullptr, nullptr, nullptr, &post));
    EXPECT_EQ(405, post.status);
  }
  // HEAD: a length but no body; the reader ends at once.
  HttpSession* s = nullptr;
  ASSERT_EQ(0, http_open_session(&s, Url(false, "/f4097").c_str(), 0, nullptr));
  HttpRequest req{};
  req.method = HTTP_HEAD;
  req.version = HTTP_VER_1_1;
  HttpResponseHeader* hdr = nullptr;
  ASSERT_EQ(0, http_prepare_req(s, &req, 0));
  ASSERT_EQ(0, http_send_request(s, &req));
  ASSERT_EQ(0, http_get_response_hdr(s, &hdr));
  // For HEAD the header reports the file's length, yet the read below must return 0 at once
  // instead of waiting for those bytes.
  EXPECT_EQ(4097u, hdr->content_length);
  EXPECT_STREQ("bytes", hdr->accept_ranges);
  EXPECT_NE(0u, hdr->last_modified);
  uint8_t buf[16];
  EXPECT_EQ(0, http_read_content(s, buf, sizeof(buf)));
  http_close_session(s);
}

}  // namespace
