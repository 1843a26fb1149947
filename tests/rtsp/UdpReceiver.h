// A client's RTP socket for play over UDP, on loopback.
#pragma once

#include <stdint.h>

#include <string>

#include "LoopbackUdp.h"
#include "RtspTestClient.h"

namespace rtsp_test {

class UdpReceiver {
 public:
  uint16_t port() const { return socket_.port(); }
  // DESCRIBE, SETUP of the video track to this socket, PLAY; false on any
  // answer but 200.
  bool Play(test_support::RtspTestClient& client, const std::string& suffix) {
    const std::string url = client.Url(suffix);
    if (client.Request("DESCRIBE", url, "Accept: application/sdp\r\n").status != 200) return false;
    const std::string transport =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port()) + "-" +
        std::to_string(port() + 1) + "\r\n";
    test_support::RtspResponse setup = client.Request("SETUP", url + "/track0", transport);
    if (setup.status != 200) return false;
    const std::string session =
        setup.Header("Session").substr(0, setup.Header("Session").find(';'));
    return client.Request("PLAY", url, "Session: " + session + "\r\n").status == 200;
  }
  bool Read(test_support::InterleavedPacket* packet) {
    std::string datagram;
    if (!socket_.Receive(5000, &datagram) || datagram.empty()) return false;
    packet->channel = 0;
    packet->data = datagram;
    return true;
  }

 private:
  test_support::LoopbackUdp socket_;
};

}  // namespace rtsp_test
