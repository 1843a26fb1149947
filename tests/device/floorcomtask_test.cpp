// Floor-bus transport and messages: answers to searches and handshakes,
// acknowledgements and repeat dropping, the senders, broken and own datagrams,
// and the debug mirror, with a floor device in a second network namespace.
#include "Floor/FloorComtask.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Cipher.h"
#include "Common/NetWork.h"
#include "Common/NetWorkState.h"
#include "Common/SecretText.h"
#include "Common/TimeTask.h"
#include "Floor/FloorConfig.h"
#include "FloorPeer.h"
#include "JsonMember.h"
#include "LogLines.h"
#include "TestRoot.h"
#include "ThrottledLines.h"

namespace {
constexpr const char* kUid = "02:D0:0E:77:00:06";
constexpr uint32_t kDoorRoom = 1020304;  // area 1, unit 2, room 304 on ring 3
constexpr uint32_t kMonitorRoom = 1020101;

class FloorComtaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.Start()) GTEST_SKIP() << "needs root for private networks";
    // Each case's refused frame is said: no period between lines here.
    LogThrottleSite::SetPeriodOfAll(0);
    root_.WriteFile("/DeviceInfo/CustomerMac.conf", std::string(kUid) + "\n");
    root_.WriteFile(kFloorRoomInfoFile,
                    std::string(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":304}]})") + '\0');
    LoadPacketCipherSetting();
    FloorModeJudge();
  }

  // A monitor's search for a room.
  static std::string Search(const char* token, uint32_t room, const char* remote_type = "SubDoor") {
    return FloorMessage(token, "Monitor", remote_type, kFloorPeerAddress, kMonitorRoom, room);
  }

  LogLines logs_;
  TestRoot root_;
  FloorPeer peer_;
};
}  // namespace

TEST_F(FloorComtaskTest, SearchesAndHandshakesForOurRoomAreAnswered) {
  struct Case {
    const char* what;
    FloorListener listener;
    uint8_t command;
    std::string body;
    uint8_t answer;  // 0: none
  } cases[] = {
      {"search", kFloorBroadcastListener, 1, Search("a00000000001", kDoorRoom), 2},
      {"handshake", kFloorUnicastListener, 39, Search("a00000000002", kDoorRoom), 40},
      {"search for another room", kFloorBroadcastListener, 1, Search("a00000000003", 1020303), 0},
      {"search for a monitor", kFloorBroadcastListener, 1, Search("a00000000004", kDoorRoom, "Monitor"), 0},
      {"search by unicast", kFloorUnicastListener, 1, Search("a00000000005", kDoorRoom), 0},
      {"handshake by broadcast", kFloorBroadcastListener, 39, Search("a00000000006", kDoorRoom), 0},
      {"no SrcRoom", kFloorBroadcastListener, 1,
       R"({"Token":"a00000000007","LocalDevType":"Monitor","RemoteDevType":"SubDoor","IP":"10.77.6.1","DstRoom":1020304})",
       0},
      {"negative SrcRoom", kFloorBroadcastListener, 1,
       R"({"Token":"a00000000008","LocalDevType":"Monitor","RemoteDevType":"SubDoor","IP":"10.77.6.1","SrcRoom":-5,"DstRoom":1020304})",
       0},
      {"IP that is none", kFloorBroadcastListener, 1,
       R"({"Token":"a00000000009","LocalDevType":"Monitor","RemoteDevType":"SubDoor","IP":"10.77.6.1.5","SrcRoom":1,"DstRoom":1020304})",
       0},
      {"no JSON", kFloorBroadcastListener, 1, "SearchByRoom 1020304", 0},
  };
  for (const Case& c : cases) {
    FloorPeer::Deliver(c.listener, c.command, c.body);
    FloorPeerFrame frame;
    if (c.answer == 0) {
      EXPECT_TRUE(peer_.Quiet(100)) << c.what;
      continue;
    }
    ASSERT_TRUE(peer_.ReceiveCommand(c.answer, &frame)) << c.what;
    EXPECT_EQ(frame.to_port, kFloorUnicastPort);
    EXPECT_EQ(frame.from, kFloorDoorAddress);
    // Addresses and roles swapped, the rest (token, extensions) kept.
    EXPECT_EQ(JsonMember(frame.body, "IP"), kFloorDoorAddress) << c.what;
    EXPECT_EQ(JsonMember(frame.body, "SrcRoom"), "1020304");
    EXPECT_EQ(JsonMember(frame.body, "DstRoom"), "1020101");
    EXPECT_EQ(JsonMember(frame.body, "LocalDevType"), "SubDoor");
    EXPECT_EQ(JsonMember(frame.body, "RemoteDevType"), "Monitor");
    EXPECT_EQ(JsonMember(frame.body, "Token"), JsonMember(c.body, "Token"));
    EXPECT_EQ(JsonMember(frame.body, "SrcExtension"), "1");
  }
}

