// Relay roles, pulses, clamping and the exit button's door opening.
#include "Peripheral/OutputControl.h"

#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "OsdTestSupport.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceConfig.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "Media/OsdImage.h"
#include "Peripheral/LedControl.h"

namespace {
void Tick(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) TimeTaskTick();
}

constexpr int kLockPin = 34;
constexpr int kSecondRelay = 31;

struct RoleCase {
  const char* what;
  int gate, ring_bell;
  uint32_t relay_type;
  int gate_enabled, ring_bell_enabled;
  uint32_t stored_relay_type;
  bool bell_drives_31;  // a ring-bell pulse reaches GPIO 31
};
}  // namespace

TEST(Relays, RolesFollowThePresenceFlagsAndTheRelayType) {
  const RoleCase cases[] = {
      {"gate only", 1, 0, 0, 1, 0, 0, false},
      {"ring bell only", 0, 1, 1, 0, 1, 1, true},
      {"gate fitted, used as ring bell", 1, 0, 1, 0, 1, 1, true},
      // Both roles on the one second relay: ringing must never open the gate.
      {"both present", 1, 1, 0, 1, 1, 3, false},
      {"neither present", 0, 0, 1, 1, 1, 2, false},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture board;
    board.Relays(c.gate, c.ring_bell, c.relay_type);
    EXPECT_EQ(Per_IsGateEnabled(), c.gate_enabled);
    EXPECT_EQ(Per_IsRingBellEnabled(), c.ring_bell_enabled);
    EXPECT_EQ(GetCustomerConfig()->relay_type, c.stored_relay_type);

    board.ClearJournal();
    Per_RingBellHandle(1000);
    EXPECT_EQ(board.Writes(kSecondRelay), c.bell_drives_31 ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(IsTimeTaskRunning(TIMER_DING_DONG), c.bell_drives_31 ? 1 : 0);
    Tick(100);
    EXPECT_EQ(board.Writes(kSecondRelay), c.bell_drives_31 ? (std::vector<int>{1, 0}) : std::vector<int>{});

    board.ClearJournal();
    EXPECT_EQ(GateUnlockHandle(5), c.gate_enabled);
    EXPECT_EQ(board.Writes(kSecondRelay), c.gate_enabled ? std::vector<int>{1} : std::vector<int>{});
    Tick(50);
    EXPECT_EQ(board.Last(kSecondRelay), c.gate_enabled ? 0 : -1);
    EXPECT_TRUE(board.Writes(kLockPin).empty());  // neither role touches the lock
  }
}

TEST(Relays, SeparateRingBellPinStillRingsWithBothRolesPresent) {
  BoardFixture board;
  const OutputDevice outputs[] = {{kOutputLock, 34}, {kOutputGate, 31}, {kOutputRingBell, 17}};
  HWVersionInit(outputs, 3);
  board.Relays(1, 1, 0);
  board.ClearJournal();
  Per_RingBellHandle(200);
  EXPECT_EQ(board.Writes(17), std::vector<int>{1});
  EXPECT_TRUE(board.Writes(kSecondRelay).empty());
  Tick(20);
  EXPECT_EQ(board.Writes(17), (std::vector<int>{1, 0}));
  GateUnlockHandle(2);
  EXPECT_EQ(board.Writes(kSecondRelay), std::vector<int>{1});
  EXPECT_EQ(board.Writes(17), (std::vector<int>{1, 0}));
}

// The reset between two tests forgets a pulse that it cut short: the next
// test's switch-off reaches only its own pins.
TEST(Relays, AResetLeavesNoPinMarkedAsSwitchedOn) {
  {
    BoardFixture board;
    board.Relays(0, 1, 1);  // the second relay rings the bell
    Per_RingBellHandle(500);
    ASSERT_EQ(board.Last(kSecondRelay), 1);
  }
  TimeTasksResetForTest();  // the pulse's timer goes with the reset
  Per_ResetForTest();
  BoardFixture board;
  const OutputDevice outputs[] = {{kOutputLock, 34}, {kOutputGate, 31}, {kOutputRingBell, 17}};
  HWVersionInit(outputs, 3);
  board.Relays(1, 1, 0);
  Per_RingBellHandle(200);
  Tick(20);
  EXPECT_EQ(board.Writes(17), (std::vector<int>{1, 0}));
  EXPECT_TRUE(board.Writes(kSecondRelay).empty());
}

TEST(Relays, ARingBellPulseEndsEvenWhenTheRelayBecameTheGate) {
  BoardFixture board;
  board.Relays(0, 1, 1);
  Per_RingBellHandle(500);
  EXPECT_EQ(board.Last(kSecondRelay), 1);
  board.Relays(1, 0, 0);  // the relay is now the gate's
  Tick(50);
  EXPECT_EQ(board.Last(kSecondRelay), 0);
}

TEST(Relays, WithoutAnOutputTableNothingIsDriven) {
  BoardFixture board;
  HWVersionInit(nullptr, 3);
  uint16_t count = 1;
  EXPECT_EQ(Per_GetOutputTable(&count), nullptr);
  EXPECT_EQ(count, 0);
  board.ClearJournal();
  Per_SetLockOutput(1);
  Per_SetGateOutput(1);
  EXPECT_TRUE(board.root.Journal("gpio.log").empty());
}

TEST(Unlock, LockPulseRunsItsTimeAndIsNeverRetriggered) {
  BoardFixture board;
  WriteIconFiles(board.root);
  ASSERT_TRUE(BringUpOsd());
  board.Relays(1, 0, 0);
  GetUserSetting()->runtime_flags = 0;
  StartTimeTask(TIMER_QR_FEEDBACK, 100);
  EXPECT_EQ(UnlockHandle(1500), 1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_QR_FEEDBACK));
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 150u);
  EXPECT_EQ(board.Writes(kLockPin), std::vector<int>{1});
  EXPECT_EQ(LED_GetState(5), 1);
  OsdImageItem icon = OSD_GetImageState(kOsdImageLock);
  EXPECT_EQ(icon.shown, 1);
  EXPECT_EQ(icon.hold, 150);

  Tick(100);
  EXPECT_EQ(UnlockHandle(5000), 0);  // no re-trigger, no extension
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 50u);
  Tick(50);
  EXPECT_EQ(board.Writes(kLockPin), (std::vector<int>{1, 0}));
  EXPECT_EQ(LED_GetState(5), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_LOCK_LED));
  EXPECT_EQ(UnlockHandle(100), 1);  // open again once the pulse is over
}

