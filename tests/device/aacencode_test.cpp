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
