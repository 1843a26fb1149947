// The AAC decoders and the playout buffer: flush amounts and the silence
// lead, the left channel of stereo, decoding errors, and talk-back through
// the asynchronous decoder's queue and worker.
#include "Media/AACDecode.h"

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "BoardFixture.h"
#include "Common/Global.h"
#include "HeldTimerEvent.h"
#include "JoiningThread.h"
#include "Media/AACQueue.h"
#include "Media/Audio.h"

namespace {
struct DecodeBoard : BoardFixture {
  LogLines log;
  DecodeBoard() {
    SetMediaStatus(NORMAL);
    AudioInit();
  }
  ~DecodeBoard() {
    AACAsyncDecoderRelease();
    PcmPlayoutFree();
    AudioUnInit();
  }
};
}  // namespace

TEST(PcmPlayout, AppendsFlushAtTheirLimits) {
  DecodeBoard board;
  // 48 kHz output at 0 dB, so the amounts play out quickly and as they are.
  AudioDecodeInit(kAoPayloadAac, 3);
  SetAoVolume(0, 0);
  struct Case {
    uint32_t append;
    uint32_t fill_after;
    size_t played_bytes;  // by the append, silence lead included
  };
  const Case cases[] = {
      {6000, 14192, 0}, {16000, 0, 24192}, {30000, 0, 38192},  // the 8192 first, then the 30000
  };
  std::vector<uint8_t> data(40000, 0x11);
  size_t played = 0;
  for (const Case& c : cases) {
    PcmPlayoutAlloc();
    EXPECT_EQ(PcmPlayoutFill(), 8192u);
    PcmPlayoutAppend(data.data(), c.append);
    EXPECT_EQ(PcmPlayoutFill(), c.fill_after) << c.append;
    ASSERT_TRUE(SpeakerDrained());
    played += c.played_bytes;
    EXPECT_EQ(ReadSpeaker(board.root).samples.size() * 2, played) << c.append;
    PcmPlayoutFree();
  }
  // Every playout starts with 8192 bytes of silence.
  SpeakerWav wav = ReadSpeaker(board.root);
  ASSERT_GT(wav.samples.size(), 4097u);
  EXPECT_TRUE(std::all_of(wav.samples.begin(), wav.samples.begin() + 4096, [](int16_t s) { return s == 0; }));
  EXPECT_EQ(wav.samples[4096], 0x1111);
  // An explicit flush plays what is gathered; without a buffer nothing happens.
  PcmPlayoutAlloc();
  PcmPlayoutAppend(data.data(), 100);
  PcmPlayoutFlush();
  EXPECT_EQ(PcmPlayoutFill(), 0u);
  PcmPlayoutFree();
  PcmPlayoutAppend(data.data(), 100);
  PcmPlayoutFlush();
  EXPECT_EQ(PcmPlayoutFill(), 0u);
  ASSERT_TRUE(SpeakerDrained());
  EXPECT_EQ(ReadSpeaker(board.root).samples.size() * 2, played + 8292);
}

TEST(AACDecode, AStereoFrameGivesItsLeftChannel) {
  TestRoot root;
  std::vector<std::string> frames = AdtsFrames(MakeAacTone(500, 1.0, 8000, 2, 2000));
  ASSERT_GT(frames.size(), 6u);
  ASSERT_EQ(AACSyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), 0);
  std::vector<int16_t> left;
  std::vector<uint8_t> out(kAACDecodeOutputBytes);
  for (size_t i = 0; i < frames.size(); ++i) {
    uint16_t length = 0;
    ASSERT_EQ(AACSyncDecode(reinterpret_cast<const uint8_t*>(frames[i].data()), static_cast<uint32_t>(frames[i].size()),
                            out.data(), &length),
              0);
    // 2048 samples (1024 a channel) give 2048 bytes: the left channel's 1024
    // (the decoder's first frame fills its delay line and gives none).
    EXPECT_EQ(length, i == 0 ? 0 : 2048) << i;
    const auto* pcm = reinterpret_cast<const int16_t*>(out.data());
    left.insert(left.end(), pcm, pcm + length / 2);
  }
  AACSyncDecoderRelease();
  EXPECT_NEAR(ToneHz(left.data() + 2048, 4096, 8000), 500.0, 10.0);
}

TEST(AACDecode, SyncDecodeRefusesWhatItCannotDecode) {
  TestRoot root;
  uint8_t out[kAACDecodeOutputBytes];
  uint16_t length = 0;
  const uint8_t garbage[] = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x12,
                             0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  EXPECT_EQ(AACSyncDecode(garbage, sizeof(garbage), out, &length), -1);  // closed
  std::vector<std::string> frames = AdtsFrames(MakeAacTone(1000, 0.5, 8000));
  ASSERT_EQ(AACSyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), 0);
  EXPECT_EQ(AACSyncDecode(nullptr, 10, out, &length), -1);
  EXPECT_EQ(AACSyncDecode(garbage, sizeof(garbage), nullptr, &length), -1);
  EXPECT_EQ(AACSyncDecode(garbage, sizeof(garbage), out, &length), -1);
  EXPECT_EQ(length, 0);
  // The decoder goes on with the next good frames.
  EXPECT_EQ(AACSyncDecode(reinterpret_cast<const uint8_t*>(frames[0].data()), static_cast<uint32_t>(frames[0].size()),
                          out, &length),
            0);
  EXPECT_EQ(AACSyncDecode(reinterpret_cast<const uint8_t*>(frames[1].data()), static_cast<uint32_t>(frames[1].size()),
                          out, &length),
            0);
  EXPECT_EQ(length, 2048);
  AACSyncDecoderRelease();
  AACSyncDecoderRelease();
}

