// Floor events and auto-bind: searches with their repeats, handshakes to known
// monitors, "BindMonitor" until acknowledged, the command queue, and timer 26.
// The 10 ms steps are driven by the test (FloorEventStepAll) except where the
// timing on the wire is checked with the real event thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Common/Cipher.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/SecretText.h"
#include "Common/TimeTask.h"
#include "Floor/FloorComtask.h"
#include "Floor/FloorConfig.h"
#include "Floor/FloorEvent.h"
#include "FloorPeer.h"
#include "JsonMember.h"
#include "LogLines.h"
#include "TestRoot.h"

namespace {
constexpr const char* kUid = "02:D0:0E:77:00:07";
constexpr uint32_t kRoom2 = 1020303;
constexpr uint32_t kRoom3 = 1020304;

StaticConfig* Board() { return const_cast<StaticConfig*>(GetStaticConfig()); }

void Steps(int count) {
  for (int i = 0; i < count; ++i) FloorEventStepAll();
}

class FloorAutoBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.Start()) GTEST_SKIP() << "needs root for private networks";
    root_.WriteFile("/DeviceInfo/CustomerMac.conf", std::string(kUid) + "\n");
    root_.WriteFile(
        kFloorRoomInfoFile,
        std::string(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":2,"RoomNo":303},{"RingButton":3,"RoomNo":304}]})") +
            '\0');
    LoadPacketCipherSetting();
    FloorModeJudge();
  }
  // The floor threads a case started stop with it, before its log tap and
  // peer go: they would log and send on into both.
  void TearDown() override { FloorComtaskStop(); }

  // The monitor of a room answers a search or handshake (by its token).
  static void Answer(uint8_t command, const std::string& request, uint32_t room, int extension = 1) {
    std::string answer = FloorMessage(JsonMember(request, "Token").c_str(), "Monitor", "SubDoor", kFloorPeerAddress,
                                      room, kRoom3, extension);
    Deliver(command, answer);
  }

  static void Deliver(uint8_t command, const std::string& json) {
    FloorPeer::Deliver(kFloorUnicastListener, command, json);
  }

  LogLines logs_;
  TestRoot root_;
  FloorPeer peer_;
};
}  // namespace

TEST_F(FloorAutoBindTest, AnUnansweredSearchIsBroadcastSixTimesThenFails) {
  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  EXPECT_EQ(logs_.CountLines("Auto bind [3] 1020304"), 1);
  EXPECT_EQ(logs_.CountLines("SearchType(1)"), 1);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame));
  EXPECT_EQ(frame.to_port, kFloorBroadcastPort);
  std::string token = JsonMember(frame.body, "Token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}"))) << token;
  EXPECT_EQ(JsonMember(frame.body, "LocalDevType"), "SubDoor");
  EXPECT_EQ(JsonMember(frame.body, "RemoteDevType"), "Monitor");
  EXPECT_EQ(JsonMember(frame.body, "IP"), kFloorDoorAddress);
  EXPECT_EQ(JsonMember(frame.body, "SrcRoom"), "1020304");
  EXPECT_EQ(JsonMember(frame.body, "DstRoom"), "1020304");
  EXPECT_EQ(JsonMember(frame.body, "DstExtension"), "1");

  for (int repeat = 1; repeat <= 5; ++repeat) {
    Steps(19);
    EXPECT_TRUE(peer_.Quiet(20)) << repeat;
    Steps(1);
    ASSERT_TRUE(peer_.ReceiveCommand(1, &frame)) << repeat;
    EXPECT_EQ(JsonMember(frame.body, "Token"), token);
  }
  EXPECT_EQ(logs_.CountLines("SearchType(1)"), 1);
  Steps(20);
  EXPECT_EQ(GetFloorEventCount(kFloorMonitorClass), 0);
  EXPECT_TRUE(peer_.Quiet(50));
  // A late answer finds no event any more.
  Answer(2, frame.body, kRoom3);
  EXPECT_TRUE(peer_.Quiet(50));
  EXPECT_EQ(GetFloorDeviceCount(), 0);
}