TEST_F(FloorComtaskTest, AcknowledgedCommandsGetCmdAckBeforeRepeatsAreDropped) {
  const int acked[] = {15, 16, 17, 19, 5, 6, 7, 3, 4, 9, 10, 41, 11, 12, 38, 43, 26, 27, 45};
  for (int command = 1; command <= 45; ++command) {
    std::string body = FloorMessage(("c" + std::to_string(command)).c_str(), "Monitor", "SubDoor", kFloorPeerAddress,
                                    kMonitorRoom, kDoorRoom);
    bool expected = std::find(std::begin(acked), std::end(acked), command) != std::end(acked);
    EXPECT_EQ(IsFloorAckedCommand(command), expected ? 1 : 0) << command;
    if (!expected) continue;
    FloorPeer::Deliver(kFloorUnicastListener, static_cast<uint8_t>(command), body);
    FloorPeerFrame frame;
    ASSERT_TRUE(peer_.ReceiveCommand(42, &frame)) << command;
    EXPECT_EQ(frame.body, body);
  }
  // Not acknowledged: a command outside the set, and any broadcast.
  FloorPeer::Deliver(kFloorUnicastListener, 13,
                     FloorMessage("d1", "Monitor", "SubDoor", kFloorPeerAddress, 1, kDoorRoom));
  FloorPeer::Deliver(kFloorBroadcastListener, 3,
                     FloorMessage("d2", "Monitor", "SubDoor", kFloorPeerAddress, 1, kDoorRoom));
  EXPECT_TRUE(peer_.Quiet(100));

  // Two identical rings: both acknowledged, the second then dropped.
  std::string ring = FloorMessage("e00000000001", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom);
  FloorPeerFrame frame;
  for (int i = 0; i < 2; ++i) {
    FloorPeer::Deliver(kFloorUnicastListener, 3, ring);
    ASSERT_TRUE(peer_.ReceiveCommand(42, &frame));
  }
  EXPECT_EQ(logs_.CountLines("Repeat cmd Ring"), 1);

  // Two identical handshakes: the second is neither answered nor acknowledged.
  std::string handshake = Search("e00000000002", kDoorRoom);
  FloorPeer::Deliver(kFloorUnicastListener, 39, handshake);
  ASSERT_TRUE(peer_.ReceiveCommand(40, &frame));
  FloorPeer::Deliver(kFloorUnicastListener, 39, handshake);
  EXPECT_TRUE(peer_.Quiet(100));
  EXPECT_EQ(logs_.CountLines("Repeat cmd HandShake"), 1);
  // The same token from another sender is handled.
  FloorPeer::Deliver(kFloorUnicastListener, 39, handshake, "10.77.6.3");
  EXPECT_TRUE(peer_.ReceiveCommand(40, &frame));
  // The token is compared on its first 15 characters.
  std::string long_token = Search("f0000000000000000001", kDoorRoom);
  FloorPeer::Deliver(kFloorUnicastListener, 39, long_token);
  ASSERT_TRUE(peer_.ReceiveCommand(40, &frame));
  FloorPeer::Deliver(kFloorUnicastListener, 39, Search("f0000000000000000002", kDoorRoom));
  EXPECT_TRUE(peer_.Quiet(100));
  EXPECT_EQ(logs_.CountLines("Repeat cmd HandShake"), 2);
}

