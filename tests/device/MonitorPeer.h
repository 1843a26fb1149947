// An indoor monitor for the monitor-protocol unit tests: it lives in the test's
// private network on a second address of eth0 and receives the door station's
// unicast (port 13554) and broadcast (port 13555) frames. It opens frames with
// the device's own opener, which the cipher and frame tests check against
// independently made frames.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/ComPacket.h"
#include "Common/ComTask.h"
#include "PrivateNetwork.h"

// The door station's address in these tests and the monitor's beside it.
constexpr const char* kDoorCidr = "10.77.5.2/24";
constexpr const char* kDoorAddress = "10.77.5.2";
constexpr const char* kMonitorAddress = "10.77.5.1";

struct PeerFrame {
  uint8_t command = 0;
  std::string body;          // the body bytes (text bodies include their zero)
  std::string from;          // sender address
  uint16_t from_port = 0;
  uint16_t to_port = 0;      // 13554 or 13555
  size_t size = 0;           // datagram length
};

class MonitorPeer {
 public:
  ~MonitorPeer() {
    if (unicast_ >= 0) close(unicast_);
    if (broadcast_ >= 0) close(broadcast_);
  }

  // Enters the private network and opens the two sockets; false when that fails.
  bool Start() {
    if (!EnterPrivateNetwork(kDoorCidr)) return false;
    std::string add = std::string("ip addr add ") + kMonitorAddress + "/24 dev eth0";
    if (system(add.c_str()) != 0) return false;
    unicast_ = Open(kMonitorAddress, kComUnicastPort);
    broadcast_ = Open("0.0.0.0", kComBroadcastPort);
    return unicast_ >= 0 && broadcast_ >= 0;
  }

  static sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  }

  // The next frame on either port within the time limit; false when none came.
  // Datagrams that do not open as frames are skipped.
  bool Receive(PeerFrame* frame, int timeout_ms = 1000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd fds[2] = {{unicast_, POLLIN, 0}, {broadcast_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t data[2048];
        sockaddr_in from;
        socklen_t size = sizeof(from);
        ssize_t got = recvfrom(fds[i].fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &size);
        ComFrame opened;
        if (got <= 0 || ComPacketOpen(data, static_cast<size_t>(got), &opened) != 0) continue;
        frame->command = opened.command;
        frame->size = static_cast<size_t>(got);
        frame->body.assign(reinterpret_cast<const char*>(opened.body), opened.length);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        frame->from = text;
        frame->from_port = ntohs(from.sin_port);
        frame->to_port = i == 0 ? kComUnicastPort : kComBroadcastPort;
        return true;
      }
    }
  }

  // The next frame of a command, skipping others.
  bool ReceiveCommand(uint8_t command, PeerFrame* frame, int timeout_ms = 1000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !Receive(frame, static_cast<int>(left.count()))) return false;
      if (frame->command == command) return true;
    }
  }

  // Hands a frame to a door listener as if it had come from this monitor.
  static void Deliver(ComListener listener, uint8_t command, const std::string& body, uint16_t from_port = 13554) {
    uint8_t frame[kComFrameMax];
    int size = ComPacketBuild(command, body.data(), body.size(), kComFillerLong, frame, sizeof(frame));
    if (size < 0) return;
    DeliverRaw(listener, frame, static_cast<size_t>(size), from_port);
  }

  static void DeliverRaw(ComListener listener, uint8_t* data, size_t length, uint16_t from_port = 13554) {
    sockaddr_in from = Address(kMonitorAddress, from_port);
    ComHandleDatagram(listener, data, length, &from);
  }

 private:
  static int Open(const char* address, uint16_t port) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local = Address(address, port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(sock);
      return -1;
    }
    return sock;
  }

  int unicast_ = -1;
  int broadcast_ = -1;
};
