// A UDP socket on an ephemeral port of the loopback address: the tests'
// stand-in for a peer that only receives datagrams (a player's RTP port, a
// remote log server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test_support {

class LoopbackUdp {
 public:
  LoopbackUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackUdp() { close(fd_); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  uint16_t port() const { return port_; }

  // The next datagram within the wait, or false.
  bool Receive(int wait_ms, std::string* datagram) {
    struct pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) != 1) return false;
    char buffer[2048];
    ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) return false;
    datagram->assign(buffer, static_cast<size_t>(got));
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace test_support
