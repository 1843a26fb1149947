// Monitor-protocol commands on the unicast listener: the dispatch table, and
// each command's answer and effect, refusals of wrong evidence and of short
// bodies, and secrets kept out of the log.
#include "Common/WifiConfig.h"
#include "Common/ComCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ComCommandFixture.h"
#include "Common/AdvanceSetting.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/MonitorList.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "Database/OperationLog.h"
#include "Floor/FloorConfig.h"
#include "Media/IRManage.h"
#include "Media/Video.h"
#include "Media/QRDetect.h"
#include "OperationLogRows.h"
#include "PrivateMounts.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/InputControl.h"
#include "SqliteShell.h"
#include "ThrottledLines.h"
#include "TimerEventRace.h"
#include "WaitUntil.h"
#include "orvi/OrviConfig.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

// The protocol's unicast command numbers. Exactly these, and no other value, must get a handler
// slot.
TEST(ComCommandTable, EveryCommandOfTheProtocolHasItsSlotAndNoOther) {
  const std::set<int> commands = {2,  3,  9,  14, 15, 19, 20, 24, 25, 26, 27, 28,  36,  37,
                                  38, 41, 42, 43, 45, 46, 52, 53, 56, 60, 62, 64,  65,  70,
                                  72, 74, 76, 81, 85, 88, 89, 90, 92, 96, 98, 107, 110, 117};
  // The count checks the list itself: a std::set merges a doubled entry silently, so a typo would
  // otherwise go unnoticed.
  EXPECT_EQ(commands.size(), 42u);
  // The loop reaches -1 and 256, so values just outside a byte are checked to give 0 as well.
  for (int command = -1; command <= 256; ++command) {
    EXPECT_EQ(ComIsUnicastCommand(command), commands.count(command) ? 1 : 0) << command;
  }
}

TEST_F(ComCommandTest, TakeUpAnswersAndStartsTheMonitorTalk) {
  // Ring 3 is calling and its takeoff timer runs. A take up must stop that timer and start the
  // video auto-close countdown in its place.
  SetCallRing(3);
  SetMediaStatus(RING);
  StartTimeTask(TIMER_TAKEOFF, 12000);
  // The first body byte 0 asks for a monitor talk. The evidence belongs to ring 3, the ring that
  // is calling.
  Send(2, Raw({0}, kEvidence3));
  PeerFrame frame;
  ASSERT_TRUE(Answer(2, &frame));
  EXPECT_EQ(frame.body, std::string("\x38\xE2", 2));
  EXPECT_EQ(GetMediaStatus(), TALKING_MONITOR);
  EXPECT_EQ(GetTalkingMonitor(), MonitorAddress());
  EXPECT_EQ(GetCurrentRing(), 3);
  EXPECT_EQ(GetCallRing(), 3);
  // Twelve seconds, the same countdown a keep-alive sets while monitoring.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 12000u);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF));

  // A second monitor of the talking ring hears that the call is taken.
  Send(2, Raw({0}, kEvidence3));
  ASSERT_TRUE(Answer(87, &frame));
  EXPECT_EQ(JsonMember(frame.body, "UID"), kFixtureUid);
  EXPECT_EQ(JsonMember(frame.body, "BindEvidence"), kEvidence3);
  EXPECT_EQ(GetMediaStatus(), TALKING_MONITOR);
  // A monitor of another ring gets nothing.
  Send(2, Raw({0}, kEvidence0));
  EXPECT_FALSE(Answered(87));
  EXPECT_EQ(GetCurrentRing(), 3);
}

TEST_F(ComCommandTest, CloudTakeUpWhileRingingKeepsTheCallRing) {
  // Body byte 1 asks for a cloud talk. The current ring follows the evidence (3), while the call
  // ring keeps its value 0.
  SetCallRing(0);
  SetMediaStatus(RING);
  Send(2, Raw({1}, kEvidence3));
  PeerFrame frame;
  ASSERT_TRUE(Answer(2, &frame));
  EXPECT_EQ(GetMediaStatus(), TALKING_CLOUD);
  EXPECT_EQ(GetCallRing(), 0);
  EXPECT_EQ(GetCurrentRing(), 3);
}

TEST_F(ComCommandTest, TakeUpIsRefusedWithoutAnswerOrChange) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  // Each case must send nothing and leave both the media status and the current ring as they were.
  const Case cases[] = {
      {"wrong evidence", RING, Raw({0}, kWrongEvidence)},
      {"empty evidence", RING, Raw({0}, "")},
      {"no body", RING, ""},
      {"talk kind only", RING, std::string(1, '\0')},
      {"cloud talk", TALKING_CLOUD, Raw({0}, kEvidence3)},
      {"SIP talk", TALKING_SIP, Raw({0}, kEvidence3)},
      {"leaving a message", LvMsg, Raw({0}, kEvidence3)},
  };
  // LogLines captures only what is logged from here on, so the three checks after the loop cover
  // every case.
  LogLines logs;
  for (const Case& c : cases) {
    SetMediaStatus(c.status);
    // The ring is reset on each pass, so a ring left set by one case shows up in the next check.
    SetCurrentRing(kNoRing);
    Send(2, c.body);
    EXPECT_FALSE(Answered(2)) << c.what;
    EXPECT_EQ(GetMediaStatus(), c.status) << c.what;
    EXPECT_EQ(GetCurrentRing(), kNoRing) << c.what;
  }
  // The "no body" case is the one logged as a short body: 0 bytes received where 1 is needed.
  EXPECT_TRUE(logs.Has("command 2 of 0 bytes dropped: 1 wanted"));
  EXPECT_TRUE(logs.Has("Verify Fail ***"));
  // A refused evidence is logged masked as ***, never in clear text.
  EXPECT_FALSE(logs.Mentions(kWrongEvidence));
}

TEST_F(ComCommandTest, PutDownEndsOnlyTheSendersOwnTalk) {
  struct Case {
    int status;
    bool sender_talks;
    int after;
  };
  // Put down (command 3) turns TALKING_MONITOR or LvMsg into MONITOR only when the sender is the
  // talking monitor. Any other status, or another talker, is left unchanged.
  const Case cases[] = {
      {TALKING_MONITOR, true, MONITOR},          {LvMsg, true, MONITOR},
      {TALKING_MONITOR, false, TALKING_MONITOR}, {RING, true, RING},
      {TALKING_CLOUD, true, TALKING_CLOUD},      {NORMAL, true, NORMAL},
  };
  for (const Case& c : cases) {
    SetMediaStatus(c.status);
    // Any address other than the fixture monitor's makes the sender someone other than the talker.
    SetTalkingMonitor(c.sender_talks ? MonitorAddress() : inet_addr("10.77.5.9"));
    Send(3, "");
    EXPECT_EQ(GetMediaStatus(), c.after) << c.status << " " << c.sender_talks;
  }
}

