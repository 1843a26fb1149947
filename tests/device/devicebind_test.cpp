// The bind table: evidence checks, bind.conf, binding and unbinding by the
// monitor commands, the time-sync host and the bind announcements.
#include "Common/DeviceBind.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "BindEntries.h"
#include "Common/Cipher.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceManage.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "Media/IRManage.h"
#include "JsonMember.h"
#include "LogLines.h"
#include "MonitorPeer.h"
#include "Peripheral/LedControl.h"
#include "PrivateMounts.h"
#include "TestRoot.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviIpcCloud.h"
#ifdef DOORPANEL_CLOUD
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#endif

namespace {
// Fixed evidences for rings 0 and 3. They have the same shape as a freshly issued evidence and
// differ only in their first and last characters, so a lookup that matched the wrong entry would
// report the wrong ring.
constexpr const char* kEvidence0 = "0c1b2a39-4857-4666-8a7b-8c9dae0f1021";
constexpr const char* kEvidence3 = "3c1b2a39-4857-4666-8a7b-8c9dae0f1024";

// Casts away const so tests can change the board's model and ring button count through whatever
// GetStaticConfig returns; the MonitorConfigurable test sets ring_button_count back to 1 when it
// ends.
StaticConfig* Board() { return const_cast<StaticConfig*>(GetStaticConfig()); }

// The cloud's activation status as the device reads it.
void SetActivationStatus(uint8_t status) {
#ifdef DOORPANEL_CLOUD
  // Cloud builds write the status straight into the gateway control block. Other builds go through
  // Orvi_SetActivationStatus. Either way the unbind path later reads the value and logs it as
  // "orvi register".
  get_gw_cntl()->gw_wsm.stat = status;
#else
  Orvi_SetActivationStatus(status);
#endif
}

// Appends the terminating zero as a real byte of the payload. Bodies the peer receives are
// therefore compared against Json(...), and reading one with c_str() stops at that zero.
std::string Json(const std::string& text) { return text + '\0'; }

// A monitor on the private network that binds and unbinds through the listeners.
class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too, so nothing below runs without the private
    // network.
    if (!peer_.Start()) GTEST_SKIP() << "needs root for a private network";
    // Each case's refused frame is said: no period between lines here.
    LogThrottleSite::SetPeriodOfAll(0);
    // The device's own MAC. It comes back as "UID" in unbind notices and bind replies and as "Mac"
    // in the one-button request. A request carrying it is treated as the door's own and gets no
    // answer.
    root_.WriteFile("/DeviceInfo/CustomerMac.conf", "02:D0:0E:77:00:05\n");
    LoadPacketCipherSetting();
    // The bind table is process state shared by every test, so each case starts with no ring
    // bound.
    ClearBindTable();
  }

  // Sends a bind request and returns the answer's evidence ("" without answer).
  std::string Bind(int button, const char* mac, int room) {
    // The request's text must fit 160 bytes; snprintf cuts anything longer, and the tests only
    // pass short MACs.
    char request[160];
    snprintf(request, sizeof(request), "{\"BindButton\":%d,\"Mac\":\"%s\",\"RoomNo\":%d}", button, mac, room);
    // Command 9 to the unicast listener is a bind request. An accepted one is answered with
    // command 10 within 300 ms; a refused one gets no answer, which Bind reports as "".
    MonitorPeer::Deliver(kComUnicastListener, 9, Json(request));
    PeerFrame frame;
    if (!peer_.ReceiveCommand(10, &frame, 300)) return "";
    // Keeps the whole answer so tests can read members other than the evidence, such as FwVersion
    // or MaxRingButton.
    last_answer_ = frame.body.c_str();
    return JsonMember(last_answer_, "BindEvidence");
  }

  // Holds the files the code under test reads and writes, such as bind.conf and CustomerMac.conf.
  TestRoot root_;
  MonitorPeer peer_;
  std::string last_answer_;
};
}  // namespace

