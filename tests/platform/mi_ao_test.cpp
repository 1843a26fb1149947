// The simulated audio output: real-time draining, busy counts, clearing,
// gain and mute, and the WAV file of the simulated loudspeaker.
#include "mi/mi_ao.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "TestRoot.h"

namespace {
using Clock = std::chrono::steady_clock;

// Mono 16-bit audio on one channel; memset leaves every other field zero.
MI_AUDIO_Attr_t Attr(MI_AUDIO_SampleRate_e rate, MI_U32 frame) {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  attr.eSamplerate = rate;
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32PtNumPerFrm = frame;
  attr.u32ChnCnt = 1;
  return attr;
}

// Attributes must be set before the device is enabled, and the device before the channel. A failed
// ASSERT returns only from this helper; the calling test goes on.
void Open(MI_AUDIO_SampleRate_e rate = E_MI_AUDIO_SAMPLE_RATE_8000, MI_U32 frame = 320) {
  MI_AUDIO_Attr_t attr = Attr(rate, frame);
  ASSERT_EQ(MI_AO_SetPubAttr(0, &attr), MI_SUCCESS);
  ASSERT_EQ(MI_AO_Enable(0), MI_SUCCESS);
  ASSERT_EQ(MI_AO_EnableChn(0, 0), MI_SUCCESS);
}

// u32Len is in bytes, two per sample; the frame points at the caller's vector, and timeout -1
// waits without limit.
MI_S32 Send(const std::vector<int16_t>& samples, MI_S32 timeout_ms = -1) {
  MI_AUDIO_Frame_t frame;
  memset(&frame, 0, sizeof(frame));
  frame.apVirAddr[0] = const_cast<int16_t*>(samples.data());
  frame.u32Len[0] = static_cast<MI_U32>(samples.size() * 2);
  return MI_AO_SendFrame(0, 0, &frame, timeout_ms);
}

// Every query also checks that busy plus free equals the total.
MI_U32 Busy() {
  MI_AO_ChnState_t state;
  memset(&state, 0, sizeof(state));
  EXPECT_EQ(MI_AO_QueryChnStat(0, 0, &state), MI_SUCCESS);
  EXPECT_EQ(state.u32ChnBusyNum + state.u32ChnFreeNum, state.u32ChnTotalNum);
  return state.u32ChnBusyNum;
}

// Waits until the output has played everything (at most 3 s).
bool Drained() {
  // Polls every 2 ms; returning false after 3 s makes ASSERT_TRUE fail instead of hanging the
  // test.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    if (Busy() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Deterministic, so a test can compare the played samples with a freshly made Tone.
std::vector<int16_t> Tone(size_t count, int16_t amplitude = 10000) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(amplitude * std::sin(i * 0.3));
  return samples;
}

struct Wav {
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

// Returns an empty Wav for a file shorter than the 44-byte header. The RIFF size (file - 8) and
// data size (file - 44) checks show the header is kept current as samples are appended.
Wav ReadSpeaker(const TestRoot& root) {
  std::string file = root.ReadFile("/sim/speaker.wav");
  Wav wav;
  if (file.size() < 44) return wav;
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  auto le32 = [b](size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(file.compare(8, 8, "WAVEfmt "), 0);
  EXPECT_EQ(file.compare(36, 4, "data"), 0);
  EXPECT_EQ(b[20] | b[21] << 8, 1);   // PCM
  EXPECT_EQ(b[22] | b[23] << 8, 1);   // mono
  EXPECT_EQ(b[34] | b[35] << 8, 16);  // bits
  EXPECT_EQ(le32(4), file.size() - 8);
  EXPECT_EQ(le32(40), file.size() - 44);
  wav.rate = le32(24);
  // at + 1 < size skips a trailing odd byte.
  for (size_t at = 44; at + 1 < file.size(); at += 2)
    wav.samples.push_back(static_cast<int16_t>(b[at] | b[at + 1] << 8));
  return wav;
}
}  // namespace

TEST(AudioOutput, RefusesWhatItIsNotReadyFor) {
  TestRoot root;
  std::vector<int16_t> samples = Tone(320);
  EXPECT_EQ(Send(samples), MI_AO_ERR_NOT_ENABLED);
  EXPECT_EQ(MI_AO_EnableChn(0, 0), MI_AO_ERR_NOT_ENABLED);
  EXPECT_EQ(MI_AO_SetVolume(0, -10), MI_AO_ERR_NOT_ENABLED);
  // 96001 is not a sample rate the output accepts.
  MI_AUDIO_Attr_t attr = Attr(static_cast<MI_AUDIO_SampleRate_e>(96001), 320);
  EXPECT_EQ(MI_AO_SetPubAttr(0, &attr), MI_AO_ERR_ILLEGAL_PARAM);
  attr = Attr(E_MI_AUDIO_SAMPLE_RATE_8000, 320);
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_24;
  EXPECT_EQ(MI_AO_SetPubAttr(0, &attr), MI_AO_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AO_SetPubAttr(1, &attr), MI_AO_ERR_INVALID_DEVID);
  Open();
  attr = Attr(E_MI_AUDIO_SAMPLE_RATE_16000, 1024);
  EXPECT_EQ(MI_AO_SetPubAttr(0, &attr), MI_AO_ERR_NOT_PERM);  // only while disabled
  // The gain range is -60 to 30 dB inclusive: 31 and -61 are refused, and -60 is accepted.
  EXPECT_EQ(MI_AO_SetVolume(0, 31), MI_AO_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AO_SetVolume(0, -61), MI_AO_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AO_SetVolume(0, -60), MI_SUCCESS);
  // The channel id is checked before the null frame, so channel 1 reports INVALID_CHNID.
  EXPECT_EQ(MI_AO_SendFrame(0, 1, nullptr, 0), MI_AO_ERR_INVALID_CHNID);
  EXPECT_EQ(MI_AO_SendFrame(0, 0, nullptr, 0), MI_AO_ERR_NULL_PTR);
  MI_AO_Disable(0);
}

TEST(AudioOutput, QueuedFramesPlayOutInRealTime) {
  TestRoot root;
  Open();
  auto start = Clock::now();
  // 1280 samples at 8000 Hz make 160 ms; at most one frame has started, so three or more are still
  // busy.
  ASSERT_EQ(Send(Tone(1280)), MI_SUCCESS);  // four 40 ms frames
  EXPECT_GE(Busy(), 3u);
  ASSERT_TRUE(Drained());
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  // 0.15 s rather than 0.16 s leaves slack for timing.
  EXPECT_GE(took, 0.15);
  Wav wav = ReadSpeaker(root);
  EXPECT_EQ(wav.rate, 8000u);
  ASSERT_EQ(wav.samples.size(), 1280u);
  EXPECT_EQ(wav.samples, Tone(1280));  // 0 dB: played as sent

  // Appending keeps the header right.
  ASSERT_EQ(Send(Tone(100)), MI_SUCCESS);
  ASSERT_TRUE(Drained());
  // 1280 + 100 samples, in one file.
  EXPECT_EQ(ReadSpeaker(root).samples.size(), 1380u);
  MI_AO_Disable(0);
}

TEST(AudioOutput, ClearingDropsWhatWasNotPlayed) {
  TestRoot root;
  Open();
  // Ten 40 ms frames; after the clear at most the frame in play remains, so the file holds at most
  // two frames (640 samples).
  ASSERT_EQ(Send(Tone(320 * 10)), MI_SUCCESS);
  ASSERT_EQ(MI_AO_ClearChnBuf(0, 0), MI_SUCCESS);
  EXPECT_LE(Busy(), 1u);  // at most the frame being played
  ASSERT_TRUE(Drained());
  EXPECT_LE(ReadSpeaker(root).samples.size(), 640u);
  MI_AO_Disable(0);
}

TEST(AudioOutput, FullBufferRefusesOrWaits) {
  TestRoot root;
  // Timeout 0 answers BUF_FULL at once; 1000 ms waits until four 10 ms frames have played to make
  // room.
  Open(E_MI_AUDIO_SAMPLE_RATE_8000, 80);  // 10 ms frames, 32 of them fill the buffer
  ASSERT_EQ(Send(Tone(80 * 32)), MI_SUCCESS);
  EXPECT_EQ(Send(Tone(80 * 4), 0), MI_AO_ERR_BUF_FULL);
  EXPECT_EQ(Send(Tone(80 * 4), 1000), MI_SUCCESS);  // room comes as frames play
  ASSERT_TRUE(Drained());
  MI_AO_Disable(0);
}

TEST(AudioOutput, GainAndMuteApplyAsTheSoundPlays) {
  TestRoot root;
  Open();
  ASSERT_EQ(MI_AO_SetVolume(0, -20), MI_SUCCESS);
  MI_S32 volume = 0;
  ASSERT_EQ(MI_AO_GetVolume(0, &volume), MI_SUCCESS);
  EXPECT_EQ(volume, -20);
  ASSERT_EQ(Send(std::vector<int16_t>(320, 10000)), MI_SUCCESS);
  ASSERT_TRUE(Drained());
  ASSERT_EQ(MI_AO_SetMute(0, 1), MI_SUCCESS);
  ASSERT_EQ(Send(std::vector<int16_t>(320, 10000)), MI_SUCCESS);
  ASSERT_TRUE(Drained());
  Wav wav = ReadSpeaker(root);
  // Muted frames are still written, as zeros, so both frames count: 640 samples.
  ASSERT_EQ(wav.samples.size(), 640u);
  // -20 dB scales by 10^(-20/20) = 0.1: 10000 becomes 1000.
  EXPECT_EQ(wav.samples[0], 1000);  // -20 dB
  EXPECT_EQ(wav.samples[639], 0);   // muted
  // Attribute, gain and mute changes are journalled; sending frames adds no line.
  EXPECT_EQ(root.Journal("ao.log"), (std::vector<std::string>{"attr 8000 320 mono", "volume -20", "mute 1"}));
  MI_AO_Disable(0);
}

TEST(AudioOutput, LaterRatesAreResampledToTheFilesRate) {
  TestRoot root;
  Open();
  ASSERT_EQ(Send(Tone(320)), MI_SUCCESS);
  ASSERT_TRUE(Drained());
  MI_AO_DisableChn(0, 0);
  MI_AO_Disable(0);
  // Reopens at 16 kHz, with the speaker file still at its first rate of 8000 Hz.
  Open(E_MI_AUDIO_SAMPLE_RATE_16000, 1024);
  auto start = Clock::now();
  ASSERT_EQ(Send(Tone(1600)), MI_SUCCESS);  // 100 ms at 16 kHz
  ASSERT_TRUE(Drained());
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.09);
  Wav wav = ReadSpeaker(root);
  EXPECT_EQ(wav.rate, 8000u);
  // 320 samples from the first run plus 1600 at 16 kHz halved to 800 at 8 kHz.
  EXPECT_EQ(wav.samples.size(), 320u + 800u);
  MI_AO_Disable(0);
}