TEST_F(FloorAutoBindTest, TheFoundMonitorGetsBindMonitorUntilItAcknowledges) {
  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  FloorPeerFrame search;
  ASSERT_TRUE(peer_.ReceiveCommand(1, &search));
  Steps(20);  // one repeat: the answer may come to any of them
  ASSERT_TRUE(peer_.ReceiveCommand(1, &search));
  Answer(2, search.body, kRoom3, 7);

  FloorPeerFrame bind;
  ASSERT_TRUE(peer_.ReceiveCommand(45, &bind));
  EXPECT_EQ(bind.to_port, kFloorUnicastPort);
  EXPECT_EQ(JsonMember(bind.body, "Token"), JsonMember(search.body, "Token"));
  EXPECT_EQ(JsonMember(bind.body, "Mac"), kUid);
  EXPECT_EQ(JsonMember(bind.body, "MonitorIP"), kFloorPeerAddress);
  EXPECT_EQ(JsonMember(bind.body, "RingButton"), "1");
  EXPECT_EQ(JsonMember(bind.body, "MaxRingButton"), "4");
  EXPECT_EQ(JsonMember(bind.body, "RingButtonStatus"), "0");
  EXPECT_EQ(JsonMember(bind.body, "SrcRoom"), "1020304");
  // The answering monitor is remembered with its extension.
  char address[16] = "";
  EXPECT_EQ(FindFloorDeviceNetInfo(kRoom3, 7, "Monitor", address, sizeof(address)), 1);
  EXPECT_STREQ(address, kFloorPeerAddress);

  // Two unanswered sends, each repeated 200 ms later; the third is acknowledged.
  for (int resend = 0; resend < 2; ++resend) {
    Steps(19);
    EXPECT_TRUE(peer_.Quiet(20));
    Steps(1);
    ASSERT_TRUE(peer_.ReceiveCommand(45, &bind)) << resend;
  }
  Deliver(42, bind.body);
  Steps(20);
  EXPECT_EQ(GetFloorEventCount(kFloorMonitorClass), 0);
  Steps(40);
  EXPECT_TRUE(peer_.Quiet(50));
}

TEST_F(FloorAutoBindTest, BindMonitorIsSentSixTimesAtMost) {
  ASSERT_EQ(CreateFloorBindMonitorEvent(2), 0);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame));
  EXPECT_EQ(JsonMember(frame.body, "DstRoom"), "1020303");
  Answer(2, frame.body, kRoom2);
  int sends = 0;
  for (int tick = 0; tick < 200; ++tick) {
    if (tick % 20 == 0) {
      while (peer_.ReceiveCommand(45, &frame, 50)) {
        ++sends;
        EXPECT_EQ(JsonMember(frame.body, "MaxRingButton"), "3");
      }
    }
    FloorEventStepAll();
  }
  EXPECT_EQ(sends, 6);
  EXPECT_EQ(logs_.CountLines("Get Ack fail. Cmd send fail."), 1);
  EXPECT_EQ(GetFloorEventCount(kFloorMonitorClass), 0);
}

TEST_F(FloorAutoBindTest, AKnownMonitorGetsAHandshakeAndASilentOneIsSearchedAgain) {
  ASSERT_EQ(UpdateFloorDeviceNetInfo(kFloorPeerAddress, kRoom3, 1, "Monitor"), 0);
  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(39, &frame));
  EXPECT_EQ(frame.to_port, kFloorUnicastPort);
  EXPECT_EQ(JsonMember(frame.body, "DstRoom"), "1020304");
  // No answer within 200 ms: the address is forgotten and the room searched.
  Steps(20);
  EXPECT_EQ(GetFloorDeviceCount(), 0);
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame));
  EXPECT_EQ(logs_.CountLines("SearchType(1)"), 1);  // the handshake was no search
  Answer(2, frame.body, kRoom3);
  ASSERT_TRUE(peer_.ReceiveCommand(45, &frame));
  EXPECT_EQ(GetFloorDeviceCount(), 1);

  // The next attempt starts with a handshake again, answered this time.
  Deliver(42, frame.body);
  Steps(20);
  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  ASSERT_TRUE(peer_.ReceiveCommand(39, &frame));
  Answer(40, frame.body, kRoom3);
  ASSERT_TRUE(peer_.ReceiveCommand(45, &frame));
  EXPECT_EQ(JsonMember(frame.body, "MonitorIP"), kFloorPeerAddress);
}

TEST_F(FloorAutoBindTest, TimerBindSearchesForUnboundRingsWithARoomSixtyTimesAtMost) {
  Board()->ring_button_count = 2;
  BindInfo* bound = GetBindInfo(3);
  snprintf(bound->evidence, sizeof(bound->evidence), "%s", "3c1b2a39-4857-4666-8a7b-8c9dae0f1024");
  bound->flags = kBindFlagBound;

  StartTimeTask(TIMER_BIND, 1);
  TimeTaskTick();
  EXPECT_EQ(logs_.CountLines("Auto bind [2] 1020303"), 1);
  EXPECT_EQ(logs_.CountLines("Auto bind [3] 1020304"), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_BIND), 1000u);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame));
  EXPECT_EQ(JsonMember(frame.body, "DstRoom"), "1020303");

  for (int i = 0; i < 70; ++i) {
    FloorAutoBindTimerEvent();
    Steps(130);  // each attempt ends (search failed) before the next
  }
  EXPECT_EQ(logs_.CountLines("Auto bind [2] 1020303"), 60);
  EXPECT_EQ(GetFloorEventCount(kFloorMonitorClass), 0);

  // A one-button panel only looks at index 3.
  Board()->ring_button_count = 1;
  bound->flags = 0;
  FloorAutoBindTimerEvent();
  EXPECT_EQ(logs_.CountLines("Auto bind [3] 1020304"), 1);
}