// Ring 1 has an evidence but no bound flag. Ring 2 is bound with an empty evidence. Ring 3 also
// carries the time-host flag. Only exact, full-length matches on a bound entry count, and the host
// flag does not prevent a match.
TEST(BindEvidence, MatchesOnlyBoundEntriesWithTheSameText) {
  ClearBindTable();
  SetBindEntry(0, kEvidence0, "m0", 0, kBindFlagBound);
  SetBindEntry(1, "1c1b2a39-4857-4666-8a7b-8c9dae0f1022", "m1", 0, 0);  // left from an overwrite
  SetBindEntry(2, "", "", 5, kBindFlagBound);                           // a RoomNo-only block
  SetBindEntry(3, kEvidence3, "m3", 0, kBindFlagBound | kBindFlagTimeHost);
  struct Case {
    const char* evidence;
    int ring;
  };
  const Case cases[] = {
      {kEvidence0, 0},
      {kEvidence3, 3},
      {"1c1b2a39-4857-4666-8a7b-8c9dae0f1022", -1},  // entry not bound
      {"", -1},                                        // never matches the empty entry
      {nullptr, -1},
      {"0c1b2a39-4857-4666-8a7b-8c9dae0f102", -1},   // a prefix
      {"0c1b2a39-4857-4666-8a7b-8c9dae0f10211", -1}, // longer
  };
  // Captures log output so the test can check that failed lookups are logged with the evidence
  // masked.
  LogLines logs;
  for (const Case& c : cases) {
    // A null char* cannot be streamed, so the failure message prints "null" for that case.
    EXPECT_EQ(VerifyBindEvidence(c.evidence), c.ring) << (c.evidence ? c.evidence : "null");
    EXPECT_EQ(FindRingByBindEvidence(c.evidence), c.ring);
  }
  // The failure line shows "***" in place of the evidence, and the unbound entry's text never
  // reaches the log.
  EXPECT_TRUE(logs.Has("Verify Fail ***"));
  EXPECT_FALSE(logs.Mentions("1c1b2a39"));
}

// Results: 0 means no bound ring matches the evidence, 1 means a talk is going on at another ring,
// 2 means anything else. For example, TALKING_MONITOR with current ring 1 and kEvidence0 (ring 0)
// gives 1. The same talk with current ring 0 gives 2, because the talk is at the evidence's own
// ring.
TEST(BindEvidence, TalkOfAnotherRingIsReported) {
  ClearBindTable();
  SetBindEntry(0, kEvidence0, "m0", 0, kBindFlagBound);
  struct Case {
    int status;
    uint8_t current_ring;
    const char* evidence;
    int expected;
  };
  const Case cases[] = {
      {NORMAL, 1, kEvidence0, 2},       {TALKING_MONITOR, 1, kEvidence0, 1}, {TALKING_CLOUD, 1, kEvidence0, 1},
      {TALKING_SIP, 1, kEvidence0, 1},  {TALKING_MONITOR, 0, kEvidence0, 2}, {TALKING_MONITOR, 255, kEvidence0, 2},
      {RING, 1, kEvidence0, 2},         {NORMAL, 0, kEvidence3, 0},
  };
  for (const Case& c : cases) {
    SetMediaStatus(c.status);
    GetRuntimeState()->current_ring = c.current_ring;
    EXPECT_EQ(CheckEvidenceUnderTalking(c.evidence), c.expected) << c.status << " " << int(c.current_ring);
  }
  // Media status is shared, so it is set back before other tests run.
  SetMediaStatus(NORMAL);
}

TEST(BindEvidence, AnEmptyEvidenceUnbindsNothing) {
  TestRoot root;
  ClearBindTable();
  SetBindEntry(2, "", "", 5, kBindFlagBound | kBindFlagTimeHost);
  SetBindEntry(3, kEvidence3, "DD", 0, kBindFlagBound);
  // An empty evidence must not match ring 2's empty evidence. Nothing is unbound, so the count
  // stays 2 and no file is written.
  UnBindDevice("");
  EXPECT_EQ(GetBindDeviceCount(), 2);
  EXPECT_EQ(GetBindInfo(2)->room, 5u);
  EXPECT_FALSE(root.Exists(kBindFile));  // nothing changed, nothing saved
}

TEST(BindFile, LoadsEveryKeyAndSetsTheBoundBitPerKey) {
  TestRoot root;
  // The text mixes plain and CRLF line ends, a key the table does not keep (Password), a section
  // outside the four rings and a stray line. The load must still succeed with only rings 0 and 2
  // bound.
  root.WriteFile(kBindFile,
                 "[Ring0]\nBindEvidence=0c1b2a39-4857-4666-8a7b-8c9dae0f1021\nMonitorMac=AA:BB:CC:00:11:22\n"
                 "RoomNo=101\nPassword=1234\n\n"
                 "[Ring2]\r\nRoomNo=5\r\n"
                 "[Ring7]\nBindEvidence=nope\n"
                 "stray line\n");
  // The evidence is logged masked while the room number is logged in full.
  LogLines logs;
  ASSERT_EQ(LoadBindInfomation(), 0);
  const BindInfo* ring0 = GetBindInfo(0);
  EXPECT_STREQ(ring0->evidence, kEvidence0);
  EXPECT_STREQ(ring0->mac, "AA:BB:CC:00:11:22");
  EXPECT_EQ(ring0->room, 101u);
  EXPECT_EQ(ring0->flags, kBindFlagBound);
  // Only a room number: bound with an empty evidence, which nobody can match.
  EXPECT_EQ(GetBindInfo(2)->flags, kBindFlagBound | kBindFlagTimeHost);  // highest bound ring is host
  EXPECT_EQ(GetBindInfo(2)->room, 5u);
  EXPECT_EQ(VerifyBindEvidence(""), -1);
  // Rings without a section stay unbound, and [Ring7] adds nothing to the count.
  EXPECT_EQ(GetBindInfo(1)->flags, 0);
  EXPECT_EQ(GetBindInfo(3)->flags, 0);
  EXPECT_EQ(GetBindDeviceCount(), 2);
  EXPECT_EQ(FindBindIndexByRoomNo(5), 2);
  EXPECT_TRUE(logs.Has("Ring-0 BindEvidence = ***"));
  EXPECT_TRUE(logs.Has("Ring-0 RoomNo = 101"));
  EXPECT_FALSE(logs.Mentions("0c1b2a39"));
}

