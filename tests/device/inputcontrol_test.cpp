// Keys, debounce and the call path: the keyboard thread's poll is driven by
// the test, inputs are set through their GPIO value files.
#include "Peripheral/InputControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "BindEntries.h"
#include "BoardFixture.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "LogLines.h"
#include "Media/Audio.h"
#include "Media/Osd.h"
#include "Media/OsdImage.h"
#include "Media/sip/SIPCall.h"
#include "OsdTestSupport.h"
#include "Peripheral/LedControl.h"
#include "platform/HostControl.h"

namespace {
// A ring waits 120 s for an answer; with the cloud switch on the cloud ring
// takes over after 30 s.
#ifdef DOORPANEL_CLOUD
constexpr uint32_t kRingTimerTicks = 3000;
#else
// Timer countdowns run in ticks of 10 ms, so the 120 s wait is 12000 ticks and the cloud case's 30
// s is 3000. The same scale turns the 1000 ms ding-dong and unlock times below into 100-tick
// countdowns.
constexpr uint32_t kRingTimerTicks = 12000;
#endif
// These are GPIO numbers whose value files Level writes. A key reads 1 when released and 0 when
// pressed. GPIO 45 is set to rest in the fixture, but no case presses it.
constexpr int kButton0 = 47, kButton1 = 46, kButton3 = 44;
constexpr int kReset = 66, kTamper = 38, kExitOrDoor = 54;

// One call is one pass of the keyboard thread's loop. The cases count each pass as 10 ms of
// debounce, so Poll(10) is 100 ms, which is too short, and Poll(11) is the 110 ms a press needs.
void Poll(int count) {
  for (int i = 0; i < count; ++i) KeyBoardPollOnce();
}

// One call advances every timer task by one tick, so a countdown of 100 ends after Tick(100).
void Tick(int count) {
  for (int i = 0; i < count; ++i) TimeTaskTick();
}

// A board at rest: every key released, the tamper switch closed, no talk.
struct KeyBoard : BoardFixture {
  // Levels are written before anything polls, so the first pass already sees every key up and the
  // tamper switch closed, not a press.
  KeyBoard() {
    for (int gpio : {47, 46, 45, 44, 66, 54}) Level(gpio, 1);
    Level(kTamper, 0);
    for (int ring = 0; ring < 4; ++ring) SetRingBound(ring, false);
    Relays(0, 1, 1);  // a ring bell on GPIO 31
    // This 1000 ms bell pulse shows up as the 100-tick TIMER_DING_DONG countdown in the ring
    // cases.
    GetCustomerConfig()->ding_dong_time = 1000;
    // With push-to-hangup off, a press of the ringing button never ends the call; only the
    // push-to-hangup case turns it on.
    GetUserSetting()->SIPPushToHangup = 0;
    SetMediaStatus(NORMAL);
    SetCallRing(0);
    StartKeyBoardThreadIndexes();
    WriteBeep("BeepOk");
  }
  // The key indexes the keyboard thread writes at its start.
  static void StartKeyBoardThreadIndexes() {
    // With each index equal to its position, the table's entries can be read by position, as the
    // reset cases do with entry 4.
    KeyInfo* keys = Per_GetKeyTable();
    for (int i = 0; i < Per_GetKeyCount(); ++i) keys[i].index = static_cast<uint32_t>(i);
  }
  // The cloud identity file lets an unbound button ring.
  void CloudIdentity() const { root.WriteFile("/DeviceInfo/device.bin", "x"); }
};
}  // namespace

