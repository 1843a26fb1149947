// What the monitor and floor-device peers of the unit tests share: IPv4
// addresses, bound datagram sockets and the wait for the next datagram on any
// of a peer's sockets.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WaitUntil.h"

#include <chrono>
#include <cstring>
#include <string>

using PeerDeadline = std::chrono::steady_clock::time_point;

inline PeerDeadline PeerDeadlineIn(int timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(timeout_ms));
}

inline sockaddr_in PeerAddress(const char* text, uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// A datagram socket bound to the address and port (-1 when the bind fails).
inline int OpenPeerSocket(const char* address, uint16_t port, bool broadcast) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (broadcast) setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in local = PeerAddress(address, port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

struct PeerDatagram {
  int socket_index = -1;  // which of the peer's sockets it came in on
  uint8_t data[2048];
  size_t size = 0;
  std::string from;
  uint16_t from_port = 0;
};

// The next non-empty datagram on any of the sockets before the deadline;
// false when none came.
template <size_t N>
bool NextPeerDatagram(const int (&sockets)[N], PeerDeadline deadline, PeerDatagram* datagram) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd fds[N];
    for (size_t i = 0; i < N; ++i) fds[i] = {sockets[i], POLLIN, 0};
    if (poll(fds, N, static_cast<int>(left.count())) <= 0) return false;
    for (size_t i = 0; i < N; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from;
      socklen_t size = sizeof(from);
      ssize_t got = recvfrom(fds[i].fd, datagram->data, sizeof(datagram->data), 0, reinterpret_cast<sockaddr*>(&from),
                             &size);
      if (got <= 0) continue;
      datagram->socket_index = static_cast<int>(i);
      datagram->size = static_cast<size_t>(got);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      datagram->from = text;
      datagram->from_port = ntohs(from.sin_port);
      return true;
    }
  }
}
