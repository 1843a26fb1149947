// Echo-canceller drivers against the simulated chips, and the audio-path
// switches of the board.
#include "Peripheral/AEC/AEC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>


#include "BoardFixture.h"
#include "HeldTimerEvent.h"
#include "HeldWrites.h"
#include "NotedRun.h"
#include "WaitUntil.h"
#include "Common/TimeTask.h"
#include "LogLines.h"
#include "Media/Audio.h"
#include "Peripheral/AEC/FM1288.h"
#include "Peripheral/AEC/QZ3107.h"
#include "platform/HostControl.h"

namespace {
constexpr uint8_t kQz3107 = 0x20;

int ReadQz(uint8_t reg) {
  uint8_t value = 0;
  if (I2C_WriteRead(0, kQz3107, &reg, 1, &value, 1) != 0) return -1;
  return value;
}

void WriteQz(uint8_t reg, uint8_t value) {
  uint8_t frame[2] = {reg, value};
  I2C_Write(0, kQz3107, frame, 2);
}

struct Qz3107Board : BoardFixture {
  Qz3107Board() {
    root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x51,0x20\n");
    I2C_Init();
  }
};
}  // namespace

TEST(Aec, WithoutADriverEveryCallFails) {
  EXPECT_EQ(AEC_SetMode(1), -1);
  EXPECT_EQ(AEC_Monitor(), -1);
  EXPECT_EQ(AEC_ExtControl(1), -1);
  EXPECT_STREQ(AEC_GetName(), "");
  EXPECT_EQ(AEC_GetVolumeOffset(), 0);
  EXPECT_EQ(AEC_GetToneAttenuation(), 0);
}

TEST(Aec, Qz3107AnswersAndIsSetUp) {
  Qz3107Board board;
  LogLines log;
  ASSERT_EQ(AEC_Init(), 0);
  EXPECT_STREQ(AEC_GetName(), "qz3107");
  EXPECT_TRUE(log.Has("AEC module initialed qz3107"));
  EXPECT_TRUE(log.Has("version:7"));
  EXPECT_EQ(ReadQz(3), 31);
  EXPECT_EQ(ReadQz(4), 71);
  EXPECT_EQ(board.root.ReadFile("/tmp/AEC_VER.conf"), ".7");
  char version[8];
  AEC_GetVersion(version, sizeof(version));
  EXPECT_STREQ(version, ".7");
  EXPECT_EQ(AEC_GetVolumeOffset(), 12);
  EXPECT_EQ(AEC_GetToneAttenuation(), 16);
  EXPECT_EQ(AEC_ExtControl(1), 0);
  EXPECT_EQ(AEC_SetExtra(9), 0);
  EXPECT_EQ(ReadQz(6), 9);
}

TEST(Aec, Qz3107KeepsTheGainsOfItsMode) {
  Qz3107Board board;
  ASSERT_EQ(AEC_Init(), 0);
  LogLines log;
  EXPECT_EQ(AEC_SetMode(1), 0);
  EXPECT_EQ(ReadQz(3), 36);
  EXPECT_TRUE(log.Has("re-config speaker 31->36 cloud"));
  // A gain that drifted back is rewritten by the next health check, with the mode's label.
  WriteQz(1, 31);
  WriteQz(2, 60);
  EXPECT_EQ(AEC_Monitor(), 0);
  EXPECT_TRUE(log.Has("[cloud] re-config speaker 31->36"));
  EXPECT_TRUE(log.Has("re-config mic 60->71"));
  EXPECT_EQ(ReadQz(3), 36);
  EXPECT_EQ(ReadQz(4), 71);
  EXPECT_EQ(AEC_SetMode(0), 0);
  EXPECT_EQ(ReadQz(3), 31);
  EXPECT_EQ(AEC_SetMode(3), 0);  // not a mode of this chip
  EXPECT_EQ(ReadQz(3), 31);
}

TEST(Aec, Qz3107IsResetAfterTwoFailedChecksInARow) {
  Qz3107Board board;
  ASSERT_EQ(AEC_Init(), 0);
  LogLines log;
  board.ClearJournal();
  Plat_I2cSetFault(0, kQz3107, 4, true);  // the microphone read-back fails
  AEC_Monitor();
  EXPECT_TRUE(log.Has("MIC NG"));
  EXPECT_FALSE(log.Has("3107 reset!!"));
  AEC_Monitor();
  EXPECT_TRUE(log.Has("3107 reset!!"));
  EXPECT_EQ(board.Writes(37), (std::vector<int>{1, 0}));
  // Both counters start again: one more failure resets nothing.
  AEC_Monitor();
  EXPECT_EQ(log.CountLines("3107 reset!!"), 1);
  Plat_I2cSetFault(0, kQz3107, 4, false);
}