TEST(BindFile, HostIsReadAndAMissingFileLeavesAllUnbound) {
  TestRoot root;
  // Ring 1 starts bound so the test can show that loading with no file clears it rather than
  // keeping stale entries.
  SetBindEntry(1, kEvidence0, "x", 1, kBindFlagBound);
  ASSERT_EQ(LoadBindInfomation(), 0);
  EXPECT_EQ(GetBindDeviceCount(), 0);
  EXPECT_EQ(GetSyncTimeHostRing(), -1);

  // An explicit SyncTimeHost=1 on ring 1 wins even though ring 3 is the highest bound ring.
  root.WriteFile(kBindFile, "[Ring1]\nBindEvidence=a\nRoomNo=7\nSyncTimeHost=1\n[Ring3]\nBindEvidence=b\nRoomNo=9\n");
  ASSERT_EQ(LoadBindInfomation(), 0);
  EXPECT_EQ(GetSyncTimeHostRing(), 1);
  uint32_t room = 0;
  // Returns 0 and writes the host ring's room number through the pointer.
  EXPECT_EQ(GetSyncTimeHostRoomNo(&room), 0);
  EXPECT_EQ(room, 7u);
  EXPECT_EQ(GetBindInfo(3)->flags, kBindFlagBound);
}

TEST(BindFile, IsRewrittenWholeAndReadBack) {
  TestRoot root;
  ClearBindTable();
  SetBindEntry(0, kEvidence0, "AA:BB", 101, kBindFlagBound);
  SetBindEntry(1, "unbound-entry", "CC", 5, 0);
  SetBindEntry(3, kEvidence3, "DD", 0, kBindFlagBound | kBindFlagTimeHost);
  GetBindInfo(3)->RtspClientCount = 2;
  ASSERT_EQ(SaveBindInfomation(), 0);
  // Only bound rings are written, in ring order, with keys in a fixed order. SyncTimeHost=1
  // appears only on the host. RtspClientCount is not stored, and unbound ring 1 is left out even
  // though it has an evidence.
  EXPECT_EQ(root.ReadFile(kBindFile), std::string("[Ring0]\nBindEvidence=") + kEvidence0 +
                                          "\nMonitorMac=AA:BB\nRoomNo=101\n[Ring3]\nBindEvidence=" + kEvidence3 +
                                          "\nMonitorMac=DD\nRoomNo=0\nSyncTimeHost=1\n");
  // A successful save leaves no bind.conf.tmp behind.
  EXPECT_FALSE(root.Exists(std::string(kBindFile) + ".tmp"));

  ClearBindTable();
  ASSERT_EQ(LoadBindInfomation(), 0);
  EXPECT_STREQ(GetBindInfo(0)->evidence, kEvidence0);
  EXPECT_EQ(GetBindInfo(1)->flags, 0);
  EXPECT_EQ(GetBindInfo(3)->flags, kBindFlagBound | kBindFlagTimeHost);
  EXPECT_STREQ(GetBindInfo(3)->mac, "DD");
}

// With the flash full the stored table stays whole: a restart comes up with
// the bindings it had, never with none.
TEST(BindFile, AFullFileSystemKeepsTheStoredTable) {
  // Outside private mounts the test returns early and passes without checking anything.
  if (!InPrivateMounts()) return;
  TestRoot root;
  SmallFileSystem flash(root.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  ClearBindTable();
  SetBindEntry(0, kEvidence0, "AA", 1, kBindFlagBound | kBindFlagTimeHost);
  SetBindEntry(3, kEvidence3, "DD", 3, kBindFlagBound);
  ASSERT_EQ(SaveBindInfomation(), 0);
  const std::string stored = root.ReadFile(kBindFile);
  // From here no write to /DeviceInfo can find room.
  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo")), 0);

  SetBindEntry(1, "1c1b2a39-4857-4666-8a7b-8c9dae0f1022", "BB", 2, kBindFlagBound);
  // The save fails with -1, and the file still holds the table as it was before the failure.
  EXPECT_EQ(SaveBindInfomation(), -1);
  EXPECT_EQ(root.ReadFile(kBindFile), stored);
  // Ring 1 is set back to unbound so the host and reset checks below start from the stored table.
  SetBindEntry(1, "", "", 0, 0);
  // The time-sync host moves only once the file holds it.
  StopTimeTask(TIMER_TIME_SYNC);
  // The move to ring 3 fails, so ring 0 stays host and the time-sync task is not restarted.
  EXPECT_EQ(SaveSyncTimeHost(3), -1);
  EXPECT_EQ(GetSyncTimeHostRing(), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TIME_SYNC));
  EXPECT_EQ(root.ReadFile(kBindFile), stored);
  // A table with nothing bound is stored by removing the file.
  ClearBindTable();
  // Removing the file needs no free space, so an empty table is stored even on a full disk.
  EXPECT_EQ(SaveBindInfomation(), 0);
  EXPECT_FALSE(root.Exists(kBindFile));
  ASSERT_EQ(LoadBindInfomation(), 0);
  EXPECT_EQ(GetBindDeviceCount(), 0);
}

