// Device events from monitors: live video open and close with the view timer,
// panel options, the detection zone and its broadcast, doorbell feedback and
// QR-code results; and the masking of secrets in logged bodies.
#include "Common/DeviceEvent.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComCommandFixture.h"
#include "Common/CustomerConfig.h"
#include "Common/Global.h"
#include "Common/MonitorList.h"
#include "Common/SecretText.h"
#include "Common/TimeTask.h"
#include "Media/OsdImage.h"
#include "Peripheral/Peripheral.h"
#include "orvi/OrviConfig.h"

namespace {
// A second monitor address, so two viewers of the same ring can be counted separately from
// MonitorAddress().
const uint32_t kOtherMonitor = inet_addr("10.77.5.9");

std::string EvidenceJson(const char* evidence, const std::string& members = "") {
  // The extra members are appended right after BindEvidence, so each must begin with a comma.
  return Json("{\"BindEvidence\":\"" + std::string(evidence) + "\"" + members + "}");
}
}  // namespace

TEST(SecretText, MasksSecretMembersAndBrokenTextsThatNameThem) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Each case pairs a logged text with what MaskSecrets must show. Values of members named as
  // secrets become "***" at any depth, inside arrays too. A number value becomes a quoted "***",
  // an empty value stays empty, and members such as RoomNo and Mac are shown as they are.
  const Case cases[] = {
      {"{\"BindEvidence\":\"abc\",\"x\":1}", "{\"BindEvidence\":\"***\",\"x\":1}"},
      {"{\"a\":{\"OldPassword\":\"p\",\"WifiPsw\":\"q\",\"pwd\":\"\"}}",
       "{\"a\":{\"OldPassword\":\"***\",\"WifiPsw\":\"***\",\"pwd\":\"\"}}"},
      {"{\"List\":[{\"AdminPswd\":\"1234\"},{\"Token\":7}]}",
       "{\"List\":[{\"AdminPswd\":\"***\"},{\"Token\":\"***\"}]}"},
      {"{\"RoomNo\":5,\"Mac\":\"AA\"}", "{\"RoomNo\":5,\"Mac\":\"AA\"}"},
      // A text that does not parse shows its length and where it broke, never its bytes.
      {"{\"BindEvidence\":\"abc\"", "<21 bytes, not JSON at byte 20>"},
      {"plain text", "<10 bytes, not JSON at byte 0>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text), c.shown) << c.text;
  // A null pointer gives an empty result, the same as an empty text.
  EXPECT_EQ(MaskSecrets(static_cast<const char*>(nullptr)), "");

  std::string error;
  EXPECT_EQ(ParseJsonText("{\"a\":1,}", &error), nullptr);
  // The text is 8 bytes long and breaks at byte 7, the closing brace that follows a trailing
  // comma.
  EXPECT_EQ(error, "<8 bytes, not JSON at byte 7>");
  EXPECT_EQ(ParseJsonText("{\"password\" \"x\"}", &error), nullptr);
  // Byte 12 is the opening quote of "x", where the colon is missing. The member name is a secret,
  // yet the error shows only the length and position, never the text.
  EXPECT_EQ(error, "<16 bytes, not JSON at byte 12>");
  cJSON* parsed = ParseJsonText("{\"a\":1}", &error);
  EXPECT_NE(parsed, nullptr);
  // On success the caller owns the returned tree and must free it.
  cJSON_Delete(parsed);
}

// A body that is not a JSON object is logged masked, under the name of the
// handler that received it (the shared parser is not the one to look for).
TEST(SecretText, ObjectParserLogsUnderTheCallersName) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The tap records the function name and message of each log call. It is removed before the
  // asserts, so a failing assert cannot leave it in place for later tests.
  DebugLogSetTap([&](int, const char* func, const char* message) { lines.emplace_back(func, message); });
  EXPECT_EQ(ParseJsonObjectLogged("[{\"BindEvidence\":\"abc\"}]"), nullptr);
  DebugLogSetTap(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // TestBody is the googletest method the test's code runs in, so the line is logged under the
  // caller's name and not the parser's.
  EXPECT_EQ(lines[0].first, "TestBody");
  EXPECT_EQ(lines[0].second, "error:[{\"BindEvidence\":\"***\"}]");
}

TEST_F(ComCommandTest, OpenVideoFromIdleStartsViewingWithTheAutoClose) {
  LogLines logs;
  HandleOpenVideoEvent(0, MonitorAddress());
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  // Opening from idle sets the media status to MONITOR, starts the auto-close countdown at 12000,
  // and counts one monitor on ring 0.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 12000u);
  EXPECT_EQ(GetRingMonitorCount(0), 1);
  EXPECT_TRUE(logs.Has("COM_ORDER_OPENVIDEO 0 status:0 Online:1"));
  // Opening again while viewing keeps a running countdown.
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 700);
  // A second open from another monitor raises the count to 2 but leaves the 700 countdown as it
  // was.
  HandleOpenVideoEvent(0, kOtherMonitor);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 700u);
  EXPECT_EQ(GetRingMonitorCount(0), 2);
  EXPECT_EQ(GetMediaStatus(), MONITOR);
}

