// Tones: the tone table and its files, ring repetitions on the loudspeaker,
// the output given back afterwards (also to a talk that began meanwhile),
// stopping, and tones refused during AAC talk-back.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "BoardFixture.h"
#include "Common/CustomerConfig.h"
#include "Common/Global.h"
#include "Common/SystemInit.h"
#include "Media/AACDecode.h"
#include "Media/Audio.h"
#include "Peripheral/Peripheral.h"

namespace {
struct ToneBoard : BoardFixture {
  LogLines log;
  ToneBoard() {
    GetUserSetting()->DoorRingEn = 1;
    GetCustomerConfig()->ding_dong_time = 0;
    SetMediaStatus(NORMAL);
    AudioInit();
  }
  ~ToneBoard() {
    StopTone();
    AudioUnInit();
  }
  void Tone(const std::string& name, double hz, double seconds, unsigned rate = 16000) const {
    root.WriteFile("/customer/res/" + name, MakeAacTone(hz, seconds, rate));
  }
  bool Ends(int timeout_ms = 8000) const {
    return WaitUntil([] { return IsTonePlaying() == 0; }, timeout_ms);
  }
};
}  // namespace

TEST(Tone, FilesResolveThroughTheTable) {
  ToneBoard board;
  board.Tone("Dingdong.aac", 1000, 0.1);
  board.Tone("beep.aac", 2000, 0.1);
  const int expected[10] = {1, 0, 1, 1, 1, 0, 0, 0, 0, 0};  // ids 0..9
  for (int tone = 0; tone < 10; ++tone) EXPECT_EQ(CheckToneFile(tone), expected[tone]) << tone;
  EXPECT_EQ(CheckToneFile(-1), 0);
  // The customer's own copy counts too; without the beep file the gate beep
  // has nothing to fall back on, while tone 4 is taken as it is.
  board.root.WriteFile("/customer/customize/000/alarm.aac", MakeAacTone(1500, 0.1, 16000));
  unlink(board.root.Host("/customer/res/beep.aac").c_str());
  EXPECT_EQ(CheckToneFile(TONE_ALARM), 1);
  EXPECT_EQ(CheckToneFile(TONE_GATE_BEEP), 0);
  EXPECT_EQ(CheckToneFile(TONE_BEEP), 0);
  EXPECT_EQ(CheckToneFile(TONE_BEEP_DIRECT), 1);
  // A tone whose file resolves to nothing plays nothing.
  EXPECT_EQ(PlayTone(TONE_BUSY), -1);
  EXPECT_EQ(PlayTone(TONE_NONE), -1);
  EXPECT_EQ(IsTonePlaying(), 0);
}

TEST(Tone, RingFollowsDoorRingEnAndTheRingTime) {
  ToneBoard board;
  board.Tone("Dingdong.aac", 1000, 0.2);
  GetUserSetting()->DoorRingEn = 0;
  EXPECT_EQ(PlayTone(TONE_DINGDONG), -1);
  EXPECT_EQ(IsTonePlaying(), 0);
  GetUserSetting()->DoorRingEn = 1;
  GetCustomerConfig()->ding_dong_time = 8000;  // 8 s: four plays
  ASSERT_EQ(PlayTone(TONE_DINGDONG), 0);
  EXPECT_TRUE(board.log.Mentions("Tone:/customer/res/Dingdong.aac repeat:1 cnt:4"));
  EXPECT_EQ(IsTonePlaying(), 1);
  EXPECT_TRUE(WaitUntil([] { return GetRingVolumeMark() == 6; }, 2000));
  StopTone();
  EXPECT_EQ(IsTonePlaying(), 0);
  // The decode thread ends just after the tone counts as finished.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("RingDecodeThread") == 0; }, 3000));
  EXPECT_EQ(GetRingVolumeMark(), 0xFF);
  // The stop cut the ring short: a stop that waited for the ring's end
  // would have let all four plays reach the speaker.
  ASSERT_TRUE(SpeakerDrained());
  SpeakerWav wav = ReadSpeaker(board.root);
  EXPECT_LT(SoundRuns(wav.samples, 400, 4000).size(), 4u);
}