TEST(SyncTimeHost, OneHostAtATimeAndTheTimeIsAskedAgain) {
  ClearBindTable();
  SetBindEntry(0, kEvidence0, "a", 11, kBindFlagBound | kBindFlagTimeHost);
  SetBindEntry(3, kEvidence3, "b", 33, kBindFlagBound);
  StopTimeTask(TIMER_TIME_SYNC);
  // Moving the host clears the flag on ring 0, sets it on ring 3 and restarts the time-sync task
  // with a countdown of 100.
  SetSyncTimeHost(3);
  EXPECT_EQ(GetBindInfo(0)->flags, kBindFlagBound);
  EXPECT_EQ(GetBindInfo(3)->flags, kBindFlagBound | kBindFlagTimeHost);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TIME_SYNC), 100u);
  uint32_t room = 0;
  EXPECT_EQ(GetSyncTimeHostRoomNo(&room), 0);
  EXPECT_EQ(room, 33u);
  // kAllRings leaves no host, so the room lookup fails with -1.
  SetSyncTimeHost(kAllRings);
  EXPECT_EQ(GetSyncTimeHostRoomNo(&room), -1);
  // The timer is stopped so it does not fire into later tests.
  StopTimeTask(TIMER_TIME_SYNC);
}

TEST_F(BindTest, BindRequestIsAnsweredWithAFreshEvidenceAndSaved) {
  LogLines logs;
  std::string evidence = Bind(0, "AA:BB:CC:00:11:22", 101);
  ASSERT_FALSE(evidence.empty());
  // A fresh evidence is a lowercase version-4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(evidence, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(JsonMember(last_answer_, "FwVersion"), "1.1.23");
  EXPECT_EQ(JsonMember(last_answer_, "ThirdStream"), "0");
  EXPECT_EQ(JsonMember(last_answer_, "RingButton"), "1");
  EXPECT_EQ(JsonMember(last_answer_, "MaxRingButton"), "4");
  EXPECT_EQ(VerifyBindEvidence(evidence.c_str()), 0);
  EXPECT_STREQ(GetBindInfo(0)->mac, "AA:BB:CC:00:11:22");
  EXPECT_EQ(GetBindInfo(0)->room, 101u);
  // The first bound ring becomes the time-sync host.
  EXPECT_EQ(GetBindInfo(0)->flags, kBindFlagBound | kBindFlagTimeHost);
  EXPECT_EQ(root_.ReadFile(kBindFile), "[Ring0]\nBindEvidence=" + evidence +
                                           "\nMonitorMac=AA:BB:CC:00:11:22\nRoomNo=101\nSyncTimeHost=1\n");
  // A bind starts the heartbeat timer with a countdown of 6000.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_HEART_BEAT), 6000u);
  // The answer goes to the peer's address with its evidence masked in the log, and the real
  // evidence never appears there.
  EXPECT_TRUE(logs.Mentions("->10.77.5.1 {\"BindEvidence\":\"***\""));
  EXPECT_FALSE(logs.Mentions(evidence));

  // A taken ring gets no answer and keeps its monitor.
  EXPECT_EQ(Bind(0, "EE:EE:EE:EE:EE:EE", 202), "");
  EXPECT_EQ(VerifyBindEvidence(evidence.c_str()), 0);
  StopTimeTask(TIMER_HEART_BEAT);
  StopTimeTask(TIMER_TIME_SYNC);
}