TEST_F(ComCommandTest, OpenVideoWhileRingingShortensTheAutoClose) {
  SetCallRing(3);
  SetMediaStatus(RING);
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 12000);
  LogLines logs;
  HandleOpenVideoEvent(3, MonitorAddress());
  // While the ring is sounding, an open lowers the 12000 countdown to 6000, and the status stays
  // RING.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 6000u);
  EXPECT_EQ(GetMediaStatus(), RING);
  EXPECT_TRUE(logs.Has("status:0x2 3 3"));
  // In a talk the countdown is left alone.
  SetMediaStatus(TALKING_MONITOR);
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 900);
  HandleOpenVideoEvent(3, kOtherMonitor);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 900u);
  // LvMsg changes nothing.
  SetMediaStatus(LvMsg);
  HandleOpenVideoEvent(0, MonitorAddress());
  EXPECT_EQ(GetMediaStatus(), LvMsg);
}

TEST_F(ComCommandTest, ClosingTheTalkingMonitorsVideoEndsItsTalk) {
  // The stream client count is set directly so that the close handler sees viewers still attached.
  GetBindInfo(3)->RtspClientCount = 2;  // both monitors pull the ring's stream
  SetCallRing(3);
  HandleOpenVideoEvent(3, MonitorAddress());
  HandleOpenVideoEvent(3, kOtherMonitor);
  SetMediaStatus(TALKING_MONITOR);
  SetTalkingMonitor(MonitorAddress());
  StartTimeTask(TIMER_TAKEOFF_DB_CHK, 100);
  LogLines logs;
  // Closing by the talking monitor stops the TAKEOFF_DB_CHK timer, clears the talking monitor, and
  // lowers the ring's monitor count from 2 to 1.
  HandleCloseVideoEvent(3, MonitorAddress());
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF_DB_CHK));
  EXPECT_EQ(GetTalkingMonitor(), 0u);
  EXPECT_EQ(GetRingMonitorCount(3), 1);
  EXPECT_TRUE(logs.Has("COM_ORDER_CLOSEVIDEO 3 rtspcnt:2 mCnt:1 p2pCnt:-1 sipCnt:0 status:3"));
  // The other monitor still views: the talk ends, the view stays.
  EXPECT_FALSE(logs.Has("totally closed"));
  EXPECT_EQ(GetMediaStatus(), MONITOR);

  // When the last viewer leaves, the view closes whole.
  GetBindInfo(3)->RtspClientCount = 0;
  // With the client count at 0 and the last monitor leaving, the status returns to NORMAL and the
  // audio mode is set to 5.
  HandleCloseVideoEvent(3, kOtherMonitor);
  EXPECT_TRUE(logs.Has("totally closed"));
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_EQ(Per_GetAudioIOMode(), 5);
}

TEST_F(ComCommandTest, ClosingVideoNeverEndsACloudOrSipTalk) {
  // In a cloud or SIP talk, a close still clears the talking monitor but keeps the media status.
  for (int status : {TALKING_CLOUD, TALKING_SIP}) {
    GetBindInfo(0)->RtspClientCount = 1;
    HandleOpenVideoEvent(0, MonitorAddress());
    SetMediaStatus(status);
    SetTalkingMonitor(MonitorAddress());
    HandleCloseVideoEvent(0, MonitorAddress());
    EXPECT_EQ(GetMediaStatus(), status);
    EXPECT_EQ(GetTalkingMonitor(), 0u);
  }
}

