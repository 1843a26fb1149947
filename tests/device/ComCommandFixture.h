// A door station with two bound rings and an indoor monitor beside it on a
// private network, for the monitor-command tests: commands are handed to the
// unicast listener as if the monitor had sent them, answers arrive at the
// monitor's sockets.
#pragma once

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "BindEntries.h"
#include "BoardFixture.h"
#include "Common/Cipher.h"
#include "Common/ComCommand.h"
#include "Common/DeviceBind.h"
#include "JsonMember.h"
#include "LogLines.h"
#include "MonitorPeer.h"

constexpr const char* kFixtureUid = "02:D0:0E:77:00:05";
constexpr const char* kEvidence0 = "0c1b2a39-4857-4666-8a7b-8c9dae0f1021";
constexpr const char* kEvidence3 = "3c1b2a39-4857-4666-8a7b-8c9dae0f1024";
constexpr const char* kWrongEvidence = "00000000-0000-4000-8000-000000000000";
constexpr uint32_t kRoom0 = 101;
constexpr uint32_t kRoom3 = 10303;

// Raw body: the leading bytes, the evidence with its zero, then the tail bytes.
inline std::string Raw(std::initializer_list<uint8_t> head, const char* evidence, const std::string& tail = "") {
  std::string body(head.begin(), head.end());
  body += evidence;
  body += '\0';
  return body + tail;
}

// A JSON body as monitors send it: the text and its terminating zero.
inline std::string Json(const std::string& text) { return text + '\0'; }

inline uint32_t MonitorAddress() { return inet_addr(kMonitorAddress); }

class ComCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.Start()) GTEST_SKIP() << "needs root for a private network";
    // Each case's refused frame is said: no period between lines here.
    LogThrottleSite::SetPeriodOfAll(0);
    board_.root.WriteFile("/DeviceInfo/CustomerMac.conf", std::string(kFixtureUid) + "\n");
    LoadPacketCipherSetting();
    Bind(0, kEvidence0, kRoom0);
    Bind(3, kEvidence3, kRoom3);
  }

  static void Bind(int ring, const char* evidence, uint32_t room) {
    char mac[18];
    snprintf(mac, sizeof(mac), "AA:BB:CC:DD:EE:0%d", ring);
    SetBindEntry(ring, evidence, mac, room, kBindFlagBound);
  }

  static void Send(uint8_t command, const std::string& body) {
    MonitorPeer::Deliver(kComUnicastListener, command, body);
  }

  // The answer of a command, or false when none came.
  bool Answer(uint8_t command, PeerFrame* frame) { return peer_.ReceiveCommand(command, frame, 2000); }

  // The unicast frames that arrived before the answer to a later request
  // (command 62, answered with 63): what earlier commands answered, if anything.
  std::vector<PeerFrame> Fence() {
    Send(62, "");
    std::vector<PeerFrame> before;
    PeerFrame frame;
    while (peer_.Receive(&frame, 2000)) {
      if (frame.command == 63 && frame.to_port == kComUnicastPort) return before;
      if (frame.to_port == kComUnicastPort) before.push_back(frame);
    }
    ADD_FAILURE() << "no answer to the fence request";
    return before;
  }

  // Whether a command was answered before the fence.
  bool Answered(uint8_t command) {
    for (const PeerFrame& frame : Fence()) {
      if (frame.command == command) return true;
    }
    return false;
  }

  BoardFixture board_;
  MonitorPeer peer_;
};