TEST(CallButton, FiresOnceAfter110MsAndNeverRepeatsWhileHeld) {
  KeyBoard board;
  board.CloudIdentity();
  // Three passes at rest come first, so the press below starts from a released key.
  Poll(3);
  board.Level(kButton0, 0);
  Poll(10);
  EXPECT_EQ(GetMediaStatus(), NORMAL);  // 100 ms is not a press
  Poll(1);
  EXPECT_EQ(GetMediaStatus(), RING);
  EXPECT_EQ(GetCallRing(), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEOFF), kRingTimerTicks);
  // Stopping the timer here means any second ring while the key stays down would show up as a
  // running TIMER_TAKEOFF.
  StopTimeTask(TIMER_TAKEOFF);
  Poll(300);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF));  // held: no second ring
  // One pass released is enough to end the press, and the new press must then count its full 110
  // ms again.
  board.Level(kButton0, 1);
  Poll(1);
  board.Level(kButton0, 0);
  Poll(11);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEOFF), kRingTimerTicks);  // a new press rings again
}

TEST(CallButton, BriefBouncesNeverAddUp) {
  KeyBoard board;
  board.CloudIdentity();
  // Each bounce is 80 ms low, then one pass high. That makes 40 low passes in all, more than the
  // 11 needed, so the case passes only if each release restarts the count.
  for (int bounce = 0; bounce < 5; ++bounce) {
    board.Level(kButton0, 0);
    Poll(8);
    board.Level(kButton0, 1);
    Poll(1);
  }
  EXPECT_EQ(GetMediaStatus(), NORMAL);
}

TEST(RingHandler, RingsTheButtonsMonitorsAndPulsesTheRingBell) {
  KeyBoard board;
  // A bound button rings its monitors: the call ring becomes 3 and that button's LED lights.
  SetRingBound(3, true);
  board.ClearJournal();
  EXPECT_EQ(RingByButton(3), 1);
  EXPECT_EQ(GetMediaStatus(), RING);
  EXPECT_EQ(GetCallRing(), 3);
  EXPECT_EQ(LED_GetState(3), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_RING_SEND), 6u);  // the ring is re-sent 60 ms apart
  // The 1000 ms ding_dong_time at 10 ms a tick gives 100 ticks.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_DING_DONG), 100u);
  // The journal was cleared before the ring, so the single 1 is the bell switched on. After the
  // 100 ticks it is switched off again.
  EXPECT_EQ(board.Writes(31), std::vector<int>{1});
  Tick(100);
  EXPECT_EQ(board.Writes(31), (std::vector<int>{1, 0}));
  // The binding is undone so it is not left set for what runs after.
  SetRingBound(3, false);
}

TEST(RingHandler, UnboundButtonWithoutSipOrCloudIdentityIsRefused) {
  KeyBoard board;
  board.ClearJournal();
  // Without a binding, a SIP account or the cloud identity file, the press is refused before the
  // bell or any timer runs.
  EXPECT_EQ(RingByButton(0), -1);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_TRUE(board.Writes(31).empty());  // not even the ring bell
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF));
}

TEST(RingHandler, SecondButtonWhileRingingOnlyPulsesTheBellAndRestartsTheTimer) {
  KeyBoard board;
  board.CloudIdentity();
  EXPECT_EQ(RingByButton(0), 1);
  // This lets 500 ticks (5 s) of the first ring pass. LED 1 and the ring re-send timer are then
  // reset, so anything the second press does to them would show.
  Tick(500);
  LED_SetLight(1, 0);
  StopTimeTask(TIMER_RING_SEND);
  board.ClearJournal();
  EXPECT_EQ(RingByButton(1), 1);
  // The second press restarts the full wait and pulses the bell. It leaves button 1's LED, the
  // re-send timer and button 0's call ring alone.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEOFF), kRingTimerTicks);
  EXPECT_EQ(board.Writes(31), std::vector<int>{1});
  EXPECT_EQ(LED_GetState(1), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_RING_SEND));  // button 1's monitors are not rung
  EXPECT_EQ(GetCallRing(), 0);
}

TEST(RingHandler, BusyWhileTalkingAfterTheBellPulse) {
  KeyBoard board;
  board.CloudIdentity();
  SetMediaStatus(TALKING_SIP);
  board.ClearJournal();
  // While a SIP call is talking, the bell still pulses, yet the press returns -1 and the talk goes
  // on.
  EXPECT_EQ(RingByButton(0), -1);
  EXPECT_EQ(board.Writes(31), std::vector<int>{1});
  EXPECT_EQ(GetMediaStatus(), TALKING_SIP);
  SetMediaStatus(NORMAL);
}