// With the flash full a bind is refused (no evidence handed out that a restart
// would forget) and an unbind keeps the ring, as the file still holds it.
TEST_F(BindTest, BindsAndUnbindsTheFileCannotKeepChangeNothing) {
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 128);
  ASSERT_TRUE(flash.mounted());
  // Written again so the device's MAC is available on the small file system that now backs
  // /DeviceInfo.
  root_.WriteFile("/DeviceInfo/CustomerMac.conf", "02:D0:0E:77:00:05\n");
  std::string first = Bind(0, "AA", 101);
  ASSERT_FALSE(first.empty());
  std::string other = Bind(1, "DD", 202);
  ASSERT_FALSE(other.empty());
  const std::string stored = root_.ReadFile(kBindFile);
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);
  LogLines logs;

  // The same room on another button would move the binding: both stay as they were.
  EXPECT_EQ(Bind(2, "BB", 101), "");
  EXPECT_EQ(VerifyBindEvidence(first.c_str()), 0);
  EXPECT_EQ(GetBindInfo(0)->flags, kBindFlagBound | kBindFlagTimeHost);
  EXPECT_EQ(IsRingBound(2), 0);
  // A new ring would need a save that cannot happen, so no evidence is handed out and the reason
  // is logged.
  EXPECT_EQ(Bind(3, "CC", 303), "");
  EXPECT_EQ(GetBindDeviceCount(), 2);
  EXPECT_TRUE(logs.Mentions("ring 3 not bound: the bind table cannot be stored"));

  // Command 38 is an unbind by evidence. With the file unwritable, ring 0 stays bound.
  MonitorPeer::Deliver(kComUnicastListener, 38, Json(first));
  EXPECT_EQ(VerifyBindEvidence(first.c_str()), 0);
  // Unbinding by room fails the same way and keeps ring 1.
  EXPECT_EQ(UnbindRoom(202), -1);
  EXPECT_EQ(VerifyBindEvidence(other.c_str()), 1);
  EXPECT_EQ(root_.ReadFile(kBindFile), stored);

  // Unbinding every ring needs no room: the file goes.
  ResetBindDevice();
  EXPECT_EQ(GetBindDeviceCount(), 0);
  EXPECT_FALSE(root_.Exists(kBindFile));
  StopTimeTask(TIMER_HEART_BEAT);
  StopTimeTask(TIMER_TIME_SYNC);
}

TEST_F(BindTest, SameRoomMovesTheBindingToTheNewButton) {
  // Room 101 is bound to button 0 first and then to button 2.
  std::string first = Bind(0, "AA", 101);
  ASSERT_FALSE(first.empty());
  std::string second = Bind(2, "BB", 101);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(VerifyBindEvidence(first.c_str()), -1);
  EXPECT_EQ(VerifyBindEvidence(second.c_str()), 2);
  // The old ring loses only its bound flag. Its MAC stays until the slot is overwritten, and the
  // save drops it from the file.
  EXPECT_EQ(GetBindInfo(0)->flags & kBindFlagBound, 0);
  EXPECT_STREQ(GetBindInfo(0)->mac, "AA");  // kept until overwritten
  // The same monitor binding its button again gets a new evidence.
  std::string again = Bind(2, "BB", 101);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, second);
  EXPECT_EQ(VerifyBindEvidence(second.c_str()), -1);
  EXPECT_EQ(root_.ReadFile(kBindFile).find("[Ring0]"), std::string::npos);
  StopTimeTask(TIMER_HEART_BEAT);
  StopTimeTask(TIMER_TIME_SYNC);
}

TEST_F(BindTest, BrokenBindRequestsGetNoAnswer) {
  // Each request lacks a field, has the wrong type, is out of range or is not JSON. A newline in
  // the MAC would add a line to bind.conf, and buttons run from 0 to 3.
  const char* requests[] = {
      "{\"Mac\":\"AA\",\"RoomNo\":1}",
      "{\"BindButton\":0,\"RoomNo\":1}",
      "{\"BindButton\":0,\"Mac\":\"AA\"}",
      "{\"BindButton\":0,\"Mac\":\"AA\\nBindEvidence=x\",\"RoomNo\":1}",  // would break bind.conf
      "{\"BindButton\":4,\"Mac\":\"AA\",\"RoomNo\":1}",
      "{\"BindButton\":-1,\"Mac\":\"AA\",\"RoomNo\":1}",
      "{\"BindButton\":0,\"Mac\":7,\"RoomNo\":1}",
      "not json",
      // A room code has 32 bits: beyond them (or below 0) it is refused the
      // same on every build, never wrapped around onto another room.
      "{\"BindButton\":0,\"Mac\":\"AA\",\"RoomNo\":4294967297}",
      "{\"BindButton\":0,\"Mac\":\"AA\",\"RoomNo\":\"4294967297\"}",
      "{\"BindButton\":0,\"Mac\":\"AA\",\"RoomNo\":-1}",
      "{\"BindButton\":0,\"Mac\":\"AA\",\"RoomNo\":1e300}",
      "{\"BindButton\":4294967296,\"Mac\":\"AA\",\"RoomNo\":1}",
  };
  LogLines logs;
  for (const char* request : requests) {
    // Every request must go unanswered within 50 ms and bind nothing.
    MonitorPeer::Deliver(kComUnicastListener, 9, Json(request));
    PeerFrame frame;
    EXPECT_FALSE(peer_.ReceiveCommand(10, &frame, 50)) << request;
  }
  EXPECT_EQ(GetBindDeviceCount(), 0);
  EXPECT_FALSE(root_.Exists(kBindFile));
  // Refused requests are logged whole after "error:", so the period set to 0 in SetUp lets each
  // one appear.
  EXPECT_TRUE(logs.Has("error:{\"Mac\":\"AA\",\"RoomNo\":1}"));
  EXPECT_TRUE(logs.Has("error:{\"BindButton\":0,\"Mac\":\"AA\",\"RoomNo\":4294967297}"));
  EXPECT_TRUE(logs.Has("error:{\"BindButton\":4294967296,\"Mac\":\"AA\",\"RoomNo\":1}"));
}