TEST(Unlock, RuntimeFlagHoldsTheLockRelayBack) {
  BoardFixture board;
  GetUserSetting()->runtime_flags = 0x01;
  EXPECT_EQ(UnlockHandle(1000), 1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  EXPECT_TRUE(board.Writes(kLockPin).empty());
  GetUserSetting()->runtime_flags = 0;
}

TEST(Unlock, GatePulseInProgressIsRestarted) {
  BoardFixture board;
  WriteIconFiles(board.root);
  ASSERT_TRUE(BringUpOsd());
  board.Relays(1, 0, 0);
  EXPECT_EQ(GateUnlockHandle(20), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_GATE), 200u);
  EXPECT_EQ(OSD_GetImageState(kOsdImageGate).hold, 400);
  Tick(150);
  EXPECT_EQ(GateUnlockHandle(20), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_GATE), 200u);
  Tick(199);
  EXPECT_EQ(board.Last(kSecondRelay), 1);
  Tick(1);
  EXPECT_EQ(board.Last(kSecondRelay), 0);
  EXPECT_EQ(LED_GetState(5), 0);
}

TEST(Unlock, EveryRequestedTimeEndsWithTheRelayOff) {
  // The largest times the settings may hold still switch the relays off:
  // longer requests are cut to the largest the web and monitor ranges allow.
  BoardFixture board;
  board.Relays(0, 1, 1);
  UnlockHandle(0xFFFFFFFFu);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), kMaxUnlockMs / 10);
  Per_RingBellHandle(0xFFFFFFFFu);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_DING_DONG), kMaxRingBellMs / 10);
  Tick(kMaxUnlockMs / 10);
  EXPECT_EQ(board.Last(kLockPin), 0);
  EXPECT_EQ(board.Last(kSecondRelay), 0);

  board.Relays(1, 0, 0);
  GateUnlockHandle(0xFFFFFFFFu);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_GATE), kMaxGateTenths * 10);
  Tick(kMaxGateTenths * 10);
  EXPECT_EQ(board.Last(kSecondRelay), 0);

  // Times within range are kept as asked.
  UnlockHandle(kMaxUnlockMs);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), kMaxUnlockMs / 10);
  Per_RingBellHandle(0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_DING_DONG));
}

TEST(ExitButton, OpensTheLockUnlessTheGateIsSelected) {
  BoardFixture board;
  board.Relays(1, 0, 0);
  CustomerConfig* config = GetCustomerConfig();
  config->unlock_time = 2000;
  config->gate_time = 7;
  config->door_gate_sel = 0x01;
  ExitButtonUnlock();
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 200u);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_GATE));
  Tick(200);

  config->door_gate_sel = 0x02;
  ExitButtonUnlock();
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_GATE), 70u);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_UNLOCK));
  Tick(70);

  // Selected, but the second relay is the ring bell: the lock opens.
  board.Relays(0, 1, 1);
  ExitButtonUnlock();
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_UNLOCK), 200u);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_GATE));
}
