// The audio device layer: bring-up and shutdown, one frame to the
// loudspeaker, volume, the output's configurations, and the capture thread's
// fan-out of microphone frames.
#include "Media/Audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "BoardFixture.h"
#include "Common/Global.h"
#include "Media/mp4Encode.h"
#include "platform/Clock.h"

namespace {
// Destruction detaches the capture consumers before taking the audio layer down, so a test that
// installed kFanOut and stopped early on a failed ASSERT does not leave them set for the next
// test.
struct AudioBoard : BoardFixture {
  LogLines log;
  ~AudioBoard() {
    AudioCaptureSetConsumers(nullptr);
    AudioUnInit();
  }
};

// Each applied output configuration adds one "attr " line to ao.log, so comparing counts before
// and after a call shows whether it reconfigured the output.
std::vector<std::string> Attrs(const TestRoot& root) { return JournalLines(root, "ao.log", "attr "); }
}  // namespace

TEST(Audio, InitBringsUpInputAndOutputAndUnInitTakesThemDown) {
  AudioBoard board;
  ASSERT_EQ(AudioInit(), 0);
  EXPECT_EQ(IsAudioInit(), 1);
  EXPECT_EQ(JournalLines(board.root, "ai.log", "attr"), std::vector<std::string>{"attr 8000 320 frames 6"});
  // Counting the prefix and then the full text together shows that the input volume is set exactly
  // once, and that this one setting is 6.
  EXPECT_EQ(JournalLines(board.root, "ai.log", "vqe volume").size(), 1u);
  EXPECT_EQ(JournalLines(board.root, "ai.log", "vqe volume 6").size(), 1u);
  EXPECT_EQ(Attrs(board.root), std::vector<std::string>{"attr 8000 320 mono"});
  // The volume set at init is the first "volume" line; VolumeRangeAndState expects it ahead of its
  // own lines.
  EXPECT_EQ(JournalLines(board.root, "ao.log", "volume"), std::vector<std::string>{"volume -25"});
  // The talk-back decoder's queue is this process's own.
  EXPECT_EQ(QueueMode(1248), 0600);
  // The capture thread starts asynchronously, so the test polls for up to 2000 ms instead of
  // checking straight away.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("AiGetFrameThread") == 1; }, 2000));

  AudioUnInit();
  EXPECT_EQ(IsAudioInit(), 0);
  // This is checked without waiting, so AudioUnInit must not return until the capture thread has
  // ended.
  EXPECT_EQ(ThreadsNamed("AiGetFrameThread"), 0);
  EXPECT_EQ(JournalLines(board.root, "ai.log", "vqe off").size(), 1u);
  EXPECT_EQ(JournalLines(board.root, "ai.log", "capture off").size(), 1u);
}

TEST(Audio, SendFrameToAoTakesOneToTwoThousandFortyEightBytes) {
  AudioBoard board;
  AudioInit();
  // The buffer has 4096 bytes, so the 2049-byte case reads only memory it owns.
  static const uint8_t kFrame[4096] = {1, 2, 3, 4};
  struct Case {
    int bytes;
    size_t played_samples;
  };
  // Lengths outside 1..2048 play nothing. Each accepted byte pair is one sample: 2048 bytes give
  // 1024 samples and 2 bytes give 1. The speaker file grows from case to case, which is why
  // `played` accumulates.
  const Case cases[] = {{0, 0}, {2049, 0}, {-1, 0}, {2048, 1024}, {2, 1}};
  size_t played = 0;
  for (const Case& c : cases) {
    SendFrameToAo(kFrame, c.bytes);
    // The samples are counted only after the speaker has drained, so the count is not taken in the
    // middle of playback.
    ASSERT_TRUE(SpeakerDrained());
    played += c.played_samples;
    EXPECT_EQ(ReadSpeaker(board.root).samples.size(), played) << c.bytes;
  }
  // A null frame with a valid length must be dropped before it reaches the output; it must not
  // show up as a failed send.
  SendFrameToAo(nullptr, 640);
  EXPECT_FALSE(board.log.Mentions("MI_AO_SendFrame Fail"));
}