TEST_F(ComCommandTest, ClosingWithoutListedMonitorsIsLogged) {
  SetMediaStatus(TALKING_MONITOR);
  SetTalkingMonitor(kOtherMonitor);
  LogLines logs;
  // No open was counted on ring 0, so the close finds zero monitors, logs it, and still resets the
  // status to NORMAL.
  HandleCloseVideoEvent(0, MonitorAddress());
  EXPECT_TRUE(logs.Has("-------------illegal monitor count 0 RTSP:0"));
  EXPECT_EQ(GetMediaStatus(), NORMAL);
}

TEST_F(ComCommandTest, PanelConfigurationNeedsTheEvidenceAndSavesChanges) {
  CustomerConfig* config = GetCustomerConfig();
  config->door_gate_sel = 0;
  config->qr_available = 1;
  // Command 92 with a wrong evidence changes no value and creates no file.
  Send(92, EvidenceJson(kWrongEvidence, ",\"DoorGateSel\":\"2\""));
  EXPECT_EQ(config->door_gate_sel, 0);
  EXPECT_FALSE(board_.root.Exists("/DeviceInfo/CustomerConfig.txt"));
  // The same values change nothing and write nothing.
  Send(92, EvidenceJson(kEvidence0, ",\"DoorGateSel\":\"0\",\"QRAvailable\":\"1\""));
  EXPECT_FALSE(board_.root.Exists("/DeviceInfo/CustomerConfig.txt"));
  Send(92, EvidenceJson(kEvidence0, ",\"DoorGateSel\":\"2\""));
  EXPECT_EQ(config->door_gate_sel, 2);
  // A real change is saved, and the file stores the value as a decimal string. Evidence from ring
  // 3 is accepted as well as ring 0.
  EXPECT_NE(board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"DoorGateSel\":\"2\""), std::string::npos);
  Send(92, EvidenceJson(kEvidence3, ",\"QRAvailable\":\"0\""));
  EXPECT_EQ(config->qr_available, 0);
  EXPECT_NE(board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"QRAvailable\":\"0\""), std::string::npos);
  // Values that are no byte in decimal text are refused.
  LogLines logs;
  // Both values are refused: 256 does not fit in a byte, and the number 1 is not a decimal string.
  // Neither member changes, and each refusal is logged.
  Send(92, EvidenceJson(kEvidence3, ",\"DoorGateSel\":\"256\",\"QRAvailable\":1"));
  EXPECT_EQ(config->door_gate_sel, 2);
  EXPECT_EQ(config->qr_available, 0);
  EXPECT_TRUE(logs.Has("DoorGateSel: 256 refused"));
  EXPECT_TRUE(logs.Has("QRAvailable: not a decimal text"));
}

