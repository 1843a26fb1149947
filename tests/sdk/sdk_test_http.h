// The HTTP client tests' two ends: a scripted server on 127.0.0.1, and the
// response callback they hand to the SDK, which records what the client
// parsed and reads the whole body in pieces of a chosen size.
#pragma once

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_middleware/http/http_inf.h"
#include "sdk_test_servers.h"

namespace sdktest {

// Accepts one connection, reads one request (header and a Content-Length
// body), answers with the pieces (each sent on its own, 1 ms apart when
// `paced`), then closes. Without pieces it closes right after the accept.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> pieces, bool paced = false, uint16_t port = 0)
      : pieces_(std::move(pieces)), paced_(paced) {
    if (port == 0) {
      fd_ = sdktest::ListenTcp(&port_);
    } else {
      port_ = port;
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) {
      // Unblock an accept that never got a client.
      int fd = sdktest::ConnectTcp(port_);
      thread_.join();
      if (fd >= 0) close(fd);
    }
    if (fd_ >= 0) close(fd_);
  }

  uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }
  bool Accepted() {
    Request();
    return accepted_;
  }

 private:
  void Serve() {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    if (pieces_.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_ = true;
      close(conn);
      return;
    }
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string req;
    char buf[4096];
    size_t body_needed = std::string::npos;
    while (true) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && body_needed == std::string::npos) {
        size_t cl = req.find("Content-Length: ");
        body_needed = cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0;
        body_needed += end + 4;
      }
      if (body_needed != std::string::npos && req.size() >= body_needed) break;
      pollfd pfd{conn, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) break;
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = req;
      accepted_ = true;
    }
    for (const auto& piece : pieces_) {
      if (send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      if (paced_) poll(nullptr, 0, 1);
    }
    shutdown(conn, SHUT_WR);
    close(conn);
  }

  std::vector<std::string> pieces_;
  bool paced_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
  bool accepted_ = false;
};

// What the response callback saw; passed as the callback's argument.
struct HttpGot {
  explicit HttpGot(uint32_t read_size) : read_size(read_size) {}

  int status = 0;
  int chunked = 0;
  uint32_t content_len = 0;
  std::string body;
  int read_result = 0;   // the last read: 0 at the body's end, or the error
  uint32_t read_size;
};

inline int CollectHttp(HttpInfResp* resp, void*, HttpSession* session, HttpReadFn read) {
  auto* got = static_cast<HttpGot*>(resp->arg);
  got->status = resp->status;
  got->chunked = resp->chunked;
  got->content_len = resp->content_len;
  EXPECT_EQ(resp->session, session);
  EXPECT_EQ(resp->read, read);
  std::vector<uint8_t> buf(got->read_size);
  int n;
  while ((n = http_inf_read_content(resp, buf.data(), got->read_size)) > 0) {
    got->body.append(reinterpret_cast<char*>(buf.data()), n);
  }
  got->read_result = n;
  return n < 0 ? n : 0;
}

}  // namespace sdktest