TEST_F(FloorAutoBindTest, RoomsWithoutUnitOrRoomAreNotSearched) {
  root_.WriteFile(kFloorRoomInfoFile,
                  std::string(R"({"AreaNo":1,"UnitNo":0,"Info":[{"RingButton":3,"RoomNo":304}]})") + '\0');
  FloorModeJudge();
  EXPECT_EQ(CreateFloorBindMonitorEvent(3), -1);
  EXPECT_EQ(logs_.CountLines("Dst Room error 1000304"), 1);
  EXPECT_EQ(GetFloorEventCount(kFloorMonitorClass), 0);
  EXPECT_TRUE(peer_.Quiet(50));
}

TEST_F(FloorAutoBindTest, QueuedCommandsAreRepeatedUntilAcknowledged) {
  std::string body = FloorMessage("q00000000001", "SubDoor", "Monitor", kFloorDoorAddress, kRoom3, 1020101);
  ASSERT_EQ(QueueFloorUnicastCmd(3, "q00000000001", body.c_str(), kFloorPeerAddress, 3), 0);
  FloorPeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(3, &frame));
  EXPECT_EQ(frame.body, body);
  Steps(20);
  ASSERT_TRUE(peer_.ReceiveCommand(3, &frame));
  Deliver(42, body);
  Steps(20);
  EXPECT_EQ(logs_.CountLines("Get Ack. Cmd send success."), 1);
  EXPECT_EQ(GetFloorEventCount(kFloorCommandClass), 0);

  // Never acknowledged: six sends, then given up.
  std::string other = FloorMessage("q00000000002", "SubDoor", "Monitor", kFloorDoorAddress, kRoom3, 1020101);
  ASSERT_EQ(QueueFloorUnicastCmd(5, "q00000000002", other.c_str(), kFloorPeerAddress, 3), 0);
  int sends = 0;
  for (int tick = 0; tick <= 200; ++tick) {
    if (tick % 20 == 0) {
      while (peer_.ReceiveCommand(5, &frame, 50)) ++sends;
    }
    FloorEventStepAll();
  }
  EXPECT_EQ(sends, 6);
  // The body as every floor log line shows it: its token masked.
  EXPECT_EQ(logs_.CountLines("Get Ack fail. Cmd send fail.  Takeup " + MaskSecrets(other.c_str())), 1);
  EXPECT_EQ(GetFloorEventCount(kFloorCommandClass), 0);

  // A repeated broadcast: the first and the given number of repeats.
  ASSERT_EQ(QueueFloorBroadcastCmd(21, "q00000000003", "{}", 2, 3), 0);
  sends = 0;
  for (int tick = 0; tick <= 80; ++tick) {
    if (tick % 20 == 0) {
      while (peer_.ReceiveCommand(21, &frame, 50)) ++sends;
    }
    FloorEventStepAll();
  }
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(GetFloorEventCount(kFloorCommandClass), 0);
}

TEST_F(FloorAutoBindTest, TheEventThreadRepeatsEvery200MsOnTheWire) {
  ASSERT_EQ(FloorComtaskInit(), 0);
  // The receiver starts on its own thread: wait until it acknowledges.
  FloorPeerFrame frame;
  bool receiving = false;
  for (int attempt = 0; attempt < 50 && !receiving; ++attempt) {
    std::string token = "w" + std::to_string(attempt);
    ASSERT_TRUE(peer_.SendUnicast(3, FloorMessage(token.c_str(), "Monitor", "SubDoor", kFloorPeerAddress, 1, kRoom3)));
    receiving = peer_.ReceiveCommand(42, &frame, 100);
  }
  ASSERT_TRUE(receiving);

  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  std::vector<std::chrono::steady_clock::time_point> seen;
  while (seen.size() < 6 && peer_.ReceiveCommand(1, &frame, 2000)) seen.push_back(frame.when);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 1; i < seen.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count();
    EXPECT_GE(gap, 150) << i;
    // At most a late wake-up apart (the time scale stretches it on a crowded machine).
    EXPECT_LT(gap, ScaledTestMs(2000)) << i;
  }
  // No seventh search: the event has failed.
  EXPECT_FALSE(peer_.ReceiveCommand(1, &frame, 400));

  // The peer answers the next attempt and acknowledges the second BindMonitor.
  ASSERT_EQ(CreateFloorBindMonitorEvent(3), 0);
  ASSERT_TRUE(peer_.ReceiveCommand(1, &frame, 2000));
  ASSERT_TRUE(peer_.SendUnicast(2, FloorMessage(JsonMember(frame.body, "Token").c_str(), "Monitor", "SubDoor",
                                                kFloorPeerAddress, kRoom3, kRoom3)));
  std::vector<std::chrono::steady_clock::time_point> binds;
  while (binds.size() < 2 && peer_.ReceiveCommand(45, &frame, 2000)) binds.push_back(frame.when);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(binds[1] - binds[0]).count(), 150);
  ASSERT_TRUE(peer_.SendUnicast(42, frame.body));
  EXPECT_FALSE(peer_.ReceiveCommand(45, &frame, 400));
}
