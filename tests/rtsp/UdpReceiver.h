// A client's RTP socket for play over UDP, on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "RtspTestClient.h"

namespace rtsp_test {

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpReceiver() { close(fd_); }
  uint16_t port() const { return port_; }
  // DESCRIBE, SETUP of the video track to this socket, PLAY; false on any
  // answer but 200.
  bool Play(test_support::RtspTestClient& client, const std::string& suffix) {
    const std::string url = client.Url(suffix);
    if (client.Request("DESCRIBE", url, "Accept: application/sdp\r\n").status != 200) return false;
    const std::string transport =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port_) + "-" +
        std::to_string(port_ + 1) + "\r\n";
    test_support::RtspResponse setup = client.Request("SETUP", url + "/track0", transport);
    if (setup.status != 200) return false;
    const std::string session =
        setup.Header("Session").substr(0, setup.Header("Session").find(';'));
    return client.Request("PLAY", url, "Session: " + session + "\r\n").status == 200;
  }
  bool Read(test_support::InterleavedPacket* packet) {
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, 5000) <= 0) return false;
    char datagram[2048];
    ssize_t got = recv(fd_, datagram, sizeof(datagram), 0);
    if (got <= 0) return false;
    packet->channel = 0;
    packet->data.assign(datagram, static_cast<size_t>(got));
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace rtsp_test
