// The AAC encoder stage: one encoder at a time, its private queue and worker,
// what happens to blocks posted around the close, and stale messages.
#include "Media/AACEncode.h"

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "Media/AACQueue.h"

TEST(AACEncode, OneEncoderAtATimeWithItsOwnQueueAndWorker) {
  TestRoot root;
  ASSERT_EQ(InitAACEncoder(), 0);
  faacEncHandle first = GetAACEncoderHandle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(QueueMode(kAACEncoderQueueId), 0600);
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("AACEncodeThread") == 1; }, 2000));
  // A second open changes nothing.
  EXPECT_EQ(InitAACEncoder(), -1);
  EXPECT_EQ(GetAACEncoderHandle(), first);
  EXPECT_EQ(ThreadsNamed("AACEncodeThread"), 1);
  // The worker takes what is posted.
  std::vector<uint8_t> block(kAACEncoderBlockBytes, 0);
  LockAACEncoder();
  AACEncoderPushData(block.data(), block.size());
  UnlockAACEncoder();
  int queue = msgget(Plat_Ftok(kAACEncoderQueueId), 0);
  EXPECT_TRUE(WaitUntil(
      [queue] {
        struct msqid_ds info;
        return msgctl(queue, IPC_STAT, &info) == 0 && info.msg_qnum == 0;
      },
      2000));

  DeInitAACEncoder();
  EXPECT_EQ(GetAACEncoderHandle(), nullptr);
  EXPECT_EQ(ThreadsNamed("AACEncodeThread"), 0);
  EXPECT_EQ(QueueMode(kAACEncoderQueueId), -1);
  // A post after the close is dropped without a queue.
  AACEncoderPushData(block.data(), block.size());
  EXPECT_EQ(QueueMode(kAACEncoderQueueId), -1);
  DeInitAACEncoder();
  // And it opens again.
  ASSERT_EQ(InitAACEncoder(), 0);
  DeInitAACEncoder();
}

TEST(AACEncode, BlocksQueuedAtTheCloseAreFreedNotEncoded) {
  TestRoot root;
  ASSERT_EQ(InitAACEncoder(), 0);
  std::vector<uint8_t> block(kAACEncoderBlockBytes, 0x20);
  LockAACEncoder();
  for (int i = 0; i < 100; ++i) AACEncoderPushData(block.data(), block.size());
  UnlockAACEncoder();
  auto start = std::chrono::steady_clock::now();
  DeInitAACEncoder();
  // The worker stops within one of its sleeps, not after 100 blocks (a second
  // at least): a loaded machine may stretch the stop, never to that second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(std::min(ScaledTestMs(500), 900)));
  EXPECT_EQ(QueueMode(kAACEncoderQueueId), -1);
}

TEST(AACEncode, StaleMessagesOfAnEarlierRunAreDiscardedUnfreed) {
  TestRoot root;
  int queue = AACQueueOpen(kAACEncoderQueueId);
  AACQueueMsg stale;
  memset(&stale, 0, sizeof(stale));
  stale.type = kAACEncoderQueueId;
  stale.body.data = reinterpret_cast<uint8_t*>(0x20);
  stale.body.length = kAACEncoderBlockBytes;
  ASSERT_EQ(msgsnd(queue, &stale, sizeof(stale.body), 0), 0);
  // A message of a size not ours is dropped too.
  ASSERT_EQ(msgsnd(queue, &stale, 4, 0), 0);
  ASSERT_EQ(InitAACEncoder(), 0);
  struct msqid_ds info;
  ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
  EXPECT_EQ(info.msg_qnum, 0u);
  DeInitAACEncoder();
}

// The open encoder makes MPEG-4 AAC-LC for 8 kHz mono 16-bit blocks, as ADTS
// frames whose header says MPEG-4 (ID bit 0), which the recording's audio
// track and its players expect.
TEST(AACEncode, TheEncoderIsConfiguredForMpeg4LowComplexityAdts) {
  TestRoot root;
  ASSERT_EQ(InitAACEncoder(), 0);
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(GetAACEncoderHandle());
  ASSERT_NE(config, nullptr);
  const struct {
    const char* field;
    unsigned long value;
    unsigned long wanted;
  } fields[] = {
      {"mpegVersion", config->mpegVersion, MPEG4},
      {"aacObjectType", config->aacObjectType, LOW},
      {"allowMidside", config->allowMidside, 1},
      {"useTns", config->useTns, 0},
      {"bitRate", config->bitRate, 48000},
      {"bandWidth", config->bandWidth, 0},
      {"quantqual", config->quantqual, 50},
      {"outputFormat", config->outputFormat, 1},
      {"inputFormat", config->inputFormat, FAAC_INPUT_16BIT},
  };
  for (const auto& f : fields) EXPECT_EQ(f.value, f.wanted) << f.field;

  // A frame of the encoder: sync word, then the ID bit (0: MPEG-4).
  std::vector<int16_t> block(kAACEncoderBlockBytes / 2);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(6000 * std::sin(i * 0.3));
  unsigned char frame[2048];
  int bytes = 0;
  for (int call = 0; call < 8 && bytes <= 7; ++call) {
    bytes = faacEncEncode(GetAACEncoderHandle(), reinterpret_cast<int32_t*>(block.data()),
                          static_cast<unsigned>(block.size()), frame, sizeof(frame));
  }
  ASSERT_GT(bytes, 7);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1] & 0xF0, 0xF0);
  EXPECT_EQ(frame[1] & 0x08, 0) << "MPEG-2 ADTS";
  DeInitAACEncoder();
}