TEST_F(BindTest, UnbindByTheMonitorKeepsTheOtherRingsAndMovesTheHost) {
  SetBindEntry(0, kEvidence0, "AA", 101, kBindFlagBound | kBindFlagTimeHost);
  SetBindEntry(3, kEvidence3, "DD", 303, kBindFlagBound);
  ASSERT_EQ(SaveBindInfomation(), 0);
  LogLines logs;
  // A wrong evidence changes nothing.
  MonitorPeer::Deliver(kComUnicastListener, 38, Json("0c1b2a39-0000-4666-8a7b-8c9dae0f1021"));
  EXPECT_TRUE(logs.Has("Verify Fail ***"));
  EXPECT_EQ(GetBindDeviceCount(), 2);

  // The right evidence clears ring 0's flags, evidence and room. The host moves to ring 3, which
  // the rewritten file records, and LED 0 goes off.
  MonitorPeer::Deliver(kComUnicastListener, 38, Json(kEvidence0));
  const BindInfo* ring0 = GetBindInfo(0);
  EXPECT_EQ(ring0->flags, 0);
  EXPECT_EQ(ring0->evidence[0], '\0');
  EXPECT_EQ(ring0->room, 0u);
  EXPECT_EQ(VerifyBindEvidence(kEvidence3), 3);
  EXPECT_EQ(GetSyncTimeHostRing(), 3);
  EXPECT_EQ(root_.ReadFile(kBindFile), std::string("[Ring3]\nBindEvidence=") + kEvidence3 +
                                           "\nMonitorMac=DD\nRoomNo=303\nSyncTimeHost=1\n");
  EXPECT_EQ(LED_GetState(0), 0);
  EXPECT_TRUE(logs.Has("bind count:1 orvi register:0"));
  StopTimeTask(TIMER_TIME_SYNC);
}

TEST_F(BindTest, UnbindingTheLastRingRestoresTheFactoryState) {
  SetBindEntry(1, kEvidence0, "AA", 101, kBindFlagBound | kBindFlagTimeHost);
  ASSERT_EQ(SaveBindInfomation(), 0);
  // A device registered under ring 1, so the test can check that the last unbind empties that
  // list.
  DeviceNode node{0x0105040A, "room-device"};
  Device_Add(1, &node);
  root_.WriteFile("/DeviceInfo/orvi.cfgs/orvi_night_mode", "2");
  // Unbinding the only ring leaves no host, an empty bind file, a full-picture alarm zone and no
  // stored night mode.
  MonitorPeer::Deliver(kComUnicastListener, 38, Json(kEvidence0));
  EXPECT_EQ(GetBindDeviceCount(), 0);
  EXPECT_EQ(GetSyncTimeHostRing(), -1);
  EXPECT_EQ(root_.ReadFile(kBindFile), "");
  EXPECT_EQ(Device_GetCount(1), 0);
  // The detection zone is the whole picture again; the stored night mode is gone.
  EXPECT_EQ(root_.ReadFile("/DeviceInfo/orvi.cfgs/alarm_zone"),
            "{\"num\":1,\"region0\":{\"x\":0,\"y\":0,\"xlen\":100,\"ylen\":100}}");
  EXPECT_FALSE(root_.Exists("/DeviceInfo/orvi.cfgs/orvi_night_mode"));
  StopTimeTask(TIMER_TIME_SYNC);
  StopTimeTask(TIMER_HEART_BEAT);
}

// The last unbind logs the cloud's activation status. With the cloud on, a
// door the cloud has not activated keeps its running night-vision mode, and
// the night-mode file stays while the cloud's SD record mode is set.
TEST_F(BindTest, UnbindingTheLastRingFollowsTheCloudState) {
  // Without cloud support the activation status does not change the night-vision outcome.
  const bool cloud = Orvi_IsCloudSupported() != 0;
  struct Case {
    uint8_t activation;
    int record_mode;
    int night_mode;  // of the day/night module afterwards
    bool file_kept;
  } cases[] = {
      {0, 0, cloud ? 2 : 0, false},
      {2, 0, 0, false},
      {2, 1, 0, cloud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "activation " << int(c.activation) << " record mode " << c.record_mode);
    // Each case binds again, because the previous case unbound the ring.
    SetBindEntry(1, kEvidence0, "AA", 101, kBindFlagBound | kBindFlagTimeHost);
    ASSERT_EQ(SaveBindInfomation(), 0);
    GetCustomerConfig()->night_vision = 2;
    SetNightVisionMode(2);
    root_.WriteFile("/DeviceInfo/orvi.cfgs/orvi_night_mode", "2");
    SetActivationStatus(c.activation);
    SetDeviceFlagBit(kDeviceFlagRecordMode, c.record_mode);
    LogLines logs;
    MonitorPeer::Deliver(kComUnicastListener, 38, Json(kEvidence0));
    // Activation and record mode are set back right after the unbind so the next case starts from
    // zero.
    SetActivationStatus(0);
    SetDeviceFlagBit(kDeviceFlagRecordMode, 0);
    EXPECT_EQ(GetBindDeviceCount(), 0);
    EXPECT_TRUE(logs.Has("bind count:0 orvi register:" + std::to_string(c.activation)));
    EXPECT_EQ(GetCustomerConfig()->night_vision, 0);
    // Cloud builds keep mode 2 only while the door is not activated.
    EXPECT_EQ(GetNightVisionMode(), c.night_mode);
    EXPECT_EQ(root_.Exists("/DeviceInfo/orvi.cfgs/orvi_night_mode"), c.file_kept);
  }
  StopTimeTask(TIMER_TIME_SYNC);
  StopTimeTask(TIMER_HEART_BEAT);
}