TEST_F(ComCommandTest, MonitorRingToneOnAndOff) {
  SetMediaStatus(NORMAL);
  LogLines logs;
  // On: volume 3 with the "other" flag at sample-rate index 8.
  Send(15, std::string("\x08\x01\x03\x01", 4));
  EXPECT_TRUE(logs.Has("ring on vol:3 sample:8 other:1"));
  // The marker is the volume with the high bit set for the "other" flag: 0x80 | 3 = 0x83.
  EXPECT_EQ(GetToneMarker(), 0x83);
  EXPECT_EQ(GetTalkingMonitor(), MonitorAddress());
  EXPECT_EQ(GetMediaStatus(), RING);
  // Starting a ring gives the auto-close countdown six seconds.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 6000u);

  // A second "on" from the same monitor while ringing changes nothing.
  StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
  Send(15, std::string("\x08\x01\x05\x00", 4));
  EXPECT_EQ(GetToneMarker(), 0x83);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_AUTO_CLOSE_VIDEO));

  // Off: the marker and the talking monitor are cleared, the state stays.
  Send(15, std::string("\x08\x00\x03\x01", 4));
  EXPECT_TRUE(logs.Has("ring off vol:3 sample:8 other:1"));
  // Off clears the marker and the talking monitor and sets audio channel 1, but the RING status is
  // kept.
  EXPECT_EQ(GetToneMarker(), kToneMarkerNone);
  EXPECT_EQ(GetTalkingMonitor(), 0u);
  EXPECT_EQ(Per_GetAudioChannel(), 1);

  // Off during a monitor talk keeps the talking monitor.
  SetMediaStatus(TALKING_MONITOR);
  SetTalkingMonitor(MonitorAddress());
  // Off during a monitor talk: the talk belongs to this monitor, so it keeps it.
  Send(15, std::string("\x0b\x00\x00\x00", 4));
  EXPECT_EQ(GetTalkingMonitor(), MonitorAddress());

  // While a message is left the state stays LvMsg.
  SetMediaStatus(LvMsg);
  SetTalkingMonitor(0);
  Send(15, std::string("\x08\x01\x02\x00", 4));
  EXPECT_EQ(GetMediaStatus(), LvMsg);
  // Volume 2 with flag 0 gives marker 2, with no high bit.
  EXPECT_EQ(GetToneMarker(), 2);

  // Three bytes are too few.
  Send(15, std::string("\x08\x01\x03", 3));
  EXPECT_TRUE(logs.Has("command 15 of 3 bytes dropped: 4 wanted"));
}

TEST_F(ComCommandTest, ViewStateCommands) {
  // 25 and 26: leaving a message for the ringing call (no RTSP viewer).
  SetCallRing(3);
  // With no RTSP client on ring 3, ending the message or the view falls back to NORMAL.
  GetBindInfo(3)->RtspClientCount = 0;
  Send(25, "");
  EXPECT_EQ(GetMediaStatus(), LvMsg);
  EXPECT_EQ(GetTalkingMonitor(), MonitorAddress());
  EXPECT_EQ(GetCurrentRing(), 3);
  // Command 25 counts the monitor on the ring, and 26 takes it off again.
  EXPECT_EQ(GetRingMonitorCount(3), 1);
  Send(26, "");
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_EQ(GetRingMonitorCount(3), 0);
  // 26 never ends a cloud or SIP talk.
  for (int status : {TALKING_CLOUD, TALKING_SIP}) {
    SetMediaStatus(status);
    Send(26, "");
    EXPECT_EQ(GetMediaStatus(), status);
  }
  // 45 ends only the cloud talk.
  Send(45, "");
  EXPECT_EQ(GetMediaStatus(), TALKING_SIP);
  SetMediaStatus(TALKING_CLOUD);
  Send(45, "");
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  // 24 without RTSP viewers: back to NORMAL.
  SetMediaStatus(TALKING_MONITOR);
  Send(24, "");
  EXPECT_EQ(GetMediaStatus(), NORMAL);
}

TEST_F(ComCommandTest, VideoKeepAlive) {
  SetMediaStatus(MONITOR);
  // In MONITOR, the keep-alive restarts the auto-close countdown at 12000.
  Send(37, "");
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 12000u);
  // While ringing a running countdown is kept; a stopped one gets 60 s.
  SetMediaStatus(RING);
  // While ringing, a running countdown (500) is kept as it is. A stopped one is started at 6000.
  StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, 500);
  Send(37, "");
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 500u);
  StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
  Send(37, "");
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AUTO_CLOSE_VIDEO), 6000u);
}

