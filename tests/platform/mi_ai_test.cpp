// The simulated audio input: real-time frames, the tone and WAV sources, a
// lagging reader losing the oldest frames, and the channel stop waking a
// reader.
#include "mi/mi_ai.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "JoiningThread.h"
#include "TestRoot.h"

namespace {
using Clock = std::chrono::steady_clock;

void Open(MI_AUDIO_SampleRate_e rate = E_MI_AUDIO_SAMPLE_RATE_8000, MI_U32 frame = 320) {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  attr.eSamplerate = rate;
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32FrmNum = 6;
  attr.u32PtNumPerFrm = frame;
  attr.u32ChnCnt = 1;
  ASSERT_EQ(MI_AI_SetPubAttr(0, &attr), MI_SUCCESS);
  ASSERT_EQ(MI_AI_Enable(0), MI_SUCCESS);
  ASSERT_EQ(MI_AI_EnableChn(0, 0), MI_SUCCESS);
}

// Takes one frame (waiting without limit) and returns its samples.
std::vector<int16_t> Take(uint32_t* seq = nullptr, uint64_t* stamp = nullptr) {
  MI_AUDIO_Frame_t frame;
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &frame, nullptr, -1), MI_SUCCESS);
  const auto* data = static_cast<const int16_t*>(frame.apVirAddr[0]);
  std::vector<int16_t> samples(data, data + frame.u32Len[0] / 2);
  if (seq) *seq = frame.u32Seq;
  if (stamp) *stamp = frame.u64TimeStamp;
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &frame, nullptr), MI_SUCCESS);
  return samples;
}

// A time of the steady clock in the frames' time-stamp unit.
uint64_t Microseconds(Clock::time_point at) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

// Sign changes per second of a signal at a rate, halved: its frequency.
double Frequency(const std::vector<int16_t>& samples, unsigned rate) {
  int changes = 0;
  for (size_t i = 1; i < samples.size(); ++i) changes += (samples[i - 1] < 0) != (samples[i] < 0);
  return changes / 2.0 * rate / static_cast<double>(samples.size());
}

void WriteWav(const TestRoot& root, const std::string& device_path, unsigned rate, const std::vector<int16_t>& samples,
              int channels = 1) {
  std::string data;
  auto le16 = [&data](unsigned v) { data += static_cast<char>(v & 0xFF), data += static_cast<char>(v >> 8 & 0xFF); };
  auto le32 = [&](unsigned v) { le16(v & 0xFFFF), le16(v >> 16); };
  unsigned bytes = static_cast<unsigned>(samples.size() * 2 * channels);
  data += "RIFF";
  le32(36 + bytes);
  data += "WAVEfmt ";
  le32(16), le16(1), le16(channels), le32(rate), le32(rate * 2 * channels), le16(2 * channels), le16(16);
  data += "data";
  le32(bytes);
  for (int16_t s : samples)
    for (int c = 0; c < channels; ++c) le16(static_cast<uint16_t>(c == 0 ? s : -s));
  root.WriteFile(device_path, data);
}
}  // namespace

TEST(MiAi, FramesComeInRealTimeWithTheDefaultTone) {
  TestRoot root;
  Open();
  auto start = Clock::now();
  std::vector<int16_t> all;
  uint32_t seq = 0, last_seq = 0;
  uint64_t stamp = 0, first_stamp = 0;
  for (int i = 0; i < 5; ++i) {
    std::vector<int16_t> samples = Take(&seq, &stamp);
    EXPECT_EQ(samples.size(), 320u);
    all.insert(all.end(), samples.begin(), samples.end());
    if (i == 0) first_stamp = stamp;
    last_seq = seq;
  }
  // Five 40 ms frames need 200 ms of capture.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(195));
  EXPECT_EQ(last_seq, 4u);
  EXPECT_EQ(stamp - first_stamp, 4u * 40000u);
  EXPECT_NEAR(Frequency(all, 8000), 1000.0, 20.0);
}

TEST(MiAi, SourcesFromAudioIni) {
  struct Case {
    std::string ini;
    double hz;
  };
  TestRoot root;
  // A 16 kHz stereo file of a 500 Hz tone (the first channel is heard),
  // resampled to 8 kHz.
  std::vector<int16_t> wav(16000);
  for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 16000.0));
  WriteWav(root, "/sim/mic.wav", 16000, wav, 2);
  const Case cases[] = {
      {"tone=400\namplitude=3000\n", 400},
      {"microphone=mic.wav\n", 500},
      {"microphone=/sim/mic.wav\n", 500},
      {"microphone=missing.wav\ntone=700\n", 700},
  };
  for (const Case& c : cases) {
    root.WriteFile("/sim/audio.ini", c.ini);
    Open();
    std::vector<int16_t> all;
    for (int i = 0; i < 4; ++i) {
      std::vector<int16_t> samples = Take();
      all.insert(all.end(), samples.begin(), samples.end());
    }
    EXPECT_NEAR(Frequency(all, 8000), c.hz, 15.0) << c.ini;
    ASSERT_EQ(MI_AI_DisableChn(0, 0), MI_SUCCESS);
    ASSERT_EQ(MI_AI_Disable(0), MI_SUCCESS);
  }
  bool journalled = false;
  for (const std::string& line : root.Journal("ai.log"))
    journalled |= line.find("missing.wav unusable") != std::string::npos;
  EXPECT_TRUE(journalled);
}

