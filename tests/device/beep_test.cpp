// Key and event beeps on the simulated audio output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "BoardFixture.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/SerialKeyboard.h"
#include "mi/mi_ao.h"

namespace {
struct BeepBoard : BoardFixture {
  std::mutex lock;
  std::vector<std::string> lines;
  BeepBoard() {
    AudioInit();
    DebugLogSetTap([this](int, const char*, const char* message) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(message);
    });
    SetMediaStatus(NORMAL);
  }
  ~BeepBoard() {
    DebugLogSetTap(nullptr);
    AudioUnInit();
  }
  bool Logged(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
  }
  // Samples in the speaker file (its header says how many).
  long SpeakerSamples() const {
    std::string wav = root.ReadFile("/sim/speaker.wav");
    if (wav.size() < 44) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(wav.data());
    long data = bytes[40] | bytes[41] << 8 | bytes[42] << 16 | static_cast<long>(bytes[43]) << 24;
    EXPECT_EQ(static_cast<long>(wav.size()) - 44, data);
    return data / 2;
  }
};

double Elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

TEST(Beep, PlaysTheWholeFileAtTheBeepVolume) {
  BeepBoard board;
  board.WriteBeep("BeepKey", 800);  // 44 + 1600 bytes, played as 822 samples
  auto start = std::chrono::steady_clock::now();
  BeepHandler(BEEP_KEY);
  double took = Elapsed(start);
  EXPECT_EQ(IsBeeping(), 0);
  EXPECT_EQ(board.SpeakerSamples(), 822);
  EXPECT_TRUE(board.Logged("beep 5 amp:0 d:300"));
  // 300 ms for the amplifier, then about 103 ms of sound played out.
  EXPECT_GE(took, 0.38);
  std::vector<std::string> ao = board.root.Journal("ao.log");
  EXPECT_NE(std::find(ao.begin(), ao.end(), "volume -15"), ao.end());
  EXPECT_EQ(board.Last(36), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AMP_OFF), 500u);  // the amplifier goes off 5 s later
}

TEST(Beep, StartsAtOnceWhenAmplifierAndVolumeAreReady) {
  BeepBoard board;
  board.WriteBeep("BeepOk", 80);
  BeepHandler(BEEP_OK);  // sets the volume, switches the amplifier on
  StopTimeTask(TIMER_AMP_OFF);
  EXPECT_EQ(BeepSetVolume(1), 0);
  BeepHandler(BEEP_OK);
  EXPECT_TRUE(board.Logged("beep 3 amp:1 d:0"));
}

TEST(Beep, WhileTheAmplifierIsAboutToGoOffTheWaitIsKept) {
  BeepBoard board;
  board.WriteBeep("BeepOk", 80);
  BeepHandler(BEEP_OK);  // leaves timer 15 running
  BeepHandler(BEEP_OK);
  EXPECT_TRUE(board.Logged("beep 3 amp:0 d:300"));
}

// A beep during a use of the speaker (a SIP talk, which beeps may sound
// over) leaves the amplifier to that use: no switch-off comes 5 s later, so
// neither the talk nor a next use within its time goes silent.
TEST(Beep, DuringAUseOfTheSpeakerTheAmplifierStaysWithTheUse) {
  BeepBoard board;
  board.WriteBeep("BeepOk", 80);
  SetMediaStatus(TALKING_SIP);
  Per_CtrAudioIOMode(1);
  BeepHandler(BEEP_OK);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_AMP_OFF));
  for (int i = 0; i < 500; ++i) TimeTaskTick();
  EXPECT_EQ(board.Last(36), 1);
  Per_CtrAudioIOMode(5);  // the talk ends: its own switch-off
  EXPECT_EQ(board.Last(36), 0);
  SetMediaStatus(NORMAL);
}

TEST(Beep, RefusedDuringAMonitorOrCloudTalk) {
  BeepBoard board;
  board.WriteBeep("BeepOk");
  for (int status : {TALKING_MONITOR, TALKING_CLOUD}) {
    SetMediaStatus(status);
    BeepHandler(BEEP_OK);
  }
  SetMediaStatus(NORMAL);
  EXPECT_TRUE(board.Logged("RingDecodeThread: 0, AudioInit: 1, RingVol: 0xFF, MediaStatus: 3, BeepType: 3"));
  EXPECT_TRUE(board.Logged("RingDecodeThread: 0, AudioInit: 1, RingVol: 0xFF, MediaStatus: 4, BeepType: 3"));
  EXPECT_FALSE(board.root.Exists("/sim/speaker.wav"));
  EXPECT_TRUE(board.Writes(36).empty());
}

TEST(Beep, UnknownTypeStillPreparesTheSpeakerButPlaysNothing) {
  BeepBoard board;
  BeepHandler(7);
  EXPECT_FALSE(board.root.Exists("/sim/speaker.wav"));
  EXPECT_EQ(board.Last(36), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_AMP_OFF), 500u);
  BeepHandler(BEEP_CARD);  // no such file: nothing plays either
  EXPECT_FALSE(board.root.Exists("/sim/speaker.wav"));
}

TEST(Beep, OnlyTheFirst2480BytesArePlayed) {
  BeepBoard board;
  board.WriteBeep("BeepRepeat", 4000);
  BeepHandler(BEEP_REPEAT);
  EXPECT_EQ(board.SpeakerSamples(), 1240);
}

TEST(Beep, SerialUnbindSelection) {
  EXPECT_EQ(GetSerialUnbindBtn(), 255);
  SetSerialUnbindBtn(2);
  EXPECT_EQ(GetSerialUnbindBtn(), 2);
  ClearSerialUnbindBtn();
  EXPECT_EQ(GetSerialUnbindBtn(), 255);
}