// Each start or stop of a timer whose event undoes what the call does (a
// view's auto-close sets idle, a ring's timeout ends the ring, the config
// mode's timed exit leaves it), and each change of the state such an event
// changes, waits for an event that runs: its check, its work and its start
// come wholly after that end, never halfway through it (a talk set idle as it
// begins, a view set back to viewing over the idle state the end just set).
TEST_F(ComCommandTest, EachStartWaitsForItsTimersRunningEvent) {
  // Each case names the timer whose event would undo the call. The "after" value says whether the
  // call leaves that timer running, stopped or as it was.
  const struct {
    const char* what;
    int status_before;
    int timer;
    std::function<void()> call;
    int status_after;
    TimerAfterCall after;
  } cases[] = {
      {"take up", NORMAL, TIMER_AUTO_CLOSE_VIDEO, [] { Send(2, Raw({0}, kEvidence0)); }, TALKING_MONITOR,
       TimerAfterCall::kRunning},
      {"take up as the ring times out", RING, TIMER_TAKEOFF, [] { Send(2, Raw({0}, kEvidence0)); }, TALKING_MONITOR,
       TimerAfterCall::kStopped},
      {"ring tone", NORMAL, TIMER_AUTO_CLOSE_VIDEO, [] { Send(15, std::string("\x0b\x01\x05\x00", 4)); }, RING,
       TimerAfterCall::kRunning},
      {"keep-alive", MONITOR, TIMER_AUTO_CLOSE_VIDEO, [] { Send(37, ""); }, MONITOR, TimerAfterCall::kRunning},
      {"open video", NORMAL, TIMER_AUTO_CLOSE_VIDEO, [] { Send(19, Json(kEvidence0)); }, MONITOR,
       TimerAfterCall::kRunning},
      {"put down", TALKING_MONITOR, TIMER_AUTO_CLOSE_VIDEO,
       [] {
         SetTalkingMonitor(MonitorAddress());
         Send(3, "");
       },
       MONITOR, TimerAfterCall::kAsItWas},
      {"close video", TALKING_MONITOR, TIMER_TAKEOFF,
       [] {
         SetTalkingMonitor(MonitorAddress());
         Send(20, Json(kEvidence0));
       },
       NORMAL, TimerAfterCall::kAsItWas},
      {"leave the cloud talk", TALKING_CLOUD, TIMER_AUTO_CLOSE_VIDEO, [] { Send(45, ""); }, MONITOR,
       TimerAfterCall::kAsItWas},
      {"call button", NORMAL, TIMER_TAKEOFF, [] { RingByButton(0); }, RING, TimerAfterCall::kRunning},
      {"call button's re-send", NORMAL, TIMER_RING_SEND, [] { RingByButton(0); }, RING, TimerAfterCall::kRunning},
      {"SIP talk slot's ring", NORMAL, TIMER_TAKEOFF, [] { CommonRingHandler(-1, 0, 1); }, RING,
       TimerAfterCall::kRunning},
      {"the light of a status", NORMAL, TIMER_MEDIA_LED, [] { SetMediaStatus(RING); }, RING,
       TimerAfterCall::kRunning},
      {"config mode", NORMAL, TIMER_EXIT_CONFIG,
       [] {
         SetConfigRing(1);
         EnterConfigMode();
       },
       NORMAL, TimerAfterCall::kRunning},
      {"config mode's end", NORMAL, TIMER_EXIT_CONFIG, ExitConfigMode, NORMAL, TimerAfterCall::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetMediaStatus(c.status_before);
    std::function<bool()> acted;
    // When the timer is left as it was, its state cannot show that the call acted. Reaching the
    // expected media status is used as that sign.
    if (c.after == TimerAfterCall::kAsItWas) acted = [&] { return GetMediaStatus() == c.status_after; };
    EXPECT_TRUE(WaitsForTheTimersEvent(c.timer, c.call, c.after, acted));
    EXPECT_EQ(GetMediaStatus(), c.status_after);
    // Every case is cleaned up (timer stopped, config mode left, status NORMAL), so the next case
    // starts from the same state.
    StopTimeTask(c.timer);
    ExitConfigMode();
    SetMediaStatus(NORMAL);
  }
}

TEST_F(ComCommandTest, OpenAndCloseVideoNeedTheEvidence) {
  // A wrong evidence neither opens the view nor adds the monitor to the online count.
  Send(19, Json(kWrongEvidence));
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_EQ(GetOnlineMonitorCount(), 0);
  Send(19, Json(kEvidence0));
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  // The monitor is now listed on ring 0's list, the ring its evidence belongs to.
  EXPECT_EQ(IsMonitorIPInList(0, kMonitorAddress), 1);
  Send(20, Json(kWrongEvidence));
  EXPECT_EQ(GetMediaStatus(), MONITOR);
  EXPECT_EQ(IsMonitorIPInList(0, kMonitorAddress), 1);
  Send(20, Json(kEvidence0));
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_EQ(IsMonitorIPInList(0, kMonitorAddress), 0);
}

TEST_F(ComCommandTest, UnlockAndGateOpenTheRelaysAndLogTheOpening) {
  board_.Relays(1, 0, 0);
  ASSERT_EQ(OperationLogInit(), 0);
  // Unlock time is in milliseconds and gate time in tenths of a second. The expected countdowns
  // (3000 ms to 300, 500 ms to 50) both give one count per 10 ms.
  GetCustomerConfig()->unlock_time = 3000;
  GetCustomerConfig()->gate_time = 5;
  // A wrong evidence opens nothing.
  Send(14, Raw({0}, kWrongEvidence));
  Send(36, Raw({0}, kWrongEvidence, "\x02"));
  EXPECT_EQ(board_.Last(kLockGpio), -1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_GATE));

  // This body ends at the evidence's terminating zero, which is recorded as method 2.
  Send(14, Raw({0}, kEvidence3));  // the body ends at the evidence's zero: method 2
  EXPECT_EQ(board_.Last(kLockGpio), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 300u);
  // Log rows are written asynchronously, so the test waits for the row to appear before going on.
  ASSERT_TRUE(WaitForOperationLogRows(board_.root, "1", 1));
  // While the lock is open a second unlock writes no record.
  Send(14, Raw({0}, kEvidence3));
  StopTimeTask(TIMER_UNLOCK);
  Send(14, Raw({0}, kEvidence3, "\x02"));  // marked 2 after the zero: method 4
  StopTimeTask(TIMER_UNLOCK);
  // A trailing 1 is logged as method 2, the same as no marker. The expected rows below show this.
  Send(14, Raw({0}, kEvidence3, "\x01"));
  Send(36, Raw({0}, kEvidence0, "\x02"));
  EXPECT_EQ(board_.Last(kGateGpio), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_GATE), 50u);
  ASSERT_TRUE(WaitForOperationLogRows(board_.root, "1", 4));
  // Rows in order: unlock without marker, with marker 2, with marker 1 (all room 303), then the
  // gate from ring 0's monitor, which is room 101 with lock 1.
  EXPECT_EQ(Sqlite3(board_.root.Host(kOperationLogDbPath), "select room,method,lock,cardno from T_LOG order by rowid;"),
            "303|2|0|0\n303|4|0|0\n303|2|0|0\n101|4|1|0\n");
  OperationLogStop();
}

TEST_F(ComCommandTest, LockAndGateTimes) {
  GetCustomerConfig()->unlock_time = 1000;
  GetCustomerConfig()->gate_time = 2;
  // Wrong evidences change neither time and leave the customer config file unwritten.
  Send(88, Raw({5}, kWrongEvidence));
  Send(89, Raw({15}, kWrongEvidence));
  EXPECT_EQ(GetCustomerConfig()->unlock_time, 1000u);
  EXPECT_EQ(GetCustomerConfig()->gate_time, 2u);
  EXPECT_FALSE(board_.root.Exists("/DeviceInfo/CustomerConfig.txt"));
  // The 88 byte is whole seconds (5 becomes 5000 ms, stored as "5"). The 89 byte is tenths, kept
  // as sent and written out as "1.5".
  Send(88, Raw({5}, kEvidence3));
  EXPECT_EQ(GetCustomerConfig()->unlock_time, 5000u);
  EXPECT_NE(board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"UnlockTime\":\"5\""), std::string::npos);
  Send(89, Raw({15}, kEvidence0));
  EXPECT_EQ(GetCustomerConfig()->gate_time, 15u);  // tenths, as sent
  EXPECT_NE(board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"GateTime\":\"1.5\""), std::string::npos);
  // The longest time a byte can ask for.
  Send(88, Raw({255}, kEvidence3));
  EXPECT_EQ(GetCustomerConfig()->unlock_time, 255000u);
}

TEST_F(ComCommandTest, PictureAndSoundSettings) {
  // Brightness, contrast, saturation and volume come first, then the ring time little-endian
  // (0x0BB8 = 3000 ms), door sensor and wiegand output. The other bytes are zero.
  const uint8_t wanted[12] = {3, 4, 6, 8, 0xB8, 0x0B, 0, 0, 1, 2, 0, 0};  // ring time 3000 ms
  Send(27, std::string(reinterpret_cast<const char*>(wanted), 12));
  const CustomerConfig* config = GetCustomerConfig();
  EXPECT_EQ(config->brightness, 3);
  EXPECT_EQ(config->contrast, 4);
  EXPECT_EQ(config->saturation, 6);
  EXPECT_EQ(config->volume, 8);
  EXPECT_EQ(config->ding_dong_time, 3000u);
  EXPECT_EQ(config->door_sensor, 1);
  EXPECT_EQ(config->wiegand_output, 2u);
  // Command 28 reads the record back and must return the same twelve bytes.
  Send(28, "");
  PeerFrame frame;
  ASSERT_TRUE(Answer(28, &frame));
  EXPECT_EQ(frame.body, std::string(reinterpret_cast<const char*>(wanted), 12));

  // Eleven bytes are too few; a monitor that may not configure changes nothing.
  LogLines logs;
  Send(27, std::string(11, '\x01'));
  EXPECT_TRUE(logs.Has("command 27 of 11 bytes dropped: 12 wanted"));
  StaticConfig* board = const_cast<StaticConfig*>(GetStaticConfig());
  const int32_t buttons = board->ring_button_count;
  // With four buttons this monitor may not configure. The count is restored before the checks, so
  // a failure cannot leave it changed.
  board->ring_button_count = 4;
  Send(27, std::string(12, '\x01'));
  board->ring_button_count = buttons;
  EXPECT_TRUE(logs.Has(std::string("IP not exist: ") + kMonitorAddress));
  EXPECT_EQ(config->brightness, 3);
}

