// Monitor-protocol transport: the senders' ports and results, the listeners'
// handling of broken datagrams, and the search answers.
#include "Common/ComTask.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Cipher.h"
#include "Common/DeviceBind.h"
#include "Floor/FloorConfig.h"
#include "LogLines.h"
#include "MonitorPeer.h"
#include "TestRoot.h"

namespace {
constexpr const char* kUid = "02:D0:0E:77:00:05";

class ComTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.Start()) GTEST_SKIP() << "needs root for a private network";
    // Each case's refused frame is said: no period between lines here.
    LogThrottleSite::SetPeriodOfAll(0);
    root_.WriteFile("/DeviceInfo/CustomerMac.conf", std::string(kUid) + "\n");
    LoadPacketCipherSetting();
  }

  TestRoot root_;
  MonitorPeer peer_;
};

// An enciphered frame made by hand, so that marks, length and check can be wrong.
std::vector<uint8_t> HandFrame(uint8_t command, const std::string& body, size_t size) {
  std::vector<uint8_t> frame(size, 0x11);
  frame[0] = 0xFD;
  frame[1] = 0x0C;
  frame[2] = command;
  frame[3] = static_cast<uint8_t>(body.size() >> 8);
  frame[4] = static_cast<uint8_t>(body.size());
  memcpy(frame.data() + 5, body.data(), body.size());
  frame[5 + body.size()] = CalcXorCheck(frame.data(), 5 + body.size());
  frame[6 + body.size()] = 0x03;
  return frame;
}

std::vector<uint8_t> Encipher(std::vector<uint8_t> plain) {
  Cipher_DesEncrypt(plain.data(), plain.data(), plain.size() - plain.size() % 8);
  return plain;
}

cJSON* ParseBody(const PeerFrame& frame) { return cJSON_Parse(frame.body.c_str()); }

std::string Text(cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : std::string("<none>");
}

double Number(cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}
}  // namespace

TEST_F(ComTaskTest, UnicastLeavesFromPort13554ToPort13554AndReportsTheSend) {
  // The monitor sent from port 40000; the answer still goes to 13554.
  sockaddr_in monitor = MonitorPeer::Address(kMonitorAddress, 40000);
  EXPECT_EQ(UDPSendBySocket(&monitor, 28, "abcd", 5), 80);
  PeerFrame frame;
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(frame.size, 80u);
  EXPECT_EQ(frame.command, 28);
  EXPECT_EQ(frame.body, std::string("abcd", 5));
  EXPECT_EQ(frame.to_port, kComUnicastPort);
  EXPECT_EQ(frame.from, kDoorAddress);
  EXPECT_EQ(frame.from_port, kComUnicastPort);

  EXPECT_GT(SendMonitorCommand(kMonitorAddress, 71, "{\"IP\":\"x\"}"), 0);
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(frame.body, std::string("{\"IP\":\"x\"}", 11));
}

TEST_F(ComTaskTest, UnicastReportsAFailedSend) {
  // Without SO_BROADCAST the kernel refuses the broadcast address: the failure
  // of the send is what the caller hears.
  EXPECT_EQ(UDPSendToIP("255.255.255.255", 28, "x", 1), -1);
  EXPECT_EQ(UDPSendToIP("10.77.5", 28, "x", 1), -1);
  EXPECT_EQ(UDPSendToIP(nullptr, 28, "x", 1), -1);
  std::string too_long(kComBodyMax + 1, 'x');
  EXPECT_EQ(UDPSendToIP(kMonitorAddress, 28, too_long.data(), too_long.size()), -1);
}

TEST_F(ComTaskTest, DeviceInfoIsBroadcastToPort13555) {
  EXPECT_EQ(BroadcastDeviceInfo(), 0);
  PeerFrame frame;
  ASSERT_TRUE(peer_.Receive(&frame));
  EXPECT_EQ(frame.command, 11);
  EXPECT_EQ(frame.to_port, kComBroadcastPort);
  EXPECT_EQ(frame.body, std::string(kUid) + '\0' + "1.1.23" + '\0');
}

