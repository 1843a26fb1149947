// coturn (and turnutils_peer, an echo peer behind the relay) in a network
// namespace of the test's own with documentation addresses only: coturn on
// 192.0.2.1:3478 with long-term credentials alice/wonderland, the echo peer
// on 192.0.2.2:3480. For the tests of the STUN, TURN and ICE code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "ProgramRunner.h"
#include "stun/orvi_p2p_sockaddr.h"

namespace coturn_lab {

constexpr const char* kServer = "192.0.2.1";
constexpr const char* kPeerHost = "192.0.2.2";
constexpr uint16_t kPeerPort = 3480;

inline bool HaveProgram(const char* name) {
  std::string path = std::string("/usr/bin/") + name;
  return access(path.c_str(), X_OK) == 0;
}

// The process enters its namespace once: the whole-program run shares it.
inline bool EnterLab() {
  static int entered = -1;
  if (entered < 0) {
    entered = EnterPrivateNetwork("192.0.2.1/24") &&
              system("ip addr add 192.0.2.2/24 dev eth0 && ip addr add 169.254.7.7/16 dev eth0") == 0;
  }
  return entered == 1;
}

inline orvi_p2p_sockaddr Addr(const char* ip, uint16_t port) {
  orvi_p2p_sockaddr a;
  memset(&a, 0, sizeof(a));
  orvi_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// coturn on 192.0.2.1:3478 with long-term credentials alice/wonderland,
// its log in a file of its own, and the echo peer on 192.0.2.2:3480.
class CoturnLab {
 public:
  bool Start(const std::vector<std::string>& extra = {}) {
    char dir[] = "/tmp/p2p_turn_XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    log_ = dir_ + "/turn.log";
    std::vector<std::string> argv = {"turnserver", "-n", "-v", "--no-tls", "--no-dtls", "--no-cli",
                                     "--listening-ip=192.0.2.1", "--listening-port=3478", "--relay-ip=192.0.2.1",
                                     "--lt-cred-mech", "--user=alice:wonderland", "--realm=lab.example",
                                     "--min-port=49152", "--max-port=49300", "--simple-log", "--no-stdout-log",
                                     "--log-file=" + log_, "--userdb=" + dir_ + "/turndb",
                                     "--pidfile=" + dir_ + "/turn.pid"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!server_.Start(argv)) return false;
    if (!peer_.Start({"turnutils_peer", "-L", kPeerHost, "-p", std::to_string(kPeerPort)})) return false;
    return WaitAnswering();
  }
  std::string Log() const { return ReadFile(log_); }
  ~CoturnLab() {
    if (!dir_.empty()) {
      std::string rm = "rm -rf " + dir_;
      if (system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }
  }

 private:
  // The server needs a moment to open its port: Binding requests are sent
  // until one is answered.
  bool WaitAnswering() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(3478);
    inet_pton(AF_INET, kServer, &to.sin_addr);
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
      sendto(fd, req, sizeof(req), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
      struct pollfd p = {fd, POLLIN, 0};
      ok = poll(&p, 1, 200) == 1;
    }
    close(fd);
    return ok;
  }

  std::string dir_, log_;
  test_support::Program server_;
  test_support::Program peer_;
};


}  // namespace coturn_lab

#define LAB_OR_SKIP(lab, ...)                                                                      \
  if (!coturn_lab::HaveProgram("turnserver") || !coturn_lab::HaveProgram("turnutils_peer")) GTEST_SKIP() << "no coturn"; \
  ASSERT_TRUE(coturn_lab::EnterLab()) << "cannot make the test's network namespace";                           \
  coturn_lab::CoturnLab lab;                                                                                   \
  ASSERT_TRUE(lab.Start(__VA_ARGS__))