// A value outside its table refuses the whole record: nothing is applied or
// stored (a volume of 111 once muted the speaker across restarts).
TEST_F(ComCommandTest, PictureAndSoundOutsideTheirTablesAreRefused) {
  const uint8_t good[12] = {3, 4, 6, 8, 0xB8, 0x0B, 0, 0, 1, 2, 0, 0};
  Send(27, std::string(reinterpret_cast<const char*>(good), 12));
  const std::string stored = board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt");
  struct Case {
    int offset;
    uint8_t value;
    const char* log;
  } cases[] = {
      {3, 111, "volume level outside 0-9"},   {3, 10, "volume level outside 0-9"},
      {3, 255, "volume level outside 0-9"},   {0, 10, "brightness level outside 0-9"},
      {1, 200, "contrast level outside 0-9"}, {2, 10, "saturation level outside 0-9"},
      {6, 1, "ring-bell time 72536 ms"},      {8, 3, "door-sensor type 3"},
  };
  for (const Case& c : cases) {
    LogLines logs;
    uint8_t body[12];
    memcpy(body, good, sizeof(body));
    // 0x1B58 = 7000 ms. The case that sets byte 6 to 1 turns the field into 0x011B58 = 72536 ms,
    // so the ring time is read across more than two bytes.
    body[4] = 0x58;  // 7000 ms, the longest allowed, with the byte below
    body[5] = 0x1B;
    // Only one value per case is out of range, so each refusal comes from that one value and its
    // own log line.
    body[c.offset] = c.value;
    Send(27, std::string(reinterpret_cast<const char*>(body), 12));
    EXPECT_TRUE(logs.Mentions(c.log)) << c.log;
    EXPECT_EQ(GetCustomerConfig()->volume, 8) << c.log;
    EXPECT_EQ(GetCustomerConfig()->brightness, 3) << c.log;
    EXPECT_EQ(GetCustomerConfig()->ding_dong_time, 3000u) << c.log;
    EXPECT_EQ(board_.root.ReadFile("/DeviceInfo/CustomerConfig.txt"), stored) << c.log;
  }
  // The edges of the tables are taken.
  const uint8_t edge[12] = {9, 0, 9, 9, 0x58, 0x1B, 0, 0, 2, 0, 0, 0};
  Send(27, std::string(reinterpret_cast<const char*>(edge), 12));
  EXPECT_EQ(GetCustomerConfig()->volume, 9);
  EXPECT_EQ(GetCustomerConfig()->ding_dong_time, 7000u);
}

TEST_F(ComCommandTest, DoorStationAudio) {
  LogLines logs;
  Per_CtrAudioIOMode(1);
  Send(42, "");
  // Command 42 switches the audio IO mode from 1 to 5.
  EXPECT_EQ(Per_GetAudioIOMode(), 5);
  // Refused evidence: logged masked, nothing set.
  Send(41, Raw({1, 0}, kWrongEvidence));
  EXPECT_TRUE(logs.Has("[COM_ORDER_DOORSTATION_AUDIO_ON] ***"));
  // A talk of another ring refuses a monitor of ring 0.
  SetMediaStatus(TALKING_MONITOR);
  // Ring 3 is talking, so the monitor of ring 0 is refused and this is logged with the evidence
  // masked.
  SetCurrentRing(3);
  Send(43, Raw({0, 1, 0}, kEvidence0));
  EXPECT_TRUE(logs.Has("[CONFIG_AEC 1]error *** 0"));
  // Nobody watches (no RTSP client, no app): accepted but nothing to switch.
  Send(43, Raw({0, 1, 0}, kEvidence3));
  // The evidence of the talking ring is accepted, but with no RTSP client and no app watching, the
  // mode stays at 5.
  EXPECT_TRUE(logs.Has("talking:0x1 0 status:3"));
  EXPECT_EQ(Per_GetAudioIOMode(), 5);
  // Command 43 needs three bytes before the evidence.
  Send(43, std::string("\x00\x01", 2));
  EXPECT_TRUE(logs.Has("command 43 of 2 bytes dropped: 3 wanted"));
  EXPECT_FALSE(logs.Mentions(kEvidence0));
}