TEST_F(BindTest, ForceUnbindNeedsTheMonitorsMacAndEvidence) {
  SetBindEntry(0, kEvidence0, "AA", 101, kBindFlagBound);
  SetBindEntry(3, kEvidence3, "DD", 303, kBindFlagBound | kBindFlagTimeHost);
  // Evidence alone, MAC alone, or a MAC that belongs to another ring are all refused with -1.
  EXPECT_EQ(ForceUnbind("{\"BindEvidence\":\"x\"}"), -1);
  EXPECT_EQ(ForceUnbind("{\"MonitorMac\":\"AA\"}"), -1);
  std::string wrong_mac = std::string("{\"BindEvidence\":\"") + kEvidence0 + "\",\"MonitorMac\":\"DD\"}";
  EXPECT_EQ(ForceUnbind(wrong_mac.c_str()), -1);
  EXPECT_EQ(GetBindDeviceCount(), 2);
  std::string right = std::string("{\"BindEvidence\":\"") + kEvidence0 + "\",\"MonitorMac\":\"AA\"}";
  // Command 46 carries a force unbind. With both fields matching ring 0, only ring 0 is removed.
  MonitorPeer::Deliver(kComUnicastListener, 46, Json(right));
  EXPECT_EQ(GetBindDeviceCount(), 1);
  EXPECT_EQ(IsRingBound(3), 1);
}

TEST_F(BindTest, UnbindRoomTellsTheMonitorFirst) {
  SetBindEntry(2, kEvidence0, "AA", 101, kBindFlagBound);
  SetBindEntry(3, kEvidence3, "DD", 303, kBindFlagBound | kBindFlagTimeHost);
  LogLines logs;
  // An unknown room fails with -1 and is logged.
  EXPECT_EQ(UnbindRoom(999), -1);
  EXPECT_TRUE(logs.Has("no such room exist"));
  // The monitor is told first: command 38 goes to the broadcast port with the ring's evidence and
  // the door's UID, and only then is ring 2 unbound.
  EXPECT_EQ(UnbindRoom(101), 0);
  PeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(38, &frame));
  EXPECT_EQ(frame.to_port, kComBroadcastPort);
  EXPECT_EQ(JsonMember(frame.body.c_str(), "BindEvidence"), kEvidence0);
  EXPECT_EQ(JsonMember(frame.body.c_str(), "UID"), "02:D0:0E:77:00:05");
  EXPECT_EQ(IsRingBound(2), 0);
  EXPECT_EQ(IsRingBound(3), 1);
}

TEST_F(BindTest, ResetClearsEveryRingAfterTellingEachMonitor) {
  SetBindEntry(0, kEvidence0, "AA", 101, kBindFlagBound);
  SetBindEntry(3, kEvidence3, "DD", 303, kBindFlagBound | kBindFlagTimeHost);
  ResetBindDevice();
  std::vector<std::string> told;
  PeerFrame frame;
  while (peer_.ReceiveCommand(38, &frame, 100)) told.push_back(JsonMember(frame.body.c_str(), "BindEvidence"));
  EXPECT_EQ(told, (std::vector<std::string>{kEvidence0, kEvidence3}));
  EXPECT_EQ(GetBindDeviceCount(), 0);
  EXPECT_EQ(root_.ReadFile(kBindFile), "");
  // Every ring LED, 0 through 3, is left off.
  for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), 0);
}