TEST_F(ComTaskTest, BrokenDatagramsAreDroppedAndTheListenerStillAnswers) {
  LogLines logs;
  std::string body = "{}";
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool check_error;  // logged as a failed check (else dropped silently)
  };
  std::vector<Case> cases;
  auto plain = [&](uint8_t command) { return HandFrame(command, std::string("{}\0", 3), 80); };
  std::vector<uint8_t> frame = plain(60);
  frame[0] = 0xFE;
  frame[8] = CalcXorCheck(frame.data(), 8);
  cases.push_back({"wrong start mark", Encipher(frame), true});
  frame = plain(60);
  frame[1] = 0x0D;
  frame[8] = CalcXorCheck(frame.data(), 8);
  cases.push_back({"wrong second mark", Encipher(frame), true});
  frame = plain(60);
  frame[9] = 0x02;
  cases.push_back({"end mark 0x02", Encipher(frame), true});
  frame = plain(60);
  frame[8] ^= 0x40;
  cases.push_back({"wrong check byte", Encipher(frame), true});
  frame = plain(60);
  frame[3] = 0x03;
  frame[4] = 0xFF;  // L 1023 in an 80-byte datagram
  cases.push_back({"length past the datagram", Encipher(frame), true});
  frame = plain(60);
  frame[3] = 0x04;
  frame[4] = 0x00;
  cases.push_back({"length 1024", Encipher(frame), true});
  frame = plain(60);
  frame.resize(77);
  cases.push_back({"not whole blocks", Encipher(frame), true});
  cases.push_back({"one byte", {0xFD}, true});
  cases.push_back({"random bytes", std::vector<uint8_t>(1024, 0xA5), true});
  cases.push_back({"command 1", Encipher(plain(1)), false});
  cases.push_back({"command 118", Encipher(plain(118)), false});
  cases.push_back({"command 255", Encipher(plain(255)), false});

  PeerFrame answer;
  for (Case& c : cases) {
    logs.Clear();
    MonitorPeer::DeliverRaw(kComUnicastListener, c.data.data(), c.data.size());
    EXPECT_FALSE(peer_.Receive(&answer, 50)) << c.what;
    EXPECT_EQ(logs.Has("app:Check XOR ERROR "), c.check_error) << c.what;
  }
  // A good request after all that is answered.
  MonitorPeer::Deliver(kComUnicastListener, 60, std::string("{}\0", 3));
  ASSERT_TRUE(peer_.ReceiveCommand(61, &answer));
}

TEST_F(ComTaskTest, SearchIsAnsweredWithTheRingsBound) {
  BindInfo* entry = GetBindInfo(3);
  snprintf(entry->evidence, sizeof(entry->evidence), "%s", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  entry->flags = kBindFlagBound;
  MonitorPeer::Deliver(kComBroadcastListener, 7, std::string("{}\0", 3), 45000);
  PeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(8, &frame));
  EXPECT_EQ(frame.to_port, kComUnicastPort);
  cJSON* answer = ParseBody(frame);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Text(answer, "DoorIP"), kDoorAddress);
  EXPECT_EQ(Text(answer, "Mac"), kUid);
  EXPECT_EQ(Text(answer, "MonitorIP"), kMonitorAddress);
  EXPECT_EQ(Number(answer, "RingButton"), 1);
  EXPECT_EQ(Number(answer, "MaxRingButton"), 4);
  EXPECT_EQ(Number(answer, "RingButtonStatus"), 8);
  cJSON_Delete(answer);

  // Search is a broadcast command: on the unicast port it does nothing.
  MonitorPeer::Deliver(kComUnicastListener, 7, std::string("{}\0", 3));
  EXPECT_FALSE(peer_.Receive(&frame, 100));
}

// In multi-floor mode a search names a room code, a 32-bit number: one
// beyond it is no room of ours, on 32- and 64-bit builds alike (never one
// that wraps around onto ours).
TEST_F(ComTaskTest, MultiFloorSearchForARoomBeyond32BitsIsNotAnswered) {
  root_.WriteFile(kFloorRoomInfoFile,
                  std::string(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":303}]})") + '\0');
  ASSERT_EQ(FloorModeJudge(), 0);
  ASSERT_EQ(IsMultiFloorMode(), 1);
  LogLines logs;
  const char* refused[] = {"4296987599",  // 2^32 + 1020303
                           "5e9", "1e300", "-1e300", "-1"};
  for (const char* room : refused) {
    logs.Clear();
    MonitorPeer::Deliver(kComBroadcastListener, 7, std::string("{\"RoomNo\":") + room + "}" + '\0', 45000);
    EXPECT_TRUE(logs.Mentions("search for no room code from")) << room;
  }
  // The first answer is the one to our own room: none of the above was answered.
  MonitorPeer::Deliver(kComBroadcastListener, 7, std::string("{\"RoomNo\":1020303}") + '\0', 45000);
  PeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(8, &frame));
  cJSON* answer = ParseBody(frame);
  EXPECT_EQ(Number(answer, "DoorNo"), 1020303);
  cJSON_Delete(answer);
}