TEST_F(ComCommandTest, ReadOnlyAnswers) {
  // Command 62 is answered with 63 carrying one zero byte. Command 60 is answered with 61 as JSON.
  Send(62, "");
  PeerFrame frame;
  ASSERT_TRUE(Answer(63, &frame));
  EXPECT_EQ(frame.body, std::string(1, '\0'));
  Send(60, "");
  ASSERT_TRUE(Answer(61, &frame));
  EXPECT_EQ(JsonMember(frame.body, "ExtSkillGroup"), "1");
  // The panel configuration goes only to a bound monitor.
  Send(90, Json("{\"BindEvidence\":\"" + std::string(kWrongEvidence) + "\"}"));
  EXPECT_FALSE(Answered(91));
  Send(90, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  ASSERT_TRUE(Answer(91, &frame));
  EXPECT_NE(JsonMember(frame.body, "UnlockTime"), "<none>");
}

// Command 90 asks for the panel configuration, answered with command 91.
class PanelConfig : public ComCommandTest {};

TEST_F(PanelConfig, BadRequestsAreDropped) {
  LogLines log;
  // The bodies are broken JSON, an unknown evidence, a non-string evidence, an array, the bare
  // evidence with no JSON, and an empty body.
  const std::string bodies[] = {
      Json("{"),
      Json("{\"BindEvidence\":\"nobody\"}"),
      Json("{\"BindEvidence\":7}"),
      Json("[\"" + std::string(kEvidence0) + "\"]"),
      std::string(kEvidence0),  // no terminating zero, no JSON
      "",
  };
  for (const std::string& body : bodies) {
    Send(90, body);
    EXPECT_FALSE(Answered(91)) << body;
  }
  // At least one of these refusals is logged with the "error:" prefix.
  EXPECT_TRUE(log.Mentions("error:"));
  // The same monitor with its evidence is answered.
  Send(90, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  PeerFrame frame;
  EXPECT_TRUE(Answer(91, &frame));
}

// "GateTime" goes out in hundredths (the tenths stored times 100) and
// "DetZone" as mode|x|y|width|height of the detection zone.
TEST_F(PanelConfig, GateTimeInHundredthsAndTheDetectionZone) {
  // The zone files are written first, then loaded into the running state by the two calls, because
  // the answer reads the loaded values.
  board_.root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off", "1");
  board_.root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone",
                        "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":50,\"ylen\":40}}");
  IPC_APP_get_alarm_zone_onoff();
  IPC_APP_get_alarm_zone_draw();
  const struct {
    uint32_t tenths;
    const char* sent;
  } cases[] = {{5, "500"}, {20, "2000"}, {25, "2500"}, {255, "25500"}};
  for (const auto& c : cases) {
    GetCustomerConfig()->gate_time = c.tenths;
    Send(90, Json("{\"BindEvidence\":\"" + std::string(kEvidence3) + "\"}"));
    PeerFrame frame;
    ASSERT_TRUE(Answer(91, &frame)) << c.tenths;
    EXPECT_EQ(JsonMember(frame.body, "GateTime"), c.sent);
    EXPECT_EQ(JsonMember(frame.body, "DetZone"), "1|10|20|50|40");
  }
  // With the zone switched off, only the mode field becomes 0. The zone geometry is still sent.
  board_.root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off", "0");
  IPC_APP_get_alarm_zone_onoff();
  Send(90, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  PeerFrame frame;
  ASSERT_TRUE(Answer(91, &frame));
  EXPECT_EQ(JsonMember(frame.body, "DetZone"), "0|10|20|50|40");
}

// A code read at the door goes to the monitors of the button its room names,
// but with one call button every code goes to button 255: all bound rings.
TEST_F(ComCommandTest, QRCodesGoToButton255WithOneCallButton) {
  uint8_t table[128];
  // The table built here is the one QRShiftEncode uses to encode the room text.
  QRBuildTable(table);
  char code[32];
  QRShiftEncode("000101", code, table, kQRShift);  // room 101: ring 0
  GetCustomerConfig()->qr_available = 1;
  StaticConfig* board = const_cast<StaticConfig*>(GetStaticConfig());
  const struct {
    int buttons;
    std::set<std::string> evidences;
  } cases[] = {{1, {kEvidence0, kEvidence3}}, {4, {kEvidence0}}};
  for (const auto& c : cases) {
    board->ring_button_count = c.buttons;
    ASSERT_EQ(QRCodeHandleText(code), 1);
    std::set<std::string> reached;
    PeerFrame frame;
    // Collects every 116 frame until 500 ms pass with none, so each ring reached shows up once in
    // the set.
    while (peer_.ReceiveCommand(116, &frame, 500)) {
      EXPECT_EQ(JsonMember(frame.body, "QRCode"), code);
      reached.insert(JsonMember(frame.body, "BindEvidence"));
    }
    // With one button the code reaches both bound rings. With four it reaches only ring 0, the
    // ring of room 101.
    EXPECT_EQ(reached, c.evidences) << c.buttons;
  }
}

TEST_F(ComCommandTest, RestoreUnbindsTheRingOfAValidEvidenceAndRestartsAlways) {
  int reboots = 0;
  // The hook counts restarts instead of performing them, which lets the test go on afterwards.
  Plat_SetRebootHook([&] { ++reboots; });
  LogLines logs;
  // A wrong evidence still restarts the device but leaves both bindings in place.
  Send(53, Json(kWrongEvidence));
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(GetBindDeviceCount(), 2);
  EXPECT_TRUE(logs.Has("-R-E-B-O-O-T-873"));
  Send(53, Json(kEvidence3));
  EXPECT_EQ(reboots, 2);
  // A valid evidence of ring 3 unbinds only ring 3 before the restart.
  EXPECT_TRUE(logs.Has("RESTORE_DEFAULT 3"));
  EXPECT_EQ(IsRingBound(3), 0);
  EXPECT_EQ(IsRingBound(0), 1);
  Plat_SetRebootHook(nullptr);
}

TEST_F(ComCommandTest, TimeSyncFromTheHostMonitor) {
  // Ring 3 is made the time host, but a wrong evidence still leaves the clock unsynced.
  GetBindInfo(3)->flags |= kBindFlagTimeHost;
  Send(52, Json("{\"Time\":1700000000,\"BindEvidenceJson\":\"" + std::string(kWrongEvidence) + "\"}"));
  EXPECT_EQ(IsTimeSyncedByMonitor(), 0);
  // Times the clock cannot hold in 32 bits (as local time: the last one an
  // hour east) are refused on every build, the clock left alone.
  LogLines logs;
  const struct {
    const char* time;
    uint8_t zone;  // 13 UTC, 14 an hour east
  } refused[] = {{"3e9", 13}, {"2147483648", 13}, {"1e300", 13}, {"-1", 13}, {"2147480048", 14}};
  for (const auto& c : refused) {
    GetUserSetting()->Timezone = c.zone;
    // The clock offset is recorded first, to prove that a refused time leaves the clock untouched.
    long long offset = Plat_ClockOffsetUs();
    logs.Clear();
    Send(52, Json(std::string("{\"Time\":") + c.time + ",\"BindEvidenceJson\":\"" + kEvidence3 + "\"}"));
    EXPECT_TRUE(logs.Mentions("time sync refused: Time is no time the clock takes")) << c.time;
    EXPECT_EQ(IsTimeSyncedByMonitor(), 0) << c.time;
    EXPECT_EQ(Plat_ClockOffsetUs(), offset) << c.time;
  }
  // An in-range time with the host ring's evidence syncs the clock.
  Send(52, Json("{\"Time\":1700000000,\"BindEvidenceJson\":\"" + std::string(kEvidence3) + "\"}"));
  EXPECT_EQ(IsTimeSyncedByMonitor(), 1);
}

TEST_F(ComCommandTest, NetworkSettingsAreAnsweredOnlyForABoundMonitor) {
  LogLines logs;
  const std::string net_info = "{\"IP\":\"10.77.5.20\",\"Netmask\":\"255.255.255.0\",\"DHCP\":\"false\"}";
  struct Case {
    std::string body;
    bool answered;
  };
  // Cases: wrong evidence, no NetInfo, no evidence, cut-off JSON, and finally a complete request,
  // which is the only one answered.
  const Case cases[] = {
      {Json("{\"BindEvidence\":\"" + std::string(kWrongEvidence) + "\",\"NetInfo\":" + net_info + "}"), false},
      {Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"), false},
      {Json("{\"NetInfo\":" + net_info + "}"), false},
      {Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\",\"NetInfo\":"), false},
      {Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\",\"NetInfo\":" + net_info + "}"), true},
  };
  for (const Case& c : cases) {
    Send(72, c.body);
    // Only the frames that arrive before the fence are checked. Exactly one empty 73 counts as the
    // answer.
    std::vector<PeerFrame> before = Fence();
    bool answered = before.size() == 1 && before[0].command == 73 && before[0].body.empty();
    EXPECT_EQ(answered, c.answered) << c.body;
  }
  EXPECT_TRUE(logs.Has("set net: " + net_info));
  // The broken text shows its length and where it broke, never the evidence in it.
  EXPECT_TRUE(logs.Mentions("error:<65 bytes, not JSON at byte "));
  EXPECT_FALSE(logs.Mentions(kEvidence0));
}

TEST_F(ComCommandTest, PublicRtspAccess) {
  UserSetting* setting = GetUserSetting();
  snprintf(setting->PublicRTSPPassword, sizeof(setting->PublicRTSPPassword), "%s", "secret1");
  SetPublicRtspEnabled(0);
  auto request = [](const char* evidence, const std::string& members) {
    return Json("{\"BindEvidence\":\"" + std::string(evidence) + "\"" + members + "}");
  };
  struct Case {
    const char* what;
    std::string body;
    int result;  // -1: no answer
    uint8_t enabled;
    const char* password;
  };
  // A result of -1 means no answer, otherwise it is the answer byte. A wrong old password answers
  // 0 and changes nothing. An empty new password answers 1 but keeps the old password.
  const Case cases[] = {
      {"wrong evidence", request(kWrongEvidence, ",\"RTSP\":\"true\""), -1, 0, "secret1"},
      {"enable only", request(kEvidence0, ",\"RTSP\":\"true\""), 1, 1, "secret1"},
      {"other text", request(kEvidence0, ",\"RTSP\":\"yes\""), 1, 1, "secret1"},
      {"wrong old password", request(kEvidence0, ",\"OldPassword\":\"nope\",\"NewPassword\":\"x2\""), 0, 1, "secret1"},
      {"empty new password", request(kEvidence0, ",\"OldPassword\":\"secret1\",\"NewPassword\":\"\""), 1, 1, "secret1"},
      {"new password",
       request(kEvidence0, ",\"OldPassword\":\"secret1\",\"NewPassword\":\"secret2\",\"RTSP\":\"false\""), 1, 0,
       "secret2"},
  };
  LogLines logs;
  for (const Case& c : cases) {
    Send(74, c.body);
    std::vector<PeerFrame> before = Fence();
    if (c.result < 0) {
      EXPECT_TRUE(before.empty()) << c.what;
    } else {
      ASSERT_EQ(before.size(), 1u) << c.what;
      EXPECT_EQ(before[0].command, 75) << c.what;
      EXPECT_EQ(before[0].body, std::string(1, static_cast<char>(c.result))) << c.what;
    }
    EXPECT_EQ(setting->PublicRTSPEn, c.enabled) << c.what;
    // The copy read by the media threads must follow every change of the stored flag.
    EXPECT_EQ(IsPublicRtspEnabled(), c.enabled) << c.what;  // what the media threads read
    EXPECT_STREQ(setting->PublicRTSPPassword, c.password) << c.what;
  }
  // The new password is written to the user setting file, yet it never appears in the log.
  EXPECT_NE(board_.root.ReadFile("/DeviceInfo/UserSetting.conf").find("PublicRTSPPassword=secret2"), std::string::npos);
  EXPECT_TRUE(logs.Mentions("set public rtsp: {\"BindEvidence\":\"***\",\"OldPassword\":\"***\""));
  EXPECT_FALSE(logs.Mentions("secret1"));
  EXPECT_FALSE(logs.Mentions("secret2"));

  // 76 answers only a mismatch.
  Send(76, request(kEvidence0, ",\"OldPassword\":\"secret2\""));
  EXPECT_FALSE(Answered(77));
  Send(76, request(kWrongEvidence, ",\"OldPassword\":\"other\""));
  EXPECT_FALSE(Answered(77));
  Send(76, request(kEvidence0, ",\"OldPassword\":\"other\""));
  PeerFrame frame;
  ASSERT_TRUE(Answer(77, &frame));
  EXPECT_EQ(frame.body, std::string(1, '\0'));
}

TEST_F(ComCommandTest, WifiSettings) {
  // Decodes the two-byte answer as little-endian signed, so 0xFF 0xFF gives -1. The value -100
  // means no single 86 answer came.
  auto result = [this](const std::string& body) {
    Send(85, body);
    std::vector<PeerFrame> before = Fence();
    if (before.size() != 1 || before[0].command != 86 || before[0].body.size() != 2) return -100;
    return static_cast<int>(
        static_cast<int16_t>(static_cast<uint8_t>(before[0].body[0]) | static_cast<uint8_t>(before[0].body[1]) << 8));
  };
  LogLines logs;
  // An SSID alone gives 2. An empty SSID gives -1. The first good pair gives 0, and sending the
  // same pair again gives 1.
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"home\"}")), 2);
  EXPECT_TRUE(logs.Has("receive err ssid and pwd"));
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"\",\"WifiPsw\":\"pass1234\"}")), -1);
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"home\",\"WifiPsw\":\"pass1234\"}")), 0);
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"home\",\"WifiPsw\":\"pass1234\"}")), 1);
  EXPECT_TRUE(logs.Has("same ssid(home) and pwd(***)"));
  // A message that names a binding must name it rightly.
  EXPECT_EQ(
      result(Json("{\"WifiSSID\":\"w\",\"WifiPsw\":\"p\",\"BindEvidence\":\"" + std::string(kWrongEvidence) + "\"}")),
      -100);
  // A body that is not JSON gets no answer at all.
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"home\"")), -100);  // no JSON: no answer
  // Texts are kept to 63 characters.
  EXPECT_EQ(result(Json("{\"WifiSSID\":\"" + std::string(70, 's') + "\",\"WifiPsw\":\"p\"}")), 0);
  char ssid[80] = "", password[80] = "";
  GetWifiInfo(ssid, sizeof(ssid), password, sizeof(password));
  EXPECT_EQ(std::string(ssid), std::string(63, 's'));
  EXPECT_FALSE(logs.Mentions("pass1234"));
}