TEST(Aec, Fm1288IsTheFallbackWhenNoQz3107Answers) {
  BoardFixture board;
  board.root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x51,0x60\n");
  board.root.WriteFile("/tmp/AEC_VER.conf", ".5\n");
  I2C_Init();
  ASSERT_EQ(AEC_Init(), 0);
  EXPECT_STREQ(AEC_GetName(), "fm1288");
  EXPECT_FALSE(board.root.Exists("/tmp/AEC_VER.conf"));
  char version[8] = "x";
  AEC_GetVersion(version, sizeof(version));
  EXPECT_STREQ(version, "");
  std::vector<std::string> writes = board.root.Journal("i2c.log");
  ASSERT_EQ(writes.size(), 45u);
  EXPECT_EQ(writes.front(), "bus0 0x60 write fc f3 3b 22 fb 80 00");
  EXPECT_EQ(writes[3], "bus0 0x60 write fc f3 3b 23 0c 03 00");
  EXPECT_EQ(writes.back(), "bus0 0x60 write fc f3 3b 22 fb 00 00");
  EXPECT_EQ(AEC_ExtControl(1), -1);
  EXPECT_EQ(AEC_SetExtra(1), -1);
  EXPECT_EQ(AEC_Monitor(), 0);
  EXPECT_EQ(AEC_GetVolumeOffset(), 0);

  board.root.WriteFile("/sim/i2c.log", "");
  EXPECT_EQ(AEC_SetMode(1), 0);
  EXPECT_EQ(FM1288_GetModeFlag(), 1);
  EXPECT_EQ(AEC_SetMode(2), 0);
  EXPECT_EQ(FM1288_GetModeFlag(), 0);
  EXPECT_EQ(AEC_SetMode(4), 0);  // changes nothing
  EXPECT_EQ(board.root.Journal("i2c.log"),
            (std::vector<std::string>{"bus0 0x60 write fc f3 3b 23 0c 03 00", "bus0 0x60 write fc f3 3b 23 0d 01 40",
                                      "bus0 0x60 write fc f3 3b 23 0c 01 80", "bus0 0x60 write fc f3 3b 23 0d 01 80"}));
}

TEST(Aec, NoChipAtAllLeavesFm1288Active) {
  BoardFixture board;
  board.root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x51\n");
  I2C_Init();
  EXPECT_EQ(AEC_Init(), 0);
  EXPECT_STREQ(AEC_GetName(), "fm1288");
  EXPECT_EQ(AEC_SetMode(1), 0);  // its writes fail silently
}

TEST(AudioPath, EchoCancellerRequestsMapToModes) {
  BoardFixture board;
  LogLines log;
  EXPECT_EQ(Per_GetAECMode(), 0);
  Per_CtrAECMode(5);  // taken as 1
  EXPECT_EQ(Per_GetAECMode(), 1);
  EXPECT_TRUE(log.Has("AEC Monitor Talk->Mobile Talk"));
  Per_CtrAECMode(3);  // ignored
  Per_CtrAECMode(2);
  Per_CtrAECMode(-1);
  EXPECT_EQ(Per_GetAECMode(), 1);
  Per_CtrAECMode(1);
  EXPECT_TRUE(log.Has("same mode: Mobile Talk"));
  Per_CtrAECMode(0);
  EXPECT_EQ(Per_GetAECMode(), 0);
  EXPECT_TRUE(log.Has("AEC Mobile Talk->Monitor Talk"));
}

TEST(AudioPath, IoModesSwitchAmplifierChannelAndTheTakeupTimer) {
  BoardFixture board;
  LogLines log;
  AudioInit();
  Per_CtrAudioIOMode(1);
  EXPECT_TRUE(log.Has("audio IO 0->1"));
  EXPECT_EQ(board.Last(36), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEUP), 12000u);
  for (int i = 0; i < 5; ++i) TimeTaskTick();
  Per_CtrAudioIOMode(1);
  EXPECT_TRUE(log.Has("same mode:1"));
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEUP), 11995u);  // not re-armed

  board.ClearJournal();
  Per_CtrAudioIOMode(2);  // channel 0 under a live amplifier: off, switch, on
  EXPECT_EQ(board.Writes(81), std::vector<int>{0});
  EXPECT_EQ(board.Writes(36), (std::vector<int>{0, 1}));
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEUP), 12000u);

  Per_CtrAudioIOMode(3);
  EXPECT_EQ(board.Last(36), 0);
  EXPECT_EQ(board.Last(81), 1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_TAKEUP));

  Per_CtrAudioIOMode(5);
  std::vector<std::string> ao = board.root.Journal("ao.log");
  ASSERT_FALSE(ao.empty());
  EXPECT_EQ(ao[ao.size() - 2], "volume -20");
  EXPECT_EQ(ao.back(), "mute 0");
  Per_CtrAudioIOMode(9);  // stored, nothing switched
  EXPECT_EQ(Per_GetAudioIOMode(), 9);
  AudioUnInit();
}

TEST(AudioPath, ChannelSelectorIsLeftToTheQz3107) {
  Qz3107Board board;
  ASSERT_EQ(AEC_Init(), 0);
  board.ClearJournal();
  Per_CtrAudioChannel(0);
  EXPECT_TRUE(board.Writes(81).empty());
}