TEST(MiAi, ALaggingReaderLosesTheOldestFrames) {
  TestRoot root;
  const Clock::time_point opened = Clock::now();
  Open(E_MI_AUDIO_SAMPLE_RATE_8000, 80);  // 10 ms frames
  uint32_t seq = 0;
  Take(&seq);
  EXPECT_EQ(seq, 0u);
  // At least 40 frames' time passes unread: the device keeps the newest 6 + 8.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Take(&seq);
  // A busy machine may sleep longer: the bound follows the time that passed.
  const auto frames = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count() / 10;
  EXPECT_GE(seq, 26u);
  EXPECT_LE(seq, static_cast<uint32_t>(frames - 14));
}

// A read that does not wait takes a frame only when one is due and otherwise
// answers "empty" at once. Frames fall due in real time from the channel's
// start, so how many are due when the test reads depends on how busy the
// machine is; what holds on any machine: reads that do not wait come to an
// empty answer, every frame they took was due, and the frame after the empty
// answer falls due after that read began.
TEST(MiAi, NonBlockingReadAndStateErrors) {
  TestRoot root;
  MI_AUDIO_Frame_t frame;
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &frame, nullptr, 0), MI_AI_ERR_NOT_ENABLED);
  Open();
  MI_S32 result = MI_SUCCESS;
  Clock::time_point asked;
  // A reader keeps up within the device's 14 buffered frames, one a read,
  // while a frame comes every 40 ms.
  for (int read = 0; read < 1000; ++read) {
    asked = Clock::now();
    result = MI_AI_GetFrame(0, 0, &frame, nullptr, 0);
    if (result != MI_SUCCESS) break;
    EXPECT_LE(frame.u64TimeStamp, Microseconds(Clock::now())) << "a frame handed out before it was due";
    EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &frame, nullptr), MI_SUCCESS);
  }
  EXPECT_EQ(result, MI_AI_ERR_BUF_EMPTY);
  uint64_t next_due = 0;
  Take(nullptr, &next_due);
  EXPECT_GE(next_due, Microseconds(asked)) << "\"empty\" while a frame was due";
  // Once the frame after that one is due (40 ms later), a read that does not
  // wait takes it.
  std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(next_due + 40000)));
  ASSERT_EQ(MI_AI_GetFrame(0, 0, &frame, nullptr, 0), MI_SUCCESS);
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &frame, nullptr), MI_SUCCESS);
  EXPECT_EQ(MI_AI_GetFrame(1, 0, &frame, nullptr, 0), MI_AI_ERR_INVALID_DEVID);
  EXPECT_EQ(MI_AI_GetFrame(0, 1, &frame, nullptr, 0), MI_AI_ERR_INVALID_CHNID);
  MI_AUDIO_Attr_t attr;
  ASSERT_EQ(MI_AI_GetPubAttr(0, &attr), MI_SUCCESS);
  EXPECT_EQ(MI_AI_SetPubAttr(0, &attr), MI_AI_ERR_NOT_PERM);
  MI_AUDIO_Frame_t foreign;
  memset(&foreign, 0, sizeof(foreign));
  int16_t buffer[4];
  foreign.apVirAddr[0] = buffer;
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &foreign, nullptr), MI_AI_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MI_AI_SetVqeVolume(0, 0, 6), MI_SUCCESS);
  EXPECT_EQ(MI_AI_SetVqeVolume(0, 0, 22), MI_AI_ERR_ILLEGAL_PARAM);
}

// A reader waiting for the next frame (512 ms apart here) is woken by the
// channel's stop: it returns "not enabled" before that frame is due. A busy
// machine may run the reader only after its frame came (it then waits for the
// next one) or wake it late, so a round that shows nothing is run again; a
// reader that the stop does not wake only returns when its frame is due, and
// never passes.
TEST(MiAi, StoppingTheChannelWakesAWaitingReader) {
  TestRoot root;
  constexpr uint64_t kFrameMicroseconds = 512000;  // 4096 samples at 8000 Hz
  bool woken = false;
  for (int round = 0; round < 5 && !woken; ++round) {
    Open(E_MI_AUDIO_SAMPLE_RATE_8000, 4096);
    uint64_t last = 0;
    Take(nullptr, &last);
    // A case that ends early stops the channel before it waits for the reader.
    test_support::JoiningThread waiting(
        [last]() mutable {
          MI_AUDIO_Frame_t frame;
          MI_S32 result;
          while ((result = MI_AI_GetFrame(0, 0, &frame, nullptr, -1)) == MI_SUCCESS) {
            last = frame.u64TimeStamp;
            MI_AI_ReleaseFrame(0, 0, &frame, nullptr);
          }
          return std::make_pair(result, Microseconds(Clock::now()) < last + kFrameMicroseconds);
        },
        [] { MI_AI_DisableChn(0, 0); });
    // Time for the reader to start waiting; the stop comes well before its frame.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(MI_AI_DisableChn(0, 0), MI_SUCCESS);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [result, before_its_frame] = waiting.get();
    EXPECT_EQ(result, MI_AI_ERR_NOT_ENABLED);
    woken = before_its_frame;
    ASSERT_EQ(MI_AI_Disable(0), MI_SUCCESS);
  }
  EXPECT_TRUE(woken) << "the reader returned only when its frame was due";
}