TEST_F(ComCommandTest, PasswordEventAnswers) {
  struct Case {
    std::string body;
    char answer;
  };
  // Command 110 is always answered with 111. A password with no evidence, or with a right one,
  // gives 1. A wrong or non-string evidence, or text that is not JSON, gives 0.
  const Case cases[] = {
      {Json("{\"Password\":\"1234\"}"), 1},
      {Json("{\"BindEvidence\":\"" + std::string(kEvidence3) + "\",\"Password\":\"1234\"}"), 1},
      {Json("{\"BindEvidence\":\"" + std::string(kWrongEvidence) + "\"}"), 0},
      {Json("{\"BindEvidence\":5}"), 0},
      {Json("not json"), 0},
  };
  LogLines logs;
  for (const Case& c : cases) {
    Send(110, c.body);
    PeerFrame frame;
    ASSERT_TRUE(Answer(111, &frame)) << c.body;
    EXPECT_EQ(frame.body, std::string(1, c.answer)) << c.body;
  }
  EXPECT_TRUE(logs.Has("handle password:{\"Password\":\"***\"}"));
  EXPECT_FALSE(logs.Mentions("1234"));
}

TEST_F(ComCommandTest, SecretsNeverReachTheLog) {
  LogLines logs;
  Send(2, Raw({0}, kEvidence3));
  Send(14, Raw({0}, kWrongEvidence));
  Send(41, Raw({0, 0}, kWrongEvidence));
  Send(70, Json(kWrongEvidence));
  Send(92, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\",\"DoorGateSel\":\"1\"}"));
  Send(96, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\",\"x\":1}"));
  Send(117, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  Send(56, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  Send(46, Json("{\"BindEvidence\":\"" + std::string(kEvidence0) + "\"}"));
  // Broken bodies whose error position comes before or after the evidence.
  for (uint8_t command : {52, 64, 72, 74, 90, 92, 96, 110}) {
    Send(command, Json("{\"BindEvidence\" \"" + std::string(kEvidence0) + "\"}"));
    Send(command, Json("{\"BindEvidenceJson\":\"" + std::string(kEvidence3) + "\",}"));
  }
  // The fence makes sure every command above has been handled before the log is checked.
  Fence();
  EXPECT_TRUE(logs.Mentions("***"));
  for (const char* secret : {kEvidence0, kEvidence3, kWrongEvidence}) EXPECT_FALSE(logs.Mentions(secret)) << secret;
}

// The settings the monitor commands store, as the door runs with them and as
// its files hold them.
struct StoredSettings {
  CustomerConfig customer;
  std::string rtsp_password;
  uint8_t rtsp_enabled;
  // Compared byte for byte in Differences.
  NetworkSettings network;
  std::string wifi_ssid, wifi_password;
  int codec, night_mode;
  std::vector<std::pair<std::string, std::string>> files;

  static StoredSettings Now(const TestRoot& root) {
    StoredSettings now;
    now.customer = *GetCustomerConfig();
    now.rtsp_password = GetUserSetting()->PublicRTSPPassword;
    now.rtsp_enabled = GetUserSetting()->PublicRTSPEn;
    now.network = GetNetworkSettings();
    char ssid[80] = "", password[80] = "";
    GetWifiInfo(ssid, sizeof(ssid), password, sizeof(password));
    now.wifi_ssid = ssid;
    now.wifi_password = password;
    now.codec = GetVideoEncodeType();
    now.night_mode = GetNightVisionMode();
    for (const char* file : {kCustomerConfigFile, kUserSettingFile, kNetConfigFile, kWifiConfFile, kNightModeFile}) {
      now.files.emplace_back(file, root.Exists(file) ? root.ReadFile(file) : "<none>");
    }
    return now;
  }

  // What differs from the other, "" when nothing does.
  std::string Differences(const StoredSettings& other) const {
    std::string out;
    auto differ = [&out](bool same, const std::string& what) {
      if (!same) out += what + " ";
    };
    const CustomerConfig& a = customer;
    const CustomerConfig& b = other.customer;
    differ(a.brightness == b.brightness && a.contrast == b.contrast && a.saturation == b.saturation &&
               a.volume == b.volume && a.ding_dong_time == b.ding_dong_time && a.door_sensor == b.door_sensor &&
               a.wiegand_output == b.wiegand_output,
           "picture-and-sound");
    differ(a.video_code_type == b.video_code_type && codec == other.codec, "codec");
    differ(a.night_vision == b.night_vision && night_mode == other.night_mode, "night-vision");
    differ(a.unlock_time == b.unlock_time && a.gate_time == b.gate_time, "lock-and-gate-times");
    differ(a.door_gate_sel == b.door_gate_sel && a.qr_available == b.qr_available, "panel");
    differ(rtsp_password == other.rtsp_password && rtsp_enabled == other.rtsp_enabled, "public-rtsp");
    differ(memcmp(&network, &other.network, sizeof(network)) == 0, "network");
    differ(wifi_ssid == other.wifi_ssid && wifi_password == other.wifi_password, "wifi");
    // Files are paired by position, so both snapshots must come from Now, which adds them in the
    // same order.
    for (size_t i = 0; i < files.size(); ++i) differ(files[i] == other.files[i], files[i].first);
    return out;
  }
};

// With the flash full, a monitor command that stores settings answers its
// failure (or nothing where it has no failure answer) and changes nothing:
// not the files, not the running door (a restart would undo it otherwise).
TEST_F(ComCommandTest, SettingsTheFileSystemCannotKeepChangeNothing) {
  // Runs only inside private mounts. Anywhere else the test returns without checking anything.
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(board_.root.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  board_.root.WriteFile("/DeviceInfo/CustomerMac.conf", std::string(kFixtureUid) + "\n");
  UserSetting* user = GetUserSetting();
  snprintf(user->PublicRTSPPassword, sizeof(user->PublicRTSPPassword), "%s", "secret1");
  SetPublicRtspEnabled(0);
  // Each settings file is saved while there is still room, so a known content exists before the
  // file system is filled.
  ASSERT_EQ(SaveUserSetting(), 0);
  ASSERT_EQ(SaveCustomerConfig(), 0);
  ASSERT_EQ(SaveNetInfo("{\"IP\":\"10.77.5.2\",\"Netmask\":\"255.255.255.0\",\"DHCP\":\"false\"}"), 0);
  ASSERT_EQ(SaveWifiInfo("home", "pass1234"), 0);
  Plat_MakeParentDirs(board_.root.Host(kNightModeFile));
  ASSERT_EQ(SaveNightModeFile(0), 0);
  const StoredSettings stored = StoredSettings::Now(board_.root);
  // From here on every write to the settings directory fails.
  ASSERT_EQ(FillFileSystem(board_.root.Host("/DeviceInfo")), 0);

  auto json = [](const char* evidence, const std::string& members) {
    return Json("{\"BindEvidence\":\"" + std::string(evidence) + "\"" + members + "}");
  };
  const uint8_t media[12] = {3, 4, 6, 8, 0xB8, 0x0B, 0, 0, 1, 2, 0, 0};
  struct Case {
    uint8_t command;
    std::string body;
    int answer;  // the answer's command, 0 for none
    std::string answer_body;
  } cases[] = {
      {27, std::string(reinterpret_cast<const char*>(media), 12), 0, ""},
      {64, json(kEvidence0, ",\"VideoCodeType\":\"H264\""), 0, ""},
      {65, json(kEvidence0, ",\"IRNightVision\":2"), 0, ""},
      {72, json(kEvidence0, ",\"NetInfo\":{\"IP\":\"10.77.5.30\",\"DHCP\":\"false\"}"), 0, ""},
      {74, json(kEvidence0, ",\"OldPassword\":\"secret1\",\"NewPassword\":\"secret2\""), 75, std::string(1, '\0')},
      {74, json(kEvidence0, ",\"RTSP\":\"true\""), 75, std::string(1, '\0')},
      {85, Json("{\"WifiSSID\":\"other\",\"WifiPsw\":\"pass5678\"}"), 86, "\xFF\xFF"},
      {88, Raw({9}, kEvidence3), 0, ""},
      {89, Raw({30}, kEvidence0), 0, ""},
      {92, json(kEvidence0, ",\"DoorGateSel\":\"1\",\"QRAvailable\":\"0\""), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " " << c.body.c_str());
    Send(c.command, c.body);
    std::vector<PeerFrame> before = Fence();
    if (c.answer == 0) {
      EXPECT_TRUE(before.empty());
    } else {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0].command, c.answer);
      EXPECT_EQ(before[0].body, c.answer_body);
    }
    // After each command, neither the running values nor the files may differ from the snapshot
    // taken before the fill.
    EXPECT_EQ(StoredSettings::Now(board_.root).Differences(stored), "");
    EXPECT_EQ(IsPublicRtspEnabled(), 0);  // the media threads' copy is undone too
  }
}