TEST(RingHandler, PushToHangupEndsTheRingOrCallOfTheSameButton) {
  // Each status is tried with a fresh fixture. The pressed button 2 is the call ring's own button,
  // which is what push-to-hangup acts on.
  for (int status : {RING, TALKING_MONITOR, TALKING_SIP}) {
    SCOPED_TRACE(status);
    KeyBoard board;
    board.CloudIdentity();
    GetUserSetting()->SIPPushToHangup = 1;
    SetCallRing(2);
    SetMediaStatus(status);
    StartTimeTask(TIMER_TAKEOFF, 500);
    board.ClearJournal();
    EXPECT_EQ(RingByButton(2), -1);
    EXPECT_EQ(GetMediaStatus(), NORMAL);
    EXPECT_TRUE(board.Writes(31).empty());
    // Only the ring case must have the hang-up stop TIMER_TAKEOFF; in the talk cases the line
    // after this block stops it.
    if (status == RING) {
      EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEOFF));
    }
    StopTimeTask(TIMER_TAKEOFF);
  }
}

TEST(RingHandler, PressAcknowledgesTheNetworkWarning) {
  KeyBoard board;
  LED_SetAllLights(1);
  StartTimeTask(TIMER_NET_WARNING, 100);
  RingByButton(0);  // refused (offline), but the warning is taken
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_NET_WARNING));
  // After every light was set to 1, the low four bits of the board's last word must be zero again
  // once the press takes the warning.
  EXPECT_EQ(board.LastWord() & 0x0F, 0u);
}

TEST(RingHandler, SipTalkSlotShortensTheRingTimer) {
  KeyBoard board;
  LogLines log;
  // A SIP address in slot 1's first account lets unbound button 1 ring. It is cleared at the end
  // of the case so it does not carry over.
  snprintf(GetUserSetting()->SIPAccount[1].Account[0], sizeof(GetUserSetting()->SIPAccount[1].Account[0]), "%s", "sip:101@10.0.0.9");
  SetSIPCallState(0);
  EXPECT_EQ(RingByButton(1), 1);  // unbound, but with a SIP account
  EXPECT_EQ(log.CountLines("KeyIndex:1"), 1);
  EXPECT_EQ(GetMediaStatus(), RING);
  // A SIP ring waits 3000 ticks (30 s), whatever kRingTimerTicks is.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEOFF), 3000u);
  GetUserSetting()->SIPAccount[1].Account[0][0] = '\0';
}

TEST(ExitButton, OpensOnceAfter110Ms) {
  KeyBoard board;
  board.Relays(1, 0, 0);  // exit button fitted, second relay the gate
  // The 1000 ms unlock time becomes the 100-tick TIMER_UNLOCK countdown checked below.
  GetCustomerConfig()->unlock_time = 1000;
  GetCustomerConfig()->door_gate_sel = 0;
  board.Level(kExitOrDoor, 0);
  Poll(10);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  Poll(1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 100u);
  // The unlock runs out after 100 ticks. The 50 further passes with the button still down must not
  // start it again.
  Tick(100);
  Poll(50);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));  // held: not again
  board.Level(kExitOrDoor, 1);
  Poll(1);
  board.Level(kExitOrDoor, 0);
  Poll(11);
  EXPECT_TRUE(IsTimeTaskRunning(TIMER_UNLOCK));
}