TEST(Audio, VolumeRangeAndState) {
  AudioBoard board;
  EXPECT_EQ(SetAoVolume(-20, 0), -1);
  EXPECT_TRUE(board.log.Mentions("Audio not initialized"));
  AudioInit();
  struct Case {
    int volume;
    int mute;
    int result;
    const char* logged;  // or null
  };
  // The accepted range is -60..30 inclusive; 31 and -61 lie just outside it.
  const Case cases[] = {
      {31, 0, -1, "Volume out of range [31]"},
      {-61, 0, -1, "Volume out of range [-61]"},
      {-60, 0, 0, nullptr},
      {30, 0, 0, nullptr},
      {-10, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetAoVolume(c.volume, c.mute), c.result) << c.volume;
    if (c.logged) {
      EXPECT_TRUE(board.log.Mentions(c.logged)) << c.logged;
    }
  }
  // Only the accepted volumes reached the output; the mute left the volume alone.
  EXPECT_EQ(JournalLines(board.root, "ao.log", "volume"),
            (std::vector<std::string>{"volume -25", "volume -60", "volume 30"}));
  // The last case, with mute 1, recorded only a mute line. The volume read back below is still 30,
  // not -10.
  EXPECT_EQ(JournalLines(board.root, "ao.log", "mute").back(), "mute 1");
  MI_S32 volume = 0;
  MI_AO_GetVolume(0, &volume);
  EXPECT_EQ(volume, 30);
}

TEST(Audio, DecodeInitReconfiguresTheOutput) {
  AudioBoard board;
  AudioInit();
  struct Case {
    int payload;
    uint32_t index;
    const char* attr;  // the output's new attributes, or null when unchanged
    uint8_t index_after;
  };
  // If the index is refused (13), the stored index stays at 11, the value from init. AAC
  // configures 1024-sample frames and PCM configures 320-sample frames. Another payload stores its
  // index without reconfiguring. Index 0 is stored even though the output rejects its rate.
  const Case cases[] = {
      {kAoPayloadAac, 13, nullptr, 11},  // refused
      {kAoPayloadAac, 11, "attr 8000 1024 mono", 11},
      {kAoPayloadAac, 8, "attr 16000 1024 mono", 8},
      {kAoPayloadPcm, 11, "attr 8000 320 mono", 11},
      {5, 3, nullptr, 3},              // another payload: no re-configuration
      {kAoPayloadAac, 0, nullptr, 0},  // 96001 Hz: the output refuses it
  };
  for (const Case& c : cases) {
    // The journal accumulates across cases, so each case compares against its own starting count.
    size_t before = Attrs(board.root).size();
    AudioDecodeInit(c.payload, c.index);
    std::vector<std::string> attrs = Attrs(board.root);
    if (c.attr) {
      ASSERT_EQ(attrs.size(), before + 1) << c.index;
      EXPECT_EQ(attrs.back(), c.attr);
    } else {
      EXPECT_EQ(attrs.size(), before) << c.index;
    }
    EXPECT_EQ(GetAoSampleRateIndex(), c.index_after) << c.index;
  }
  EXPECT_TRUE(board.log.Mentions("MI_AO_SetPubAttr 0xa0052003"));
  // The output still plays after the refused rate.
  static const uint8_t kFrame[640] = {};
  SendFrameToAo(kFrame, sizeof(kFrame));
  EXPECT_FALSE(board.log.Mentions("MI_AO_SendFrame Fail"));
  EXPECT_EQ(AoSampleRate(0), 96001);
  EXPECT_EQ(AoSampleRate(11), 8000);
  EXPECT_EQ(AoSampleRate(13), 0);
}