TEST(Tone, TheRingPlaysTheGivenNumberOfTimesAndGivesTheOutputBack) {
  ToneBoard board;
  board.Tone("Dingdong.aac", 1000, 0.25);
  GetCustomerConfig()->ding_dong_time = 4000;  // two plays
  ASSERT_EQ(PlayTone(TONE_DINGDONG), 0);
  ASSERT_TRUE(board.Ends());
  ASSERT_TRUE(SpeakerDrained());
  SpeakerWav wav = ReadSpeaker(board.root);
  ASSERT_EQ(wav.rate, 16000u);
  // Two runs of the tone (at -16 dB), the 1 s pause between them.
  std::vector<std::pair<size_t, size_t>> runs = SoundRuns(wav.samples, 400, 4000);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    double seconds = static_cast<double>(run.second - run.first) / wav.rate;
    EXPECT_NEAR(seconds, 0.25, 0.04);
    EXPECT_NEAR(ToneHz(&wav.samples[run.first], run.second - run.first, wav.rate), 1000.0, 20.0);
  }
  // The pause starts while the end of the first play is still queued.
  EXPECT_GT(static_cast<double>(runs[1].first - runs[0].second) / wav.rate, 0.3);
  // Played at the ring's volume, then the output is as it was, at the
  // speaker volume of the settings.
  std::vector<std::string> attrs = JournalLines(board.root, "ao.log", "attr ");
  EXPECT_EQ(attrs, (std::vector<std::string>{"attr 8000 320 mono", "attr 16000 1024 mono", "attr 8000 320 mono"}));
  std::vector<std::string> volumes = JournalLines(board.root, "ao.log", "volume");
  EXPECT_NE(std::find(volumes.begin(), volumes.end(), "volume -16"), volumes.end());
  std::string applied = board.log.Last("set volume ");
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(volumes.back(), "volume " + std::to_string(atoi(applied.c_str() + 11)));
  EXPECT_EQ(GetAoSampleRateIndex(), 11);
  EXPECT_EQ(Per_GetAudioIOMode(), 4);
  EXPECT_EQ(GetRingVolumeMark(), 0xFF);
  // The decode thread ends just after the tone counts as finished.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("RingDecodeThread") == 0; }, 3000));
}

TEST(Tone, TheGateBeepFallsBackToTheBeep) {
  ToneBoard board;
  board.Tone("beep.aac", 2000, 0.2);
  ASSERT_EQ(PlayTone(TONE_GATE_BEEP), 0);
  EXPECT_TRUE(board.log.Mentions("Tone:/customer/res/beep.aac repeat:0 cnt:0"));
  ASSERT_TRUE(board.Ends());
  ASSERT_TRUE(SpeakerDrained());
  SpeakerWav wav = ReadSpeaker(board.root);
  std::vector<std::pair<size_t, size_t>> runs = SoundRuns(wav.samples, 2000, 4000);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NEAR(ToneHz(&wav.samples[runs[0].first], runs[0].second - runs[0].first, wav.rate), 2000.0, 30.0);
}

TEST(Tone, RefusedWhileTalkBackIsDecoded) {
  ToneBoard board;
  board.Tone("beep.aac", 2000, 0.2);
  std::string talk = MakeAacTone(500, 0.5, 8000);
  ASSERT_EQ(AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(talk.data()), 7), 0);
  EXPECT_EQ(PlayTone(TONE_BEEP), -1);
  EXPECT_TRUE(board.log.Mentions("Wait audio ready!"));
  EXPECT_EQ(IsTonePlaying(), 0);
  AACAsyncDecoderRelease();
  EXPECT_EQ(PlayTone(TONE_BEEP), 0);
}

TEST(Tone, ATalkThatStartsDuringTheToneGetsItsConfigurationBack) {
  ToneBoard board;
  board.Tone("beep.aac", 2000, 0.4, 8000);
  AudioDecodeInit(kAoPayloadAac, 8);  // 16 kHz AAC before the tone
  ASSERT_EQ(PlayTone(TONE_BEEP), 0);
  ASSERT_TRUE(WaitUntil([] { return GetRingVolumeMark() == 6; }, 2000));
  // A SIP call is taken up: its talk is 8 kHz PCM.
  SetMediaStatus(TALKING_SIP);
  SaveAoConfig(kAoPayloadPcm, 11, 0xFF);
  ASSERT_TRUE(board.Ends());
  EXPECT_EQ(Per_GetAudioIOMode(), 1);
  EXPECT_EQ(GetAoSampleRateIndex(), 11);
  EXPECT_EQ(JournalLines(board.root, "ao.log", "attr ").back(), "attr 8000 320 mono");
  SetMediaStatus(NORMAL);
}

TEST(Tone, StopEndsAnEndlessToneAndANewToneReplacesTheOld) {
  ToneBoard board;
  board.Tone("WGBeep.aac", 1500, 0.1);
  board.Tone("beep.aac", 2000, 0.1);
  ASSERT_EQ(PlayTone(TONE_WG_BEEP), 0);  // repeats until stopped
  EXPECT_TRUE(board.log.Mentions("Tone:/customer/res/WGBeep.aac repeat:1 cnt:0"));
  ASSERT_TRUE(WaitUntil([&board] { return !ReadSpeaker(board.root).samples.empty(); }, 3000));
  EXPECT_EQ(IsTonePlaying(), 1);
  ASSERT_EQ(PlayTone(TONE_BEEP), 0);
  EXPECT_TRUE(board.log.Mentions("Tone:/customer/res/beep.aac"));
  // The old tone's thread was joined; only the new one runs.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("RingDecodeThread") == 1; }, 5000));
  // The tone repeats for ever: a stop that waited for its end would never
  // return, and the test would hang.
  StopToneReset(0);
  EXPECT_EQ(IsTonePlaying(), 0);
  // The decode thread ends just after the tone counts as finished.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("RingDecodeThread") == 0; }, 3000));
  StopTone();  // nothing plays: nothing to do
}