TEST(TamperSwitch, AlarmsOnlyOnceInstalled) {
  KeyBoard board;
  LogLines log;
  // A switch open at start-up means not installed: it stays at state 0 for 30 passes with no
  // alarm.
  board.Level(kTamper, 1);  // open at start-up
  Poll(30);
  EXPECT_EQ(GetTamperState(), 0);
  board.Level(kTamper, 0);
  // Closing takes effect in one pass and counts as installed (state 1). Opening, below, needs the
  // full 11 passes.
  Poll(1);
  EXPECT_EQ(GetTamperState(), 1);
  EXPECT_EQ(log.CountLines("INSTALL OK"), 1);
  board.Level(kTamper, 1);
  Poll(10);
  EXPECT_EQ(GetTamperState(), 1);
  Poll(1);
  EXPECT_EQ(GetTamperState(), 2);
  EXPECT_EQ(log.CountLines("Alarm Ring"), 1);
  // Held open for 30 more passes, the alarm is still raised only once. Closing then stops it in a
  // single pass.
  Poll(30);
  EXPECT_EQ(log.CountLines("Alarm Ring"), 1);
  board.Level(kTamper, 0);
  Poll(1);
  EXPECT_EQ(log.CountLines("Alarm Stop"), 1);
  EXPECT_EQ(GetTamperState(), 1);
}

// A value file that cannot be opened (descriptors exhausted, a driver gone)
// is no reading: the switch keeps its last level, logs once, and only a real
// open level raises the alarm.
TEST(TamperSwitch, AnUnreadableSwitchKeepsItsLastLevelAndRaisesNoAlarm) {
  KeyBoard board;
  LogLines log;
  Poll(1);
  ASSERT_NE(GetTamperState(), 2);
  // Removing the value file makes every read of GPIO 38 fail. Across 50 passes there must be no
  // alarm and only one log line.
  const std::string value = board.root.Host("/sys/class/gpio/gpio38/value");
  ASSERT_EQ(remove(value.c_str()), 0);
  Poll(50);
  EXPECT_NE(GetTamperState(), 2);
  EXPECT_EQ(log.CountLines("Alarm Ring"), 0);
  EXPECT_EQ(log.Count("gpio38 cannot be read"), 1);
  // Level writes the file back, closed. The next pass logs the recovery and returns to state 1, so
  // a real opening still alarms after 11 passes.
  board.Level(kTamper, 0);
  Poll(1);
  EXPECT_EQ(log.Count("gpio38 reads again"), 1);
  EXPECT_EQ(GetTamperState(), 1);
  board.Level(kTamper, 1);
  Poll(11);
  EXPECT_EQ(GetTamperState(), 2);
  EXPECT_EQ(log.CountLines("Alarm Ring"), 1);
  board.Level(kTamper, 0);
  Poll(1);
}

TEST(DoorSensor, ShowsTheDoorOpenImageWhileOpen) {
  KeyBoard board;
  uint8_t flags[6] = {1, 0, 1, 0, 1, 0};  // door sensor fitted on the shared input
  Per_SetBoardFlags(flags);
  // Type 1 reads the shared input's resting high level as an open door.
  GetDeviceSetting()->DoorSnrType = 1;  // a high level means open
  Poll(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 0);  // no display yet
  WriteIconFiles(board.root);
  // With the icons written and the OSD up, the next pass shows the door-open image.
  ASSERT_TRUE(BringUpOsd());
  Poll(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 1);
  board.Level(kExitOrDoor, 0);
  // The sensor input is debounced like a key: 10 passes low keep the image shown, and the 11th
  // hides it.
  Poll(10);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 1);
  Poll(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 0);

  // A change of type acts on the next pass, because the input is already low and stable.
  GetDeviceSetting()->DoorSnrType = 2;  // a low level means open
  Poll(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 1);
  GetDeviceSetting()->DoorSnrType = 0;  // not used
  Poll(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 0);
  // The OSD is torn down so the image state does not carry over.
  OSDDeInit();
}

TEST(ResetButton, ShortPressDeletesTheCardDatabaseOnAWiegandBoard) {
  KeyBoard board;
  // With Wiegand output on, a short reset press deletes the card database, and it does so only on
  // release.
  GetCustomerConfig()->wiegand_output = 1;
  board.root.WriteFile("/DeviceInfo/card.sqlite", "cards");
  board.Level(kReset, 0);
  Poll(250);  // 2.5 s: too long
  board.Level(kReset, 1);
  Poll(1);
  EXPECT_TRUE(board.root.Exists("/DeviceInfo/card.sqlite"));
  board.Level(kReset, 0);
  // Held for 500 ms and then released, the press deletes the file.
  Poll(50);
  board.Level(kReset, 1);
  Poll(1);
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/card.sqlite"));
  GetCustomerConfig()->wiegand_output = 0;
}