namespace {
// This records what each consumer received, plus the answers the state callbacks return. The
// capture thread in CaptureThreadFansOutTheMicrophone writes to it from its own thread, which is
// why there is a lock.
struct FanOut {
  std::mutex lock;
  int mqtt = 0;
  int recording = 0;
  int status = NORMAL;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<MediaFrame> cloud;
  std::vector<uint32_t> sip_words;
  std::vector<std::vector<uint8_t>> rtsp;
};
// The consumer lambdas capture nothing, so they can only reach this state through a global.
FanOut fan;

// Each test starts with an empty fan-out.
void ClearFanOut() {
  std::lock_guard<std::mutex> guard(fan.lock);
  fan.mqtt = 0;
  fan.recording = 0;
  fan.status = NORMAL;
  fan.calls.clear();
  fan.blocks.clear();
  fan.cloud.clear();
  fan.sip_words.clear();
  fan.rtsp.clear();
}

// The callbacks follow the member order of AudioCaptureConsumers. Each one appends a tag to
// `calls`, so a test can check both which consumers ran and in what order.
const AudioCaptureConsumers kFanOut = {
    [] { return fan.mqtt; },
    [](int channel, const MediaFrame* frame) {
      std::lock_guard<std::mutex> guard(fan.lock);
      fan.calls.push_back("cloud " + std::to_string(channel));
      fan.cloud.push_back(*frame);
      return 0;
    },
    [] { return fan.recording; },
    [](int kind, const uint8_t*, size_t n, uint64_t) {
      std::lock_guard<std::mutex> guard(fan.lock);
      fan.calls.push_back("mp4 " + std::to_string(kind) + " " + std::to_string(n));
      return 0;
    },
    [](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> guard(fan.lock);
      fan.calls.push_back("aac " + std::to_string(n));
      fan.blocks.emplace_back(d, d + n);
    },
    [](const void* d, size_t n) {
      std::lock_guard<std::mutex> guard(fan.lock);
      fan.calls.push_back("rtsp " + std::to_string(n));
      const auto* bytes = static_cast<const uint8_t*>(d);
      fan.rtsp.emplace_back(bytes, bytes + n);
    },
    [](const uint8_t*, size_t n, uint32_t low, uint32_t high) {
      std::lock_guard<std::mutex> guard(fan.lock);
      fan.calls.push_back("sip " + std::to_string(n));
      fan.sip_words = {low, high};
    },
    [] { return fan.status; },
};

// A 640-byte frame whose bytes count on from `first`.
std::vector<uint8_t> Frame(int first) {
  std::vector<uint8_t> frame(640);
  // The bytes wrap modulo 256; for example, first = 7 gives 7, 8, …, 255, 0, 1, …
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(first + i);
  return frame;
}
}  // namespace

TEST(Audio, CaptureFanOutByState) {
  ClearFanOut();
  AudioCaptureSetConsumers(&kFanOut);
  struct Case {
    int mqtt, recording, status;
    std::vector<std::string> calls;
  };
  // RTSP gets every frame. SIP gets frames only in TALKING_SIP. The cloud gets frames on channel 9
  // when the mqtt answer is nonzero, and mp4 kind 4 gets frames while recording. The expected
  // order is cloud, mp4, rtsp, sip.
  const Case cases[] = {
      {0, 0, NORMAL, {"rtsp 640"}},
      {0, 0, TALKING_SIP, {"rtsp 640", "sip 640"}},
      {1, 0, TALKING_MONITOR, {"cloud 9", "rtsp 640"}},
      {1, 1, RING, {"cloud 9", "mp4 4 640", "rtsp 640"}},
  };
  for (const Case& c : cases) {
    fan.mqtt = c.mqtt, fan.recording = c.recording, fan.status = c.status;
    fan.calls.clear();
    std::vector<uint8_t> frame = Frame(0);
    // The time stamp 0x0000000123456789 splits into the low word 0x23456789 and the high word 0x1,
    // which is the pair checked below.
    AudioCaptureHandleFrame(frame.data(), 640, 0x0000000123456789ull);
    EXPECT_EQ(fan.calls, c.calls) << c.status;
  }
  // The SIP socket gets the capture time stamp's low and high words.
  EXPECT_EQ(fan.sip_words, (std::vector<uint32_t>{0x23456789u, 0x1u}));
  // The cloud frame: audio type on channel 9, stamped with the wall clock.
  struct timeval now;
  Plat_GetClock(&now);
  uint64_t wall = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_usec;
  ASSERT_FALSE(fan.cloud.empty());
  EXPECT_EQ(fan.cloud.back().type, 3u);
  EXPECT_EQ(fan.cloud.back().size, 640u);
  EXPECT_EQ(fan.cloud.back().pts, fan.cloud.back().timestamp);
  // The pts is within 5 s of the current wall clock, in microseconds. So the cloud frame is
  // stamped from the clock, not from the capture time stamp that was passed in.
  EXPECT_LT(wall - fan.cloud.back().pts, 5000000u);
  AudioCaptureSetConsumers(nullptr);
}