TEST(AACDecode, TalkBackPlaysThroughTheAsynchronousDecoder) {
  DecodeBoard board;
  EXPECT_EQ(QueueMode(kAACDecoderQueueId), 0600);
  std::vector<std::string> frames = AdtsFrames(MakeAacTone(1000, 1.0, 8000));
  ASSERT_GT(frames.size(), 8u);
  EXPECT_EQ(AACAsyncDecoderIsOpen(), 0);
  ASSERT_EQ(AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), 0);
  EXPECT_EQ(AACAsyncDecoderIsOpen(), 1);
  EXPECT_EQ(AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), -1);  // open already
  ASSERT_TRUE(WaitUntil([] { return ThreadsNamed("AACDecodeThread") == 1; }, 2000));
  // The playout: 8192 bytes of silence, then the talk. Frames that come
  // before the worker has started are not played: the talk goes on. A round
  // cut short that way is followed closely by the next round's own lead-in
  // (the encoder's near-silent first frame), so the tone is measured inside
  // one unbroken stretch of sound, wherever that starts.
  auto tone = [](const std::vector<int16_t>& samples) {
    for (const auto& run : SoundRuns(samples, 400, 16)) {
      if (run.second - run.first >= 3000) return run;
    }
    return std::pair<size_t, size_t>(0, 0);
  };
  auto enough = [&board, &tone] { return tone(ReadSpeaker(board.root).samples).second > 0; };
  for (int round = 0; round < 4 && !enough(); ++round) {
    for (const std::string& frame : frames) {
      AACAsyncDecoderPushData(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
    }
    WaitUntil(enough, 1500);
  }
  SpeakerWav wav = ReadSpeaker(board.root);
  std::pair<size_t, size_t> run = tone(wav.samples);
  ASSERT_GT(run.second, 0u);
  EXPECT_GE(run.first, 4096u);  // never in the silence
  EXPECT_NEAR(ToneHz(wav.samples.data() + run.first + 500, 2000, wav.rate), 1000.0, 20.0);

  AACAsyncDecoderRelease();
  EXPECT_EQ(AACAsyncDecoderIsOpen(), 0);
  EXPECT_EQ(ThreadsNamed("AACDecodeThread"), 0);
  EXPECT_EQ(QueueMode(kAACDecoderQueueId), -1);
  // A push after the release is dropped and makes no queue.
  AACAsyncDecoderPushData(reinterpret_cast<const uint8_t*>(frames[1].data()), static_cast<uint32_t>(frames[1].size()));
  EXPECT_EQ(QueueMode(kAACDecoderQueueId), -1);
  // The next open makes the queue again.
  ASSERT_EQ(AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), 0);
  EXPECT_TRUE(WaitUntil([] { return QueueMode(kAACDecoderQueueId) == 0600; }, 2000));
}

TEST(AACDecode, OpeningStopsAToneAndReleaseFreesQueuedFrames) {
  DecodeBoard board;
  board.root.WriteFile("/customer/res/WGBeep.aac", MakeAacTone(1500, 0.2, 16000));
  ASSERT_EQ(PlayTone(TONE_WG_BEEP), 0);
  ASSERT_EQ(IsTonePlaying(), 1);
  std::vector<std::string> frames = AdtsFrames(MakeAacTone(1000, 2.0, 8000));
  ASSERT_EQ(AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7), 0);
  EXPECT_EQ(IsTonePlaying(), 0);
  // Frames queued at the release are freed, not played (the leak checker
  // of the sanitizer build sees any that are not).
  for (const std::string& frame : frames) {
    AACAsyncDecoderPushData(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
  }
  AACAsyncDecoderRelease();
  EXPECT_EQ(AACAsyncDecoderIsOpen(), 0);
  EXPECT_EQ(QueueMode(kAACDecoderQueueId), -1);
}

// The tone thread and the worker share the playout buffer, which has no lock:
// a tone asked for while the decoder opens must be refused, not start beside it.
TEST(AACDecode, AToneAskedForWhileTheDecoderOpensIsRefused) {
  DecodeBoard board;
  board.root.WriteFile("/customer/res/beep.aac", MakeAacTone(2000, 0.2, 8000));
  std::vector<std::string> frames = AdtsFrames(MakeAacTone(1000, 0.5, 8000));
  ASSERT_FALSE(frames.empty());
  // The opener is held in its decoder's set-up, after its check that no
  // worker runs and its stop of any tone.
  test_support::HeldLogLine opening("samplerate 8000, channels 2");
  test_support::JoiningThread opener(
      [&frames] { return AACAsyncDecoderDeInit(reinterpret_cast<const uint8_t*>(frames[0].data()), 7); },
      [&opening] { opening.Release(); });
  ASSERT_TRUE(WaitUntil([&opening] { return opening.Holding(); }));
  EXPECT_EQ(PlayTone(TONE_BEEP), -1);
  EXPECT_EQ(IsTonePlaying(), 0);
  opening.Release();
  EXPECT_EQ(opener.get(), 0);
  EXPECT_EQ(AACAsyncDecoderIsOpen(), 1);
  StopTone();
}

TEST(AACDecode, StaleMessagesOfAnEarlierRunAreDropped) {
  DecodeBoard board;
  AudioUnInit();
  // A message left by an earlier run: its pointer means nothing now.
  int queue = AACQueueOpen(kAACDecoderQueueId);
  AACQueueMsg stale;
  memset(&stale, 0, sizeof(stale));
  stale.type = kAACDecoderQueueId;
  stale.body.data = reinterpret_cast<uint8_t*>(0x10);
  stale.body.length = 100;
  ASSERT_EQ(msgsnd(queue, &stale, sizeof(stale.body), 0), 0);
  AudioInit();
  struct msqid_ds info;
  ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
  EXPECT_EQ(info.msg_qnum, 0u);
}
