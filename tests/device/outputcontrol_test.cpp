// Relay roles, pulses, clamping and the exit button's door opening.
#include "Peripheral/OutputControl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>
#include <string>

#include "BoardFixture.h"
#include "HeldTimerEvent.h"
#include "HeldWrites.h"
#include "OsdTestSupport.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "JoiningThread.h"
#include "NotedRun.h"
#include "Media/OsdImage.h"
#include "Peripheral/LedControl.h"
#include "WaitUntil.h"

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

namespace {
// One relay's pulse: the board that has the relay, its pin and timer, the
// pulse's ticks and the opening that starts it (1: opened).
struct RelayPulse {
  const char* what;
  int gate, ring_bell;
  uint32_t relay_type;
  int gpio, timer;
  uint32_t ticks;
  std::function<int()> open;
};
const RelayPulse kLockPulse{"lock", 1, 0, 0, kLockPin, TIMER_UNLOCK, 100, [] { return UnlockHandle(1000); }};
const RelayPulse kGatePulse{"gate", 1, 0, 0, kSecondRelay, TIMER_GATE, 50, [] { return GateUnlockHandle(5); }};
const RelayPulse kBellPulse{"ring bell", 0, 1, 1, kSecondRelay, TIMER_DING_DONG, 100, [] {
                              Per_RingBellHandle(1000);
                              return 1;
                            }};
}  // namespace

// What a writer held at a fifo wrote, once it has written and closed ("" if
// no writer came within the time limit): opening the read end lets it go.
std::string ReleaseHeldWrite(const std::string& fifo) {
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  // A fifo that never had a writer polls as nothing to read (no hang-up).
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ScaledTestMs(5000)) > 0) {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// A pulse counts from the relay's switching, however long the write took
// (a crowded machine may hold the thread up in between): here the relay's
// value file is a fifo, so the write waits while half the pulse's ticks go
// by. Meanwhile the pulse already counts as running.
TEST(Unlock, APulseCountsFromTheSwitchingHoweverLongTheWriteTook) {
  for (const RelayPulse& c : {kLockPulse, kGatePulse, kBellPulse}) {
    SCOPED_TRACE(c.what);
    BoardFixture board;
    board.Relays(c.gate, c.ring_bell, c.relay_type);
    GetUserSetting()->runtime_flags = 0;
    const std::string value = board.root.Host("/sys/class/gpio/gpio" + std::to_string(c.gpio) + "/value");
    ASSERT_EQ(unlink(value.c_str()), 0);
    ASSERT_EQ(mkfifo(value.c_str(), 0600), 0);
    std::string written;
    test_support::JoiningThread starter(c.open, [&] { written = ReleaseHeldWrite(value); });
    ASSERT_TRUE(WaitUntil([&] { return IsTimeTaskRunning(c.timer) == 1; })) << "not running while switching";
    Tick(c.ticks / 2);
    starter.Stop();
    EXPECT_EQ(written.substr(0, 1), "1") << "switched on";
    // A plain file again for the switch-off.
    ASSERT_EQ(unlink(value.c_str()), 0);
    board.root.WriteFile("/sys/class/gpio/gpio" + std::to_string(c.gpio) + "/value", "1\n");
    EXPECT_EQ(GetTimeTaskCountdown(c.timer), c.ticks);
    Tick(c.ticks - 1);
    EXPECT_EQ(board.Last(c.gpio), 1);
    Tick(1);
    EXPECT_EQ(board.Last(c.gpio), 0);
  }
}

// An opening that comes while its relay's pulse ends, from another thread
// (a monitor's unlock, a SIP DTMF, the exit button, the cloud): the event
// that ends the pulse is held inside, at its start (its step taken, before
// it writes the relay), before the relay's switch-off (at the lock's report
// to the cloud), in it (the ring bell's write), or after it (at the lock
// LED's write), while the opening runs. Whatever the order, the opening gets
// a whole pulse of its own: never a relay switched off right after it, nor
// one left on without a countdown to end it.
TEST(Unlock, AnOpeningAsThePulseEndsGetsAWholePulse) {
  const std::string kLedWord = "/dev/74HC595";
  const std::string kLockReport = "Onoff = 0";
  const std::string kBellPin = "/sys/class/gpio/gpio" + std::to_string(kSecondRelay) + "/value";
  enum Point { kAtStart, kAtLine, kInWrite };
  const struct {
    const RelayPulse& relay;
    Point point;
    const char* held_where;
    std::string held_file;  // kInWrite: the file whose write holds it
  } cases[] = {
      {kLockPulse, kAtStart, "at its start", ""},
      {kLockPulse, kAtLine, "before the switch-off", ""},
      {kLockPulse, kInWrite, "after the switch-off", kLedWord},
      {kGatePulse, kAtStart, "at its start", ""},
      {kGatePulse, kInWrite, "after the switch-off", kLedWord},
      {kBellPulse, kAtStart, "at its start", ""},
      {kBellPulse, kInWrite, "in the switch-off", kBellPin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relay.what) + ", held " + c.held_where);
    BoardFixture board;
    board.Relays(c.relay.gate, c.relay.ring_bell, c.relay.relay_type);
    GetUserSetting()->runtime_flags = 0;
    ASSERT_EQ(c.relay.open(), 1);
    Tick(c.relay.ticks - 1);
    board.ClearJournal();
    {
      std::optional<test_support::HeldWrites> held_write;
      std::optional<test_support::HeldLogLine> held_line;
      std::optional<test_support::HeldEventEntry> held_entry;
      switch (c.point) {
        case kAtStart:
          held_entry.emplace(c.relay.timer);
          break;
        case kAtLine:
          held_line.emplace(kLockReport);
          break;
        case kInWrite:
          held_write.emplace(board.root.Host(c.held_file));
          ASSERT_TRUE(held_write->Made());
          break;
      }
      auto release = [&] {
        if (held_entry) held_entry->Release();
        if (held_line) held_line->Release();
        if (held_write) held_write->Release();
      };
      auto held = [&] {
        if (held_entry) return held_entry->Holding();
        if (held_line) return held_line->Holding();
        return GetTimeTaskCountdown(c.relay.timer) == 0;
      };
      // The last tick: the countdown reaches 0 and the event is held inside.
      test_support::NotedRun end([] { Tick(1); }, release);
      ASSERT_TRUE(WaitUntil([&] { return held() && end.Thread().Sleeps(); }));
      std::atomic<int> opened{-1};
      test_support::NotedRun opener([&] { opened = c.relay.open(); }, release);
      // The opening is as far as it goes: done, or waiting.
      ASSERT_TRUE(WaitUntil([&] { return opener.DoneOrAsleep(); }));
      release();
      end.Join();
      opener.Join();
      EXPECT_EQ(opened, 1);
    }
    EXPECT_EQ(GetTimeTaskCountdown(c.relay.timer), c.relay.ticks) << "a whole pulse";
    EXPECT_EQ(board.Last(c.relay.gpio), 1) << "the relay is on";
    // Plain files again for the rest of the pulse.
    if (!c.held_file.empty()) {
      unlink(board.root.Host(c.held_file).c_str());
      board.root.WriteFile(c.held_file, c.held_file == kLedWord ? "" : "1\n");
    }
    Tick(c.relay.ticks - 1);
    EXPECT_EQ(board.Last(c.relay.gpio), 1);
    Tick(1);
    EXPECT_EQ(board.Last(c.relay.gpio), 0);
    EXPECT_TRUE(IsTimeTaskStopped(c.relay.timer));
  }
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