TEST_F(FloorComtaskTest, SendersUseTheFloorPortsAndRefuseOversizeFrames) {
  std::string body = R"({"Token":"s1"})";
  EXPECT_EQ(FloorSendByUnicast(3, body.c_str(), body.size() + 1, kFloorPeerAddress), 88);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(frame.command, 3);
  EXPECT_EQ(frame.body, body);
  EXPECT_EQ(frame.to_port, kFloorUnicastPort);
  EXPECT_EQ(frame.from, kFloorDoorAddress);
  EXPECT_NE(frame.from_port, kFloorUnicastPort);  // an ephemeral port

  EXPECT_EQ(FloorSendByBroadcast(1, body.c_str(), body.size() + 1), 88);
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(frame.command, 1);
  EXPECT_EQ(frame.to_port, kFloorBroadcastPort);
  EXPECT_EQ(frame.from, kFloorDoorAddress);

  // A 1400-byte text would make a 1480-byte frame: not sent.
  std::string large(1400, 'x');
  EXPECT_EQ(FloorSendByUnicast(3, large.c_str(), large.size() + 1, kFloorPeerAddress), -1);
  EXPECT_EQ(FloorSendByBroadcast(3, large.c_str(), large.size() + 1), -1);
  EXPECT_EQ(logs_.CountLines("Message out of size"), 2);
  EXPECT_EQ(FloorSendByUnicast(3, "x", 2, "10.77.6"), -1);
  EXPECT_EQ(SendFloorCmdAck(nullptr, kFloorPeerAddress), -1);
  EXPECT_EQ(logs_.CountLines("DataString NULL Pointer"), 1);
  EXPECT_TRUE(peer_.Quiet(100));
}

// The floor bus is wired: while Wi-Fi is the active interface it still
// listens, sends and names its address on eth0.
TEST_F(FloorComtaskTest, TheFloorBusStaysOnEth0WhileWifiIsActive) {
  NetSetInterface("wlan0");
  struct Restore {
    ~Restore() { NetSetInterface("eth0"); }
  } restore;
  ASSERT_STREQ(GetNetInterface(), "wlan0");
  FloorPeer::Deliver(kFloorBroadcastListener, 1, Search("c00000000001", kDoorRoom));
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(2, &frame));
  EXPECT_EQ(frame.from, kFloorDoorAddress);
  EXPECT_EQ(JsonMember(frame.body, "IP"), kFloorDoorAddress);
  std::string body = R"({"Token":"c2"})";
  EXPECT_EQ(FloorSendByBroadcast(1, body.c_str(), body.size() + 1), 88);
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame));
  EXPECT_EQ(frame.from, kFloorDoorAddress);
  EXPECT_EQ(frame.to_port, kFloorBroadcastPort);
}

