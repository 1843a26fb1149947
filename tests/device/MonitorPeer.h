// An indoor monitor for the monitor-protocol unit tests: it lives in the test's
// private network on a second address of eth0 and receives the door station's
// unicast (port 13554) and broadcast (port 13555) frames. It opens frames with
// the device's own opener, which the cipher and frame tests check against
// independently made frames.
#pragma once

#include <cstdlib>
#include <string>

#include "Common/ComPacket.h"
#include "Common/ComTask.h"
#include "Common/NetWork.h"
#include "PrivateNetwork.h"
#include "UdpPeer.h"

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
    for (int sock : sockets_) {
      if (sock >= 0) close(sock);
    }
  }

  // Enters the private network and opens the two sockets; false when that fails.
  bool Start() {
    if (!EnterPrivateNetwork(kDoorCidr)) return false;
    SetNetworkReadyForTest(1);
    std::string add = std::string("ip addr add ") + kMonitorAddress + "/24 dev eth0";
    if (system(add.c_str()) != 0) return false;
    sockets_[0] = OpenPeerSocket(kMonitorAddress, kComUnicastPort, false);
    sockets_[1] = OpenPeerSocket("0.0.0.0", kComBroadcastPort, false);
    return sockets_[0] >= 0 && sockets_[1] >= 0;
  }

  static sockaddr_in Address(const char* text, uint16_t port) { return PeerAddress(text, port); }

  // The next frame on either port within the time limit; false when none came.
  // Datagrams that do not open as frames are skipped.
  bool Receive(PeerFrame* frame, int timeout_ms = 1000) { return ReceiveBefore(PeerDeadlineIn(timeout_ms), frame); }

  // The next frame of a command, skipping others.
  bool ReceiveCommand(uint8_t command, PeerFrame* frame, int timeout_ms = 1000) {
    PeerDeadline deadline = PeerDeadlineIn(timeout_ms);
    while (ReceiveBefore(deadline, frame)) {
      if (frame->command == command) return true;
    }
    return false;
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
  bool ReceiveBefore(PeerDeadline deadline, PeerFrame* frame) {
    PeerDatagram datagram;
    while (NextPeerDatagram(sockets_, deadline, &datagram)) {
      ComFrame opened;
      if (ComPacketOpen(datagram.data, datagram.size, &opened) != 0) continue;
      frame->command = opened.command;
      frame->size = datagram.size;
      frame->body.assign(reinterpret_cast<const char*>(opened.body), opened.length);
      frame->from = datagram.from;
      frame->from_port = datagram.from_port;
      frame->to_port = datagram.socket_index == 0 ? kComUnicastPort : kComBroadcastPort;
      return true;
    }
    return false;
  }

  int sockets_[2] = {-1, -1};  // unicast, broadcast
};