TEST_F(BindTest, AnnouncementListsTheBoundRings) {
  SetBindEntry(1, kEvidence0, "AA", 101, kBindFlagBound);
  SetBindEntry(3, kEvidence3, "DD", 303, kBindFlagBound | kBindFlagTimeHost);
  // With rings bound the announcement is command 6. It carries the door's address, the count, and
  // each bound ring's MAC and evidence in ring order.
  EXPECT_EQ(BroadcastBindInfo(), 1);
  PeerFrame frame;
  ASSERT_TRUE(peer_.ReceiveCommand(6, &frame));
  EXPECT_EQ(frame.body, Json(std::string("{\"DoorIP\":\"10.77.5.2\",\"BindCount\":2,\"Info\":[{\"MonitorMac\":\"AA\","
                                         "\"BindEvidence\":\"") +
                             kEvidence0 + "\"},{\"MonitorMac\":\"DD\",\"BindEvidence\":\"" + kEvidence3 + "\"}]}"));
}

TEST_F(BindTest, OneButtonKModelAsksThreeTimesThenKeepsAnnouncing) {
  // Model 1 with a single button is the board that asks other door stations for a bind.
  Board()->model = 1;
  Board()->ring_button_count = 1;
  std::vector<int> sent;
  PeerFrame frame;
  for (int beat = 0; beat < 5; ++beat) {
    EXPECT_EQ(BroadcastBindInfo(), 0);
    if (peer_.Receive(&frame, 300)) sent.push_back(frame.command);
  }
  // The first three beats send request 114, and later beats send the announcement 84. The last
  // frame goes to the broadcast address with the door's own MAC.
  EXPECT_EQ(sent, (std::vector<int>{114, 114, 114, 84, 84}));
  EXPECT_EQ(JsonMember(frame.body.c_str(), "MonitorIP"), "255.255.255.255");
  EXPECT_EQ(JsonMember(frame.body.c_str(), "Mac"), "02:D0:0E:77:00:05");
  // A door station with more buttons answers 115: the requests end.
  MonitorPeer::Deliver(kComBroadcastListener, 115, Json("{}"));
  EXPECT_EQ(GetHeartBeatCount(), 4);
  EXPECT_EQ(BroadcastBindInfo(), 0);
  EXPECT_FALSE(peer_.Receive(&frame, 100));
}

TEST_F(BindTest, OnlyADoorStationWithMoreButtonsAnswersABindRequest) {
  // With one button the door does not answer 114.
  MonitorPeer::Deliver(kComBroadcastListener, 114, Json("{\"Mac\":\"02:D0:0E:77:00:99\"}"));
  PeerFrame frame;
  EXPECT_FALSE(peer_.ReceiveCommand(115, &frame, 100));  // one button here
  Board()->ring_button_count = 2;
  // With two buttons it still ignores a request carrying its own MAC and answers only another
  // door, with its UID and address.
  MonitorPeer::Deliver(kComBroadcastListener, 114, Json("{\"Mac\":\"02:D0:0E:77:00:05\"}"));  // itself
  EXPECT_FALSE(peer_.ReceiveCommand(115, &frame, 100));
  MonitorPeer::Deliver(kComBroadcastListener, 114, Json("{\"Mac\":\"02:D0:0E:77:00:99\"}"));
  ASSERT_TRUE(peer_.ReceiveCommand(115, &frame));
  EXPECT_EQ(frame.body, Json("{\"UID\":\"02:D0:0E:77:00:05\",\"DoorIP\":\"10.77.5.2\"}"));
}

TEST(MonitorConfigurable, FollowsTheRingOfTheMonitorsAddress) {
  TestRoot root;
  ClearBindTable();
  Device_ListInit();
  Board()->ring_button_count = 1;
  // With a single button every monitor may configure the door, whatever its address.
  EXPECT_EQ(isMonitorConfigurable(kAllRings, "10.0.0.9"), 1);  // one button: always
  Board()->ring_button_count = 2;
  SetBindEntry(1, kEvidence0, "AA", 0, kBindFlagBound);
  SetBindEntry(2, kEvidence3, "BB", 202, kBindFlagBound);
  DeviceNode first{0, "a"};
  inet_pton(AF_INET, "10.0.0.1", &first.address);
  Device_Add(1, &first);
  DeviceNode second{0, "b"};
  inet_pton(AF_INET, "10.0.0.2", &second.address);
  Device_Add(2, &second);
  LogLines logs;
  // The address is looked up in the per-ring device lists. Ring 1 is bound without a room, so it
  // may configure. Ring 2 has room 202, so it may not.
  EXPECT_EQ(isMonitorConfigurable(kAllRings, "10.0.0.1"), 1);  // bound ring without a room
  EXPECT_EQ(isMonitorConfigurable(kAllRings, "10.0.0.2"), 0);  // a room's ring
  // An address in no list is refused and logged.
  EXPECT_EQ(isMonitorConfigurable(kAllRings, "10.0.0.3"), 0);
  EXPECT_TRUE(logs.Has("IP not exist: 10.0.0.3"));
  // A ring given directly skips the address lookup, while kAllRings with no address is refused.
  EXPECT_EQ(isMonitorConfigurable(1, ""), 1);
  EXPECT_EQ(isMonitorConfigurable(kAllRings, ""), 0);
  // The button count is set back for later tests.
  Board()->ring_button_count = 1;
}