TEST_F(FloorComtaskTest, BrokenFramesAndOwnBroadcastsAreDropped) {
  std::string search = Search("b00000000001", kDoorRoom);
  uint8_t frame[kComFrameMax];
  int size = ComPacketBuild(1, search.c_str(), search.size() + 1, kComFillerLong, frame, sizeof(frame));
  ASSERT_GT(size, 0);

  std::vector<uint8_t> flipped(frame, frame + size);
  flipped[20] ^= 0x01;
  sockaddr_in peer = FloorPeer::Address(kFloorPeerAddress, kFloorUnicastPort);
  FloorHandleDatagram(kFloorBroadcastListener, flipped.data(), flipped.size(), &peer);
  std::vector<uint8_t> cut(frame, frame + 9);
  FloorHandleDatagram(kFloorBroadcastListener, cut.data(), cut.size(), &peer);
  std::vector<uint8_t> odd(frame, frame + 17);
  FloorHandleDatagram(kFloorBroadcastListener, odd.data(), odd.size(), &peer);
  // A floor datagram can hold a whole frame of body length 1024, marks and
  // check right: still too long.
  std::string padded = search;
  padded.resize(1023, ' ');
  uint8_t too_long[kComFrameMax];
  int too_long_size = ComPacketBuild(1, padded.c_str(), 1024, kComFillerLong, too_long, sizeof(too_long));
  ASSERT_GT(too_long_size, 1031);
  FloorHandleDatagram(kFloorBroadcastListener, too_long, static_cast<size_t>(too_long_size), &peer);
  EXPECT_EQ(logs_.CountLines("Check XOR ERROR"), 3);  // the 9-byte one is dropped before the check

  // The same search coming from our own address is our own broadcast.
  std::vector<uint8_t> own(frame, frame + size);
  sockaddr_in door = FloorPeer::Address(kFloorDoorAddress, kFloorBroadcastPort);
  FloorHandleDatagram(kFloorBroadcastListener, own.data(), own.size(), &door);
  EXPECT_TRUE(peer_.Quiet(100));

  FloorHandleDatagram(kFloorBroadcastListener, frame, static_cast<size_t>(size), &peer);
  FloorPeerFrame answer;
  EXPECT_TRUE(peer_.ReceiveCommand(2, &answer));
}

TEST_F(FloorComtaskTest, DebugModeMirrorsMessagesToTheDebugHost) {
  std::string ring = FloorMessage("m00000000001", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom);
  // Another area's tool does not switch it on, nor does a source room 0.
  FloorPeer::Deliver(kFloorBroadcastListener, 24, FloorMessage("m1", "Tool", "SubDoor", kFloorPeerAddress, 2020101, 0));
  FloorPeer::Deliver(kFloorBroadcastListener, 24, FloorMessage("m2", "Tool", "SubDoor", kFloorPeerAddress, 0, 0));
  EXPECT_EQ(IsFloorDebugMode(), 0);
  FloorPeer::Deliver(kFloorUnicastListener, 3, ring);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(42, &frame));
  EXPECT_TRUE(peer_.Quiet(100));

  FloorPeer::Deliver(kFloorBroadcastListener, 24, FloorMessage("m3", "Tool", "SubDoor", kFloorPeerAddress, 1029999, 0));
  EXPECT_EQ(IsFloorDebugMode(), 1);
  // The received message is mirrored and acknowledged; the acknowledgement
  // itself is quiet: no mirror of it.
  FloorPeer::Deliver(kFloorUnicastListener, 5, ring);
  FloorPeerFrame mirror;
  int acks = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer_.Receive(&frame));
    if (frame.to_port == kFloorDebugHostPort) {
      mirror = frame;
    } else {
      acks += frame.command == 42 ? 1 : 0;
    }
  }
  EXPECT_EQ(acks, 1);
  EXPECT_TRUE(peer_.Quiet(100));
  ASSERT_EQ(mirror.to_port, kFloorDebugHostPort);
  EXPECT_EQ(mirror.from, kFloorDoorAddress);
  EXPECT_EQ(mirror.from_port, kFloorDebugPort);
  EXPECT_EQ(JsonMember(mirror.body, "Order"), "Takeup");
  EXPECT_EQ(JsonMember(mirror.body, "SrcIP"), kFloorPeerAddress);
  EXPECT_EQ(JsonMember(mirror.body, "DstIP"), kFloorDoorAddress);
  EXPECT_EQ(JsonMember(mirror.body, "Body"),
            MaskSecrets(ring.c_str()));  // the token masked, as in the log
  std::string first_seq = JsonMember(mirror.body, "Seq");

  // A sent non-quiet message is mirrored too, with the next sequence number.
  std::string bind = R"({"Token":"m4"})";
  FloorSendByUnicast(45, bind.c_str(), bind.size() + 1, kFloorPeerAddress);
  bool mirrored = false;
  for (int i = 0; i < 2 && peer_.Receive(&frame); ++i) {
    if (frame.to_port != kFloorDebugHostPort) continue;
    mirrored = true;
    EXPECT_EQ(JsonMember(frame.body, "Order"), "BindMonitor");
    EXPECT_EQ(JsonMember(frame.body, "SrcIP"), kFloorDoorAddress);
    EXPECT_EQ(JsonMember(frame.body, "DstIP"), kFloorPeerAddress);
    EXPECT_EQ(JsonMember(frame.body, "Body"), R"({"Token":"***"})");
    EXPECT_EQ(std::stoi(JsonMember(frame.body, "Seq")), std::stoi(first_seq) + 1);
  }
  EXPECT_TRUE(mirrored);

  // The switch off is still mirrored; what follows is not.
  FloorPeer::Deliver(kFloorBroadcastListener, 25, FloorMessage("m5", "Tool", "SubDoor", kFloorPeerAddress, 1020000, 0));
  EXPECT_EQ(IsFloorDebugMode(), 0);
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(JsonMember(frame.body, "Order"), "ExitDebug");
  FloorPeer::Deliver(kFloorUnicastListener, 7, ring);
  ASSERT_TRUE(peer_.ReceiveCommand(42, &frame));
  EXPECT_TRUE(peer_.Quiet(100));
}