// The switch-off ("AmpOff") held in its amplifier write while another thread
// starts it anew (a beep that just ended) or switches the amplifier on (a
// call's audio path): the event ends its own expiry only, and the amplifier
// switched on stays on.
TEST(AudioPath, TheSwitchOffEndsOnlyItsOwnExpiry) {
  constexpr int kAmpGpio = 36;
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    uint32_t countdown_after;
    int amp_after;
  } cases[] = {
      {"started anew", [] { StartTimeTask(TIMER_AMP_OFF, 500); }, 500, 0},
      {"switched on", [] { Per_CtrSpeakerAmp(1); }, kTimeTaskStopped, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture board;
    Per_CtrSpeakerAmp(1);
    StartTimeTask(TIMER_AMP_OFF, 1);
    board.ClearJournal();
    {
      test_support::HeldWrites held(board.root.Host("/sys/class/gpio/gpio" + std::to_string(kAmpGpio) + "/value"));
      ASSERT_TRUE(held.Made());
      test_support::NotedRun end([] { TimeTaskTick(); }, [&] { held.Release(); });
      // The event is inside, in its write.
      ASSERT_TRUE(WaitUntil([&] {
        return GetTimeTaskCountdown(TIMER_AMP_OFF) == 0 && end.Thread().Sleeps();
      }));
      test_support::NotedRun other(c.meanwhile, [&] { held.Release(); });
      ASSERT_TRUE(WaitUntil([&] { return other.DoneOrAsleep(); }));
      held.Release();
      end.Join();
      other.Join();
    }
    EXPECT_EQ(GetTimeTaskCountdown(TIMER_AMP_OFF), c.countdown_after);
    EXPECT_EQ(board.Last(kAmpGpio), c.amp_after);
    StopTimeTask(TIMER_AMP_OFF);
  }
}

// A use of the speaker (a tone) starts on another thread while the end of the
// last use ("Takeup") is held in its switch to idle, at its "audio IO 1->5"
// line, before it stores the mode; the use runs until it is done or waits
// for that end. The use ends with its own mode, the amplifier on and a whole
// "Takeup" of its own, and a monitor's talk right after still finds the
// amplifier on: the end and the use are one step.
TEST(AudioPath, AUseAsTheLastOneEndsKeepsTheSpeakerOn) {
  constexpr int kAmpGpio = 36;
  BoardFixture board;
  AudioInit();
  Per_CtrAudioIOMode(1);  // a talk: the amplifier on, "Takeup" runs
  ASSERT_EQ(board.Last(kAmpGpio), 1);
  StartTimeTask(TIMER_TAKEUP, 1);  // its end is due
  {
    test_support::HeldLogLine held("audio IO 1->5");
    test_support::NotedRun end([] { TimeTaskTick(); }, [&] { held.Release(); });
    ASSERT_TRUE(WaitUntil([&] { return held.Holding() && end.Thread().Sleeps(); }));
    test_support::NotedRun use([] { Per_CtrAudioIOMode(2); }, [&] { held.Release(); });
    ASSERT_TRUE(WaitUntil([&] { return use.Done() || use.Thread().WaitsOn(TimeTaskStepLockForTest(TIMER_TAKEUP)); }));
    held.Release();
    end.Join();
    use.Join();
  }
  EXPECT_EQ(Per_GetAudioIOMode(), 2);
  EXPECT_EQ(board.Last(kAmpGpio), 1) << "the tone plays to a live amplifier";
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_TAKEUP), 12000u);
  Per_CtrAudioIOMode(0);
  EXPECT_EQ(board.Last(kAmpGpio), 1) << "the talk after it too";
  AudioUnInit();
}

TEST(AudioPath, AmplifierReadingsAndItsSwitchOffTimer) {
  BoardFixture board;
  Per_CtrSpeakerAmp(1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AMP), 10u);
  EXPECT_EQ(Per_GetSpeakerAmp(1), 1);
  StartTimeTask(TIMER_AMP_OFF, 500);
  EXPECT_EQ(Per_GetSpeakerAmp(0), 0);  // about to go off
  EXPECT_EQ(Per_GetSpeakerAmp(1), 1);
  Per_CtrSpeakerAmp(1);  // switching on cancels the switch-off
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_AMP_OFF));
  StartTimeTask(TIMER_AMP_OFF, 1);
  TimeTaskTick();
  EXPECT_EQ(Per_GetSpeakerAmp(1), 0);

  // With the amplifier off and settled, the channel switches at once.
  for (int i = 0; i < 10; ++i) TimeTaskTick();
  GPIO_SetValue(81, 1);
  board.ClearJournal();
  Per_CtrAudioChannel(0);
  EXPECT_EQ(board.Writes(81), std::vector<int>{0});
  EXPECT_TRUE(board.Writes(36).empty());
  EXPECT_EQ(Per_GetAudioChannel(), 0);
}
