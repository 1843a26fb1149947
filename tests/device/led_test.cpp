// Logical LEDs on the shift register, the button indicators, the media and
// lock patterns of the timer service, and the front-LED blink thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "BindEntries.h"
#include "BoardFixture.h"
#include "HeldWrites.h"
#include "NotedRun.h"
#include "Common/DeviceBind.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "LogLines.h"
#include "Peripheral/LedControl.h"
#include "WaitUntil.h"

namespace {
void Tick(int count) {
  for (int i = 0; i < count; ++i) TimeTaskTick();
}

bool Bit(unsigned word, int bit) { return (word >> bit) & 1u; }
}  // namespace

TEST(Leds, ControlSetsClearsAndTogglesShiftRegisterOutputs) {
  BoardFixture board;
  size_t writes = board.Words().size();
  LED_Control(12, 1);
  LED_Control(-1, 1);
  EXPECT_EQ(board.Words().size(), writes);  // no such LED: nothing written

  LED_Control(5, 1);
  EXPECT_TRUE(Bit(board.LastWord(), 5));
  LED_Control(5, kLedToggle);
  EXPECT_FALSE(Bit(board.LastWord(), 5));
  EXPECT_EQ(LED_GetState(5), 0);
  LED_SetAllLights(1);
  EXPECT_EQ(board.LastWord() & 0x0F, 0x0Fu);
  LED_SetLight(2, 0);
  EXPECT_EQ(board.LastWord() & 0x0F, 0x0Bu);
  LED_SetLight(4, 1);  // no fifth button
  EXPECT_EQ(board.LastWord() & 0x0F, 0x0Bu);
  EXPECT_EQ(LED_GetState(12), -1);
}

// Two threads change LEDs at once (a pulse's end on the timer thread, a key
// press): one is held in its write to the shift register. The other's change
// waits for that write, so each thread writes the rows as they stand after
// its own change: never an older word written after a newer one (a lock LED
// lit again after its pulse ended).
TEST(Leds, AChangeAndItsRegisterWriteAreOneStep) {
  BoardFixture board;
  LED_Control(5, 0);
  {
    test_support::HeldWrites held(board.root.Host("/dev/74HC595"));
    ASSERT_TRUE(held.Made());
    test_support::NotedRun lock_led([] { LED_Control(5, 1); }, [&] { held.Release(); });
    ASSERT_TRUE(WaitUntil([&] { return lock_led.Thread().Sleeps(); }));
    test_support::NotedRun key_led([] { LED_Control(5, 0); }, [&] { held.Release(); });
    ASSERT_TRUE(WaitUntil([&] { return key_led.DoneOrAsleep(); }));
    EXPECT_EQ(LED_GetState(5), 1) << "the second change came while the first was being written";
    held.Release();
    lock_led.Join();
    key_led.Join();
  }
  EXPECT_EQ(LED_GetState(5), 0);
}

TEST(Leds, IndicatorsShowTheBoundButtonsOnceAnyIsBound) {
  BoardFixture board;
  for (int ring = 0; ring < 4; ++ring) SetRingBound(ring, false);
  LED_Control(0, 0);
  EXPECT_EQ(board.LastWord() & 0x0F00, 0x0F00u);  // nothing bound: all four lit
  SetRingBound(2, true);
  EXPECT_EQ(LED_GetState(8), 1);  // until the next LED write
  LED_Control(0, 0);
  EXPECT_EQ(board.LastWord() & 0x0F00, 0x0400u);  // only LED 10
  SetRingBound(2, false);
}

TEST(Leds, RingBlinksTheRingIndicatorAndNormalEndsDark) {
  BoardFixture board;
  SetMediaStatus(RING);
  EXPECT_EQ(LED_GetState(7), 1);
  EXPECT_EQ(LED_GetState(6), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_MEDIA_LED), 40u);
  Tick(40);
  EXPECT_EQ(LED_GetState(7), 0);
  Tick(40);
  EXPECT_EQ(LED_GetState(7), 1);
  EXPECT_EQ(LED_GetMediaBlinkValue(), 400);

  SetMediaStatus(NORMAL);
  EXPECT_EQ(LED_GetState(7), 0);
  EXPECT_EQ(LED_GetMediaBlinkValue(), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_MEDIA_LED), 40u);  // one more pass applies the dark state
  Tick(40);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_MEDIA_LED));
  EXPECT_EQ(LED_GetState(7), 0);
  EXPECT_EQ(LED_GetState(6), 0);
}

TEST(Leds, TalkBlinksTheTalkIndicator) {
  BoardFixture board;
  SetMediaStatus(TALKING_SIP);
  EXPECT_EQ(LED_GetState(6), 1);
  EXPECT_EQ(LED_GetState(7), 0);
  Tick(40);
  EXPECT_EQ(LED_GetState(6), 0);
  SetMediaStatus(NORMAL);
  Tick(40);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_MEDIA_LED));
}

TEST(Leds, LockIndicatorBlinksWhileOpen) {
  BoardFixture board;
  LED_SetLockLight(1);
  EXPECT_EQ(LED_GetState(5), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_LOCK_LED), 40u);
  Tick(40);
  EXPECT_EQ(LED_GetState(5), 0);
  Tick(40);
  EXPECT_EQ(LED_GetState(5), 1);
  LED_SetLockLight(0);
  EXPECT_EQ(LED_GetState(5), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_LOCK_LED));
}

TEST(Leds, BlinkModesStartStopAndRefuseInvalidModes) {
  BoardFixture board;
  LogLines log;
  auto saw = [&log](const std::string& text) { return log.Has(text); };

  LED_SetBlinkMode(5);
  EXPECT_TRUE(saw("Invalid LED blink mode: 5"));
  EXPECT_EQ(LED_GetBlinkMode(), 0);

  // Mode 3: 100 ms on, 100 ms off.
  LED_SetBlinkMode(3);
  EXPECT_TRUE(saw("Started LED blinking mode: 3"));
  EXPECT_TRUE(WaitUntil([&] { return (board.LastWord() & 0x0F) == 0x0F; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return (board.LastWord() & 0x0F) == 0; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return (board.LastWord() & 0x0F) == 0x0F; }, 3000));

  // Mode 4 stops mode 3 and keeps the front LEDs dark.
  LED_SetBlinkMode(4);
  EXPECT_TRUE(saw("Stopped LED blinking"));
  EXPECT_EQ(LED_GetBlinkMode(), 4);
  EXPECT_EQ(board.LastWord() & 0x0F, 0u);
  size_t writes = board.Words().size();
  LED_StopBlink(0);
  EXPECT_EQ(LED_GetBlinkMode(), 0);
  // Nothing lit the front LEDs meanwhile; the stop switched them off once more.
  std::vector<unsigned> words = board.Words();
  for (size_t i = writes; i < words.size(); ++i) EXPECT_EQ(words[i] & 0x0F, 0u);
}

TEST(Leds, NetworkLightStaysDarkWhileItsPeriodIsZero) {
  BoardFixture board;
  LED_SetStatusLightState(0);
  StartTimeTask(TIMER_INFO_KEY, 1);
  Tick(1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_INFO_KEY));
  LED_UpdateNetLight();  // wired, cloud offline: re-armed with the period
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_INFO_KEY), 0u);
  Tick(1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_INFO_KEY));
}