// Any host on the LAN can switch the mirror on, so it carries no more than
// the log: each mirrored body, received or sent, has its secret members
// masked, and neither the mirror nor any log line holds a secret's value.
TEST_F(FloorComtaskTest, DebugMirrorAndLogMaskTheSecretsOfEveryMessage) {
  FloorPeer::Deliver(kFloorBroadcastListener, 24, FloorMessage("s0", "Tool", "SubDoor", kFloorPeerAddress, 1029999, 0));
  ASSERT_EQ(IsFloorDebugMode(), 1);
  enum Way { kReceived, kSentByUnicast, kSentByBroadcast };
  const struct {
    const char* what;
    Way way;
    const char* body;
    const char* secret_member;
    const char* secret_value;
  } cases[] = {
      {"received evidence", kReceived, R"({"Token":"s1","Mark":"m1","SrcRoom":1020101,"BindEvidence":"5e3c1f2a-0b7d"})",
       "BindEvidence", "5e3c1f2a-0b7d"},
      {"received password", kReceived, R"({"Token":"s2","Mark":"m2","SrcRoom":1020101,"Password":"258013"})",
       "Password", "258013"},
      {"sent evidence", kSentByUnicast, R"({"Token":"s3","Mark":"m3","BindEvidence":"77aa01c9-e2f4"})", "BindEvidence",
       "77aa01c9-e2f4"},
      {"sent lock code", kSentByUnicast, R"({"Token":"s4","Mark":"m4","DTMFLockCode":"#4711"})", "DTMFLockCode",
       "#4711"},
      {"broadcast evidence", kSentByBroadcast, R"({"Token":"s5","Mark":"m5","BindEvidence":"c40d9b6e-19a3"})",
       "BindEvidence", "c40d9b6e-19a3"},
  };
  for (const auto& c : cases) {
    if (c.way == kSentByUnicast) {
      FloorSendByUnicast(45, c.body, strlen(c.body) + 1, kFloorPeerAddress);
    } else if (c.way == kSentByBroadcast) {
      FloorSendByBroadcast(45, c.body, strlen(c.body) + 1);
    } else {
      FloorPeer::Deliver(kFloorUnicastListener, 5, c.body);
    }
    FloorPeerFrame frame;
    bool mirrored = false;
    // The acknowledgement or the sent frame itself may come before or after.
    for (int i = 0; i < 4 && !mirrored && peer_.Receive(&frame); ++i) {
      if (frame.to_port != kFloorDebugHostPort) continue;
      mirrored = true;
      std::string body = JsonMember(frame.body, "Body");
      EXPECT_EQ(frame.body.find(c.secret_value), std::string::npos) << c.what << ": " << frame.body;
      EXPECT_EQ(JsonMember(body, c.secret_member), "***") << c.what << ": " << body;
      EXPECT_EQ(JsonMember(body, "Mark"), JsonMember(c.body, "Mark")) << c.what << ": the rest stays";
    }
    EXPECT_TRUE(mirrored) << c.what;
    EXPECT_EQ(logs_.Count(c.secret_value), 0) << c.what;
    EXPECT_GT(logs_.Count("\"Mark\":\"" + JsonMember(c.body, "Mark") + "\""), 0) << c.what << ": still logged";
  }
}