TEST(ResetButton, HeldWithACallButtonUnbindsThatButton) {
  KeyBoard board;
  AudioInit();
  SetRingBound(1, true);
  SetRingBound(3, true);
  // Button 3 goes down 1.5 s before the reset key.
  board.Level(kButton3, 0);
  Poll(150);
  board.Level(kReset, 0);
  Poll(300);  // reset 3 s, button 3 held 4.5 s
  EXPECT_EQ(IsRingBound(3), 1);
  // The unbind lands on the next pass, after 3 s of reset plus one pass. Binding 1 stays.
  Poll(1);
  EXPECT_EQ(IsRingBound(3), 0);
  EXPECT_EQ(IsRingBound(1), 1);
  EXPECT_EQ(Per_GetKeyTable()[4].state, 3);            // done: holding on does nothing more
  EXPECT_TRUE(board.root.Exists("/sim/speaker.wav"));  // "BeepOk"
  int reboots = 0;
  // With the hook in place, holding both keys 3 s more, past the 5 s factory-reset time, must not
  // reboot: the combination replaces the factory reset.
  Plat_SetRebootHook([&] { ++reboots; });
  Poll(300);
  EXPECT_EQ(reboots, 0);
  board.Level(kReset, 1);
  board.Level(kButton3, 1);
  Poll(1);
  // Releasing both keys returns entry 4 to state 0.
  EXPECT_EQ(Per_GetKeyTable()[4].state, 0);
  SetRingBound(1, false);
}

TEST(ResetButton, HeldPastFiveSecondsRestoresTheFactoryStateAndReboots) {
  KeyBoard board;
  LogLines log;
  AudioInit();
  board.root.WriteFile("/DeviceInfo/Wifi.conf", "ssid");
  board.root.WriteFile("/DeviceInfo/rf433.txt", "123456");
  board.root.WriteFile("/DeviceInfo/RF433/rolling_00.txt", "2000");
  board.root.WriteFile("/DeviceInfo/Database/Operation.db", "log");
  board.root.WriteFile("/DeviceInfo/orvi.cfgs/alarm_zone_on_off", "1");
  board.root.WriteFile("/DeviceInfo/CustomerConfig.txt", "{\"UnlockTime\":\"9\"}");
  int reboots = 0;
  Plat_SetRebootHook([&] { ++reboots; });
  board.Level(kReset, 0);
  // 500 passes is exactly 5 s and not yet enough. The 501st pass triggers the restore and a single
  // reboot.
  Poll(500);
  EXPECT_EQ(reboots, 0);
  Poll(1);
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(log.CountLines("Restore to factory status by key!!!"), 1);
  EXPECT_EQ(log.CountLines("-R-E-B-O-O-T-283"), 1);
  // The restore deletes the network, RF433, database and zone files. It rewrites
  // CustomerConfig.txt without the stored UnlockTime and writes UserSetting.conf.
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/Wifi.conf"));
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/rf433.txt"));
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/RF433"));
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/Database/Operation.db"));
  EXPECT_FALSE(board.root.Exists("/DeviceInfo/orvi.cfgs"));
  EXPECT_EQ(board.root.ReadFile("/DeviceInfo/CustomerConfig.txt").find("\"UnlockTime\":\"9\""), std::string::npos);
  EXPECT_TRUE(board.root.Exists("/DeviceInfo/UserSetting.conf"));
  EXPECT_TRUE(board.root.Exists("/sim/speaker.wav"));  // "BeepOk" first
  EXPECT_EQ(board.root.Journal("shell.log").back(), "killall -9 onvif");
  // With the key still held, 100 more passes must not reboot again.
  Poll(100);
  EXPECT_EQ(reboots, 1);  // once
}