// In multi-floor mode a search that is no JSON is dropped with the parser's
// error position in the log; one without "RoomNo" is not an error.
TEST_F(ComTaskTest, MultiFloorSearchThatIsNoJsonIsLoggedAndNotAnswered) {
  root_.WriteFile(kFloorRoomInfoFile,
                  std::string(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":303}]})") + '\0');
  ASSERT_EQ(FloorModeJudge(), 0);
  ASSERT_EQ(IsMultiFloorMode(), 1);
  LogLines logs;
  const struct {
    std::string body;
    const char* error;  // the line logged, or null for none
  } cases[] = {
      {std::string("{\"RoomNo\":") + '\0', "error:<10 bytes, not JSON at byte "},
      {std::string("RoomNo") + '\0', "error:<6 bytes, not JSON at byte "},
      {"", "error:<0 bytes, not JSON at byte "},
      {std::string("{}") + '\0', nullptr},
  };
  for (const auto& c : cases) {
    logs.Clear();
    MonitorPeer::Deliver(kComBroadcastListener, 7, c.body, 45000);
    // The next search for our room is the first answer: the one above was not answered.
    MonitorPeer::Deliver(kComBroadcastListener, 7, std::string("{\"RoomNo\":1020303}") + '\0', 45000);
    PeerFrame frame;
    ASSERT_TRUE(peer_.ReceiveCommand(8, &frame)) << c.body;
    cJSON* answer = ParseBody(frame);
    EXPECT_EQ(Number(answer, "DoorNo"), 1020303) << c.body;
    cJSON_Delete(answer);
    if (c.error != nullptr) {
      EXPECT_TRUE(logs.Mentions(c.error)) << c.body;
    } else {
      EXPECT_FALSE(logs.Mentions("error:")) << c.body;
    }
  }
}

TEST_F(ComTaskTest, RunningListenersAnswerSearchByUidAndSurviveOverlongDatagrams) {
  ASSERT_EQ(ComTaskInit(), 0);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in own_address = MonitorPeer::Address(kMonitorAddress, 0);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&own_address), sizeof(own_address)), 0);
  // Broadcast, as monitors search: the monitor's own socket shares port 13555.
  sockaddr_in door = MonitorPeer::Address("10.77.5.255", kComBroadcastPort);
  uint8_t request[kComFrameMax];
  std::string uid = std::string(kUid) + '\0';
  int size = ComPacketBuild(12, uid.data(), uid.size(), kComFillerLong, request, sizeof(request));
  ASSERT_GT(size, 0);
  // The listeners start on their own threads: ask until they answer.
  PeerFrame frame;
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    sendto(sock, request, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&door), sizeof(door));
    answered = peer_.ReceiveCommand(13, &frame, 100);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(frame.from_port, kComUnicastPort);
  // This answer carries only 1 to 8 filler bytes: 7 + 41 + 8.
  EXPECT_EQ(frame.size, 56u);
  // A socket-address record of the door station (port 8888), then UID and version.
  ASSERT_GE(frame.body.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(frame.body[2]), 8888 >> 8);
  EXPECT_EQ(static_cast<uint8_t>(frame.body[3]), 8888 & 0xFF);
  in_addr own;
  inet_pton(AF_INET, kDoorAddress, &own);
  EXPECT_EQ(memcmp(frame.body.data() + 4, &own, 4), 0);
  EXPECT_EQ(frame.body.substr(16), std::string(kUid) + '\0' + "1.1.23" + '\0');

  // A datagram longer than a listener takes is cut and refused, and the
  // listener goes on answering.
  std::vector<uint8_t> overlong(4000, 0x42);
  sockaddr_in unicast = MonitorPeer::Address(kDoorAddress, kComUnicastPort);
  sendto(sock, overlong.data(), overlong.size(), 0, reinterpret_cast<sockaddr*>(&unicast), sizeof(unicast));
  sendto(sock, overlong.data(), overlong.size(), 0, reinterpret_cast<sockaddr*>(&door), sizeof(door));
  uint8_t skills[kComFrameMax];
  size = ComPacketBuild(60, nullptr, 0, kComFillerLong, skills, sizeof(skills));
  sendto(sock, skills, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&unicast), sizeof(unicast));
  EXPECT_TRUE(peer_.ReceiveCommand(61, &frame));
  close(sock);
}