TEST_F(FloorComtaskTest, SingleFloorDebugModeNeedsOnlyASourceRoom) {
  remove(root_.Host(kFloorRoomInfoFile).c_str());
  FloorModeJudge();
  FloorPeer::Deliver(kFloorBroadcastListener, 24, FloorMessage("n1", "Tool", "SubDoor", kFloorPeerAddress, 9990001, 0));
  EXPECT_EQ(IsFloorDebugMode(), 1);
  FloorPeer::Deliver(kFloorBroadcastListener, 25, FloorMessage("n2", "Tool", "SubDoor", kFloorPeerAddress, 5, 0));
  EXPECT_EQ(IsFloorDebugMode(), 0);
}

TEST_F(FloorComtaskTest, TheRunningReceiverAnswersOverTheNetworkAndArmsAutoBind) {
  ASSERT_EQ(FloorComtaskInit(), 0);
  // The receiver starts on its own thread: ask until it answers.
  FloorPeerFrame frame;
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    ASSERT_TRUE(peer_.SendBroadcast(1, Search(("r0000000000" + std::to_string(attempt % 10)).c_str(), kDoorRoom)));
    answered = peer_.ReceiveCommand(2, &frame, 100);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(JsonMember(frame.body, "IP"), kFloorDoorAddress);
  // Multi-floor mode: the first auto-bind is 5 s after the receiver started.
  EXPECT_TRUE(IsTimeTaskRunning(TIMER_BIND));
  EXPECT_LE(GetTimeTaskCountdown(TIMER_BIND), 500u);

  ASSERT_TRUE(
      peer_.SendUnicast(3, FloorMessage("r1", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom)));
  ASSERT_TRUE(peer_.ReceiveCommand(42, &frame));
  EXPECT_EQ(JsonMember(frame.body, "Token"), "r1");

  // Datagrams that are no frame do not stop it.
  uint8_t junk[1500];
  memset(junk, 0xA5, sizeof(junk));
  ASSERT_TRUE(peer_.SendRaw(junk, sizeof(junk), kFloorUnicastPort));
  ASSERT_TRUE(peer_.SendRaw(junk, 3, kFloorBroadcastPort));
  ASSERT_TRUE(
      peer_.SendUnicast(3, FloorMessage("r2", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom)));
  ASSERT_TRUE(peer_.ReceiveCommand(42, &frame));
  EXPECT_EQ(JsonMember(frame.body, "Token"), "r2");
}