// Every line that a host without credentials sets off with one datagram, on
// either listener, at any level: a flood of them within one period says each
// once, and the next one said counts those held back, so the flood cannot
// push the rest of the log out.
TEST_F(ComCommandTest, LinesAnyHostSetsOffAreSaidOnceAPeriodWithACount) {
  // A wrong-evidence JSON prefix left open, so each case can append its own members.
  const std::string wrong = std::string("{\"BindEvidence\":\"") + kWrongEvidence + "\"";
  struct Case {
    const char* line;  // the start of the line said
    ComListener listener;
    uint8_t command;  // 255: a datagram that is no frame
    std::string body;
    std::function<void(TestRoot&)> setup;
  } cases[] = {
      {"app:Check XOR ERROR ", kComUnicastListener, 255, "", nullptr},
      {"Check XOR ERROR ", kComBroadcastListener, 255, "", nullptr},
      {"command 2 of 0 bytes dropped: 1 wanted", kComUnicastListener, 2, "", nullptr},
      {"room device announcement of 2 bytes dropped", kComBroadcastListener, 0, "ab", nullptr},
      {"error:<1 bytes, not JSON at byte", kComUnicastListener, 72, Json("{"), nullptr},
      {"Verify Fail ***", kComUnicastListener, 14, Raw({0}, kWrongEvidence), nullptr},
      {"error:***,-1", kComUnicastListener, 41, Raw({1, 1}, kWrongEvidence), nullptr},
      {"[COM_ORDER_DOORSTATION_AUDIO_ON] ***", kComUnicastListener, 41, Raw({1, 1}, kWrongEvidence), nullptr},
      {"[CONFIG_AEC 1]error ***", kComUnicastListener, 43, Raw({0, 1, 1}, kWrongEvidence), nullptr},
      {"error:{}", kComBroadcastListener, 114, Json("{}"), nullptr},
      {"error:<1 bytes, not JSON at byte", kComUnicastListener, 9, Json("{"), nullptr},
      {"error:{\"Mac\":\"AA\"}", kComUnicastListener, 9, Json("{\"Mac\":\"AA\"}"), nullptr},
      {"error:{}", kComUnicastListener, 46, Json("{}"), nullptr},
      {"error:{}", kComUnicastListener, 56, Json("{}"), nullptr},
      {"BindEvidence Error", kComUnicastListener, 56, Json(wrong + ",\"Monitor Count\":0,\"Info\":[]}"), nullptr},
      {"error:<1 bytes, not JSON at byte", kComUnicastListener, 52, Json("{"), nullptr},
      {"time sync refused", kComUnicastListener, 52, Json("{\"Time\":-5,\"BindEvidenceJson\":\"x\"}"), nullptr},
      {"error:[]", kComUnicastListener, 64, Json("[]"), nullptr},
      {"error:[]", kComUnicastListener, 65, Json("[]"), nullptr},
      {"error:[]", kComUnicastListener, 90, Json("[]"), nullptr},
      {"error:<1 bytes, not JSON at byte", kComUnicastListener, 92, Json("{"), nullptr},
      {"error:{}", kComUnicastListener, 117, Json("{}"), nullptr},
      {"receive err ssid and pwd", kComUnicastListener, 85, Json("{}"), nullptr},
      // Lines of information that a refused message would say.
      {"receive bind door:", kComUnicastListener, 9,
       Json("{\"BindButton\":3,\"Mac\":\"AA\",\"RoomNo\":" + std::to_string(kRoom0) + "}"), nullptr},
      {"monitor config:", kComUnicastListener, 64, Json(wrong + ",\"VideoCodeType\":\"H264\"}"), nullptr},
      {"adv config by monitor:", kComUnicastListener, 65, Json(wrong + ",\"IRNightVision\":2}"), nullptr},
      {"set public rtsp: ", kComUnicastListener, 74, Json(wrong + ",\"RTSP\":\"true\"}"), nullptr},
      {"set panel config:", kComUnicastListener, 92, Json(wrong + ",\"DoorGateSel\":\"1\"}"), nullptr},
      {"set zone:", kComUnicastListener, 96, Json(wrong + "}"), nullptr},
      {"doorbell feedback:", kComUnicastListener, 107, Json(wrong + ",\"result\":1}"), nullptr},
      {"handle password:", kComUnicastListener, 110, Json(wrong + "}"), nullptr},
      {"IP not exist: ", kComUnicastListener, 27, std::string(12, '\0'),
       [](TestRoot&) { const_cast<StaticConfig*>(GetStaticConfig())->ring_button_count = 4; }},
      {"search for no room code from ", kComBroadcastListener, 7, Json("{\"RoomNo\":5e9}"),
       [](TestRoot& root) {
         // The floor file ends in a NUL byte. FloorModeJudge loads it before the flood, so the
         // broadcast search has room data to compare against.
         root.WriteFile(kFloorRoomInfoFile,
                        std::string(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":303}]})") + '\0');
         FloorModeJudge();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " (command " << int(c.command) << ")");
    if (c.setup) c.setup(board_.root);
    ExpectSaidOnceAPeriod(
        [&] {
          if (c.command == 255) {
            // The datagram is deciphered in place, so a new buffer each time keeps every delivery
            // identical.
            std::vector<uint8_t> junk(80, 0xA5);  // deciphered in place: a fresh copy each time
            MonitorPeer::DeliverRaw(c.listener, junk.data(), junk.size());
          } else {
            MonitorPeer::Deliver(c.listener, c.command, c.body);
          }
        },
        c.line);
  }
}

// The same lines of messages that the door station takes are said every time.
TEST_F(ComCommandTest, LinesOfTakenMessagesAreSaidEveryTime) {
  // One button: any bound monitor may configure the panel.
  const_cast<StaticConfig*>(GetStaticConfig())->ring_button_count = 1;
  const std::string right = std::string("{\"BindEvidence\":\"") + kEvidence0 + "\"";
  const struct Case {
    const char* line;
    uint8_t command;
    std::string body;
  } cases[] = {
      {"monitor config:", 64, Json(right + "}")},
      {"adv config by monitor:", 65, Json(right + "}")},
      {"set public rtsp: ", 74, Json(right + "}")},
      {"set panel config:", 92, Json(right + "}")},
      {"doorbell feedback:", 107, Json("{\"result\":0}")},
      {"handle password:", 110, Json(right + "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Throttle state is cleared so a period left over from an earlier case cannot hold back these
    // lines.
    LogThrottleSite::ResetAll();
    LogLines log;
    // Three deliveries must give three lines, because taken messages are not throttled.
    for (int i = 0; i < 3; ++i) MonitorPeer::Deliver(kComUnicastListener, c.command, c.body);
    EXPECT_EQ(log.Count(c.line), 3);
  }
}