TEST(Audio, CaptureCutsTheRecordingIntoEncoderBlocks) {
  ClearFanOut();
  AudioCaptureSetConsumers(&kFanOut);
  fan.recording = 1;
  std::vector<uint8_t> stream;
  auto feed = [&stream](int first) {
    std::vector<uint8_t> frame = Frame(first);
    stream.insert(stream.end(), frame.begin(), frame.end());
    AudioCaptureHandleFrame(frame.data(), 640, 0);
  };
  // The one frame before this recording is cut off by a frame while not recording.
  feed(100);
  fan.recording = 0;
  feed(7);
  fan.recording = 1;
  stream.clear();
  fan.blocks.clear();
  // Four frames (2560 bytes): one 2048-byte block, 512 bytes wait for the next.
  for (int i = 0; i < 4; ++i) feed(i * 3);
  ASSERT_EQ(fan.blocks.size(), 1u);
  EXPECT_EQ(fan.blocks[0], std::vector<uint8_t>(stream.begin(), stream.begin() + 2048));
  // Adding 3 × 640 = 1920 bytes to the buffered 512 gives 2432: a second block from stream bytes
  // 2048..4096, with 384 bytes left over.
  for (int i = 4; i < 7; ++i) feed(i * 3);
  ASSERT_EQ(fan.blocks.size(), 2u);
  EXPECT_EQ(fan.blocks[1], std::vector<uint8_t>(stream.begin() + 2048, stream.begin() + 4096));
  // Recording stops and starts again: the next block begins with the next frame.
  fan.recording = 0;
  // This non-recording frame discards the 384 leftover bytes, so the third block starts at the
  // first frame fed after recording resumes.
  feed(50);
  fan.recording = 1;
  stream.clear();
  for (int i = 0; i < 4; ++i) feed(60 + i);
  ASSERT_EQ(fan.blocks.size(), 3u);
  EXPECT_EQ(fan.blocks[2], std::vector<uint8_t>(stream.begin(), stream.begin() + 2048));
  AudioCaptureSetConsumers(nullptr);
}

TEST(Audio, CaptureThreadFansOutTheMicrophone) {
  ClearFanOut();
  AudioBoard board;
  // The simulated microphone plays a 500 Hz tone. Six frames are 1920 samples, which is 240 ms at
  // 8000 Hz.
  board.root.WriteFile("/sim/audio.ini", "tone=500\n");
  AudioCaptureSetConsumers(&kFanOut);
  AudioInit();
  ASSERT_TRUE(WaitUntil(
      [] {
        std::lock_guard<std::mutex> guard(fan.lock);
        return fan.rtsp.size() >= 6;
      },
      3000));
  // The thread is stopped before the lock is taken, so fan.rtsp no longer grows while it is read.
  AudioUnInit();
  std::lock_guard<std::mutex> guard(fan.lock);
  std::vector<int16_t> samples;
  for (const auto& frame : fan.rtsp) {
    ASSERT_EQ(frame.size(), 640u);
    const auto* pcm = reinterpret_cast<const int16_t*>(frame.data());
    samples.insert(samples.end(), pcm, pcm + 320);
  }
  // The estimate is accepted within 15 Hz of the configured tone.
  EXPECT_NEAR(ToneHz(samples.data(), samples.size(), 8000), 500.0, 15.0);
}