// Every line that a host on the floor bus sets off with one datagram that the
// door station refuses, at any level: a flood of them within one period says
// each once, and the next one said counts those held back.
TEST_F(FloorComtaskTest, LinesAnyHostSetsOffAreSaidOnceAPeriodWithACount) {
  const std::string search = Search("t00000000001", kDoorRoom);
  uint8_t frame[kComFrameMax];
  const int size = ComPacketBuild(1, search.c_str(), search.size() + 1, kComFillerLong, frame, sizeof(frame));
  ASSERT_GT(size, 0);
  struct Case {
    const char* line;  // the start of the line said
    FloorListener listener;
    uint8_t command;  // 0: the search above with one bit flipped
    std::string body;
    bool sent_before = false;  // so that every one of the flood repeats it
  } cases[] = {
      {"Check XOR ERROR", kFloorBroadcastListener, 0, ""},
      {"floor message without SrcRoom", kFloorBroadcastListener, 1, R"({"DstRoom":1020304})"},
      {"floor message member IP too long", kFloorBroadcastListener, 1,
       FloorMessage("t1", "Monitor", "SubDoor", "10.77.6.1.10.77.6.1", kMonitorRoom, kDoorRoom)},
      {"floor search from room 1020101 without a valid IP", kFloorBroadcastListener, 1,
       FloorMessage("t2", "Monitor", "SubDoor", "x", kMonitorRoom, kDoorRoom)},
      // Without a token, so that no answer counts as a repeat.
      {"floor answer from 10.77.6.1 without a valid IP", kFloorUnicastListener, 2, R"({"SrcRoom":1020101})"},
      // The message trace (debug) of what is no floor message, and the
      // repeat line (information) with the repeat's trace.
      {"(10.77.6.1-0x3:Ring)", kFloorUnicastListener, 3, R"({"DstRoom":1020304})"},
      {"(10.77.6.1-0x3:Ring)", kFloorUnicastListener, 3, "not JSON"},
      {"(10.77.6.1-0x18:EnterDebug)", kFloorBroadcastListener, 24, "{}"},
      {"(10.77.6.1-0xc8:)", kFloorBroadcastListener, 200,
       FloorMessage("t3", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom)},
      {"Repeat cmd Ring", kFloorUnicastListener, 3,
       FloorMessage("t4", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom), true},
      {"(10.77.6.1-0x3:Ring)", kFloorUnicastListener, 3,
       FloorMessage("t5", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.sent_before) FloorPeer::Deliver(c.listener, c.command, c.body);
    ExpectSaidOnceAPeriod(
        [&] {
          if (c.command != 0) {
            FloorPeer::Deliver(c.listener, c.command, c.body);
            return;
          }
          std::vector<uint8_t> flipped(frame, frame + size);  // deciphered in place: a fresh copy each time
          flipped[20] ^= 0x01;
          sockaddr_in peer = FloorPeer::Address(kFloorPeerAddress, kFloorUnicastPort);
          FloorHandleDatagram(c.listener, flipped.data(), flipped.size(), &peer);
        },
        c.line);
  }
}

// Floor messages that the door station takes keep their trace every time.
TEST_F(FloorComtaskTest, TraceOfTakenMessagesIsSaidEveryTime) {
  LogThrottleSite::ResetAll();
  LogLines log;
  for (int i = 0; i < 3; ++i) {
    const std::string token = "k" + std::to_string(i);
    FloorPeer::Deliver(kFloorUnicastListener, 3,
                       FloorMessage(token.c_str(), "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom));
  }
  EXPECT_EQ(log.Count("(10.77.6.1-0x3:Ring)"), 3);
}

// Monitors repeat what goes unacknowledged: the repeats of each command are
// said on their own, once a period each.
TEST_F(FloorComtaskTest, RepeatsOfEachCommandAreSaidOnTheirOwn) {
  LogThrottleSite::ResetAll();
  LogLines log;
  const std::string ring = FloorMessage("g1", "Monitor", "SubDoor", kFloorPeerAddress, kMonitorRoom, kDoorRoom);
  const std::string handshake = Search("g2", kDoorRoom);
  for (int i = 0; i < 3; ++i) {
    FloorPeer::Deliver(kFloorUnicastListener, 3, ring);
    FloorPeer::Deliver(kFloorUnicastListener, 39, handshake);
  }
  EXPECT_EQ(log.CountLines("Repeat cmd Ring"), 1);
  EXPECT_EQ(log.CountLines("Repeat cmd HandShake"), 1);
  LogThrottleSite::ResetAll();
}