TEST_F(ComCommandTest, DetectionZoneReachesTheDataPointsAndIsBroadcast) {
  ASSERT_EQ(Orvi_GetAlarmZoneEnable(), 0);
  // A wrong evidence leaves the zone at its starting width of 100.
  Send(96, EvidenceJson(kWrongEvidence, ",\"ZoneEn\":1,\"x\":10,\"y\":20,\"width\":50,\"height\":40"));
  EXPECT_EQ(Orvi_GetAlarmZone().width, 100);
  Send(96, EvidenceJson(kEvidence0, ",\"ZoneEn\":1,\"x\":10,\"y\":20,\"width\":50,\"height\":40"));
  AlarmZone zone = Orvi_GetAlarmZone();
  EXPECT_EQ(zone.x, 10);
  EXPECT_EQ(zone.y, 20);
  EXPECT_EQ(zone.width, 50);
  EXPECT_EQ(zone.height, 40);
  EXPECT_EQ(Orvi_GetAlarmZoneEnable(), 1);
  // The zone is saved to alarm_zone with width and height written as xlen and ylen.
  EXPECT_EQ(board_.root.ReadFile("/DeviceInfo/orvi.cfgs/alarm_zone"),
            "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":50,\"ylen\":40}}");
  // Every bind entry's monitors hear the zone (command 97), bound or not:
  // once for the new zone and once more for the switch.
  std::vector<PeerFrame> heard;
  PeerFrame frame;
  while (heard.size() < 8 && peer_.ReceiveCommand(97, &frame)) heard.push_back(frame);
  // Exactly eight frames of command 97 are expected, all sent to the broadcast port and all
  // carrying the new width.
  ASSERT_EQ(heard.size(), 8u);
  std::string last_of_ring0;
  for (const PeerFrame& one : heard) {
    EXPECT_EQ(one.to_port, kComBroadcastPort);
    EXPECT_EQ(JsonMember(one.body, "width"), "50");
    if (JsonMember(one.body, "BindEvidence") == kEvidence0) last_of_ring0 = one.body;
  }
  // The last frame for ring 0's evidence carries ZoneEn 1, so the switch message comes after the
  // zone message.
  EXPECT_EQ(JsonMember(last_of_ring0, "ZoneEn"), "1");
  // A zone without the switch keeps the enable; absent values count as 0.
  Send(96, EvidenceJson(kEvidence0, ",\"ZoneEn\":1,\"width\":30"));
  zone = Orvi_GetAlarmZone();
  EXPECT_EQ(zone.x, 0);
  EXPECT_EQ(zone.width, 30);
  EXPECT_EQ(zone.height, 0);
  EXPECT_EQ(Orvi_GetAlarmZoneEnable(), 1);
  // A body with no ZoneEn member turns detection off.
  Send(96, EvidenceJson(kEvidence0, ""));
  EXPECT_EQ(Orvi_GetAlarmZoneEnable(), 0);
}

TEST_F(ComCommandTest, DoorBellFeedbackAndReservedCommand) {
  LogLines logs;
  SetMediaStatus(RING);
  // Feedback bodies (command 107) are logged while the status is RING.
  Send(107, Json("{\"result\":1}"));
  EXPECT_TRUE(logs.Has("doorbell feedback:{\"result\":1}"));
  Send(107, Json("{\"result\""));
  // The 9-byte broken body is logged only as its length and the break at byte 8.
  EXPECT_TRUE(logs.Has("error:<9 bytes, not JSON at byte 8>"));
  Send(107, EvidenceJson(kWrongEvidence, ",\"result\":1"));
  // A wrong evidence is logged as masked, never as its value.
  EXPECT_TRUE(logs.Has("Verify Fail ***"));
  Send(98, Json("{\"x\":1}"));
  // Command 98 leaves the media status as it was.
  EXPECT_EQ(GetMediaStatus(), RING);
}

TEST_F(ComCommandTest, QRCodeResultBeepsOncePerSecond) {
  LogLines logs;
  Send(117, EvidenceJson(kEvidence0));
  // A body with no Result is logged with its evidence masked and starts no feedback timer.
  EXPECT_TRUE(logs.Has("error:{\"BindEvidence\":\"***\"}"));
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_QR_FEEDBACK));
  Send(117, EvidenceJson(kWrongEvidence, ",\"Result\":0"));
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_QR_FEEDBACK));
  Send(117, EvidenceJson(kEvidence0, ",\"Result\":0"));
  // Result 0 with a valid evidence starts the QR feedback countdown at 100 and beeps once.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_QR_FEEDBACK), 100u);
  EXPECT_EQ(logs.Count("beep 4 "), 1);
  Send(117, EvidenceJson(kEvidence0, ",\"Result\":\"any\""));
  // A second result sent right after, while that countdown still runs, adds no beep.
  EXPECT_EQ(logs.Count("beep 4 "), 1);
  Send(117, Json("{\"Result\""));
  EXPECT_TRUE(logs.Has("error:<9 bytes, not JSON at byte 8>"));
}

TEST_F(ComCommandTest, QRCodeGoesToTheRingsMonitors) {
  SendQRCodeToMonitor(3, "QR-TEXT");
  PeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(116, &frame));
  // The QR text goes out as command 116 with ring 3's evidence, the text itself, and the fixture's
  // UID.
  EXPECT_EQ(JsonMember(frame.body, "BindEvidence"), kEvidence3);
  EXPECT_EQ(JsonMember(frame.body, "QRCode"), "QR-TEXT");
  EXPECT_EQ(JsonMember(frame.body, "UID"), kFixtureUid);
}
