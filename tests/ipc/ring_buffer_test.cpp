// Ring buffer: sizing and limits, appends and the pool's wrap, the sequence
// number's wrap, readers (fresh, following, retry, lag, a frame overwritten
// while it is copied), pre-record searches, anchoring with audio
// synchronisation, reader indices and bounded waits.
#include <algorithm>
#include <atomic>
#include <thread>

#include "JoiningThread.h"
#include "ring_buffer_fixture.h"

namespace {

using ringtest::CheckFrame;
using ringtest::RingBufferTest;

TEST_F(RingBufferTest, SizingAndLimitsOfInitialisation) {
  struct Case {
    int channel;
    uint32_t bitrate, fps, seconds;
    int result;
    uint32_t pool, max_frame, nodes, max_seconds;
    const char* log;
  };
  // The sizes fit pool = bitrate x 128 x seconds and nodes = fps x seconds, seconds 0 meaning 10:
  // 1024 x 128 x 5 = 655360 with 125 nodes, 2048 x 128 x 10 = 2621440 with 300 nodes; the largest
  // frame is bitrate x 192 in multiples of 128, so 1024 x 192 = 196608 while 125 x 192 = 24000
  // comes out as 23936.
  const Case cases[] = {
      {0, 1024, 25, 5, 0, 655360, 196608, 125, 5, "Init Ring Buffer success: channel:0 size:655360 nodes:125"},
      {1, 2048, 30, 0, 0, 2621440, 393216, 300, 10, "Ring buffer malloc 2621440 bytes for channel 1, max frame size 393216"},
      {9, 125, 25, 0, 0, 160000, 23936, 250, 10, "Init Ring Buffer success: channel:9 size:160000 nodes:250"},
      {8, 1, 1, 1, 0, 128, 128, 1, 1, "Init Ring Buffer success: channel:8"},
      {2, 2049, 25, 5, -2, 0, 0, 0, 0, "bitrate invalid for channel 2 [2049]"},
      {3, 0, 25, 5, -2, 0, 0, 0, 0, "bitrate invalid for channel 3 [0]"},
      {4, 512, 0, 5, -2, 0, 0, 0, 0, "fps 0 invalid for channel 4"},
      {5, 512, 25, 11, -2, 0, 0, 0, 0, "max 10 seconds buffer for real-time consideration"},
      {16, 512, 25, 5, -2, 0, 0, 0, 0, "Wrong buffer ring index channel:16"},
      {-1, 512, 25, 5, -2, 0, 0, 0, 0, "Wrong buffer ring index channel:-1"},
      {0, 512, 25, 5, -1, 655360, 196608, 125, 5, "RingBuffer Channel:0 Already Inited"},
  };
  // Both report -1 before any channel is initialised.
  EXPECT_EQ(orvi_ipc_ring_buffer_get_max_buf_secs(), -1);
  EXPECT_EQ(orvi_ipc_ring_buffer_get_max_frame_size(), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    sdktest::ClearLog();
    EXPECT_EQ(orvi_ipc_ring_buffer_init(c.channel, c.bitrate, c.fps, c.seconds, nullptr), c.result);
    EXPECT_TRUE(sdktest::LogHas(c.log));
    // Channels outside 0..15 have no info to read.
    if (c.channel < 0 || c.channel > 15) continue;
    RingBufferChannelInfo info = Info(c.channel);
    // Status is 1 after a success and after the refused second init of channel 0, which keeps its
    // first sizes; a -2 refusal leaves status and every size 0.
    EXPECT_EQ(info.status, c.result != -2 ? 1u : 0u);
    EXPECT_EQ(info.poolSize, c.pool);
    EXPECT_EQ(info.maxFrameSize, c.max_frame);
    EXPECT_EQ(info.nodeCount, c.nodes);
    EXPECT_EQ(info.maxSeconds, c.max_seconds);
  }
  // The values match channel 0's row, not channel 1's 10 seconds and 393216 bytes.
  EXPECT_EQ(orvi_ipc_ring_buffer_get_max_buf_secs(), 5);
  EXPECT_EQ(orvi_ipc_ring_buffer_get_max_frame_size(), 196608);
  // Channels 8 and 9, initialised above, are not counted.
  EXPECT_EQ(orvi_ipc_ring_buffer_get_inited_num(), 2);  // video channels 0 and 1
  EXPECT_EQ(orvi_ipc_ring_buffer_set_max_frame_size(1, 1000), 0);
  EXPECT_EQ(Info(1).maxFrameSize, 1000u);
  // -2 for a channel out of range, -1 for one not initialised.
  EXPECT_EQ(orvi_ipc_ring_buffer_set_max_frame_size(16, 1000), -2);
  EXPECT_EQ(orvi_ipc_ring_buffer_set_max_frame_size(7, 1000), -1);
}

TEST_F(RingBufferTest, AppendFillsNodeOneFirstAndRestartsThePoolBeforeItsEnd) {
  // Channel 0 is in range but not initialised, so -1; channel 16 is out of range, so -2.
  EXPECT_EQ(Append(0, 1, 1, 100), -1);
  EXPECT_TRUE(sdktest::LogHas("RingBuffer Channel:0 Not Inited"));
  EXPECT_EQ(Append(16, 1, 1, 100), -2);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 8, 2, 2, nullptr), 0);  // pool 2048, frames up to 1536, 4 nodes
  // 1537 is one byte over the largest frame and is refused with -2; the next append still gets
  // sequence number 1.
  EXPECT_EQ(Append(0, 1, 1, 1537), -2);
  EXPECT_TRUE(sdktest::LogHas("data over size:1537>1536"));

  // The first frame goes to node 1, leaving node 0 with sequence number 0, the mark of an
  // unwritten node.
  ASSERT_EQ(Append(0, 1, 1, 1000), 0);
  RingBufferNode node;
  ASSERT_EQ(orvi_ipc_ring_buffer_node_info(0, 1, &node), 0);
  EXPECT_EQ(node.seqNo, 1u);
  EXPECT_EQ(node.globalSeqNo, 1u);
  EXPECT_EQ(node.type, 1u);
  ASSERT_EQ(orvi_ipc_ring_buffer_node_info(0, 0, &node), 0);
  EXPECT_EQ(node.seqNo, 0u);
  EXPECT_EQ(Info(0).tailOffset, 1000u);

  // 1000 + 1048 reaches the pool's end exactly: the frame starts again at 0.
  ASSERT_EQ(Append(0, 2, 0, 1048), 0);
  EXPECT_TRUE(sdktest::LogHas("reach end,restart.channel:0 tailOffset:1000 dataSize:1048"));
  // The tail is now the end of frame 2, which occupies bytes 0..1048.
  EXPECT_EQ(Info(0).tailOffset, 1048u);
  ASSERT_EQ(orvi_ipc_ring_buffer_node_info(0, 2, &node), 0);
  EXPECT_EQ(CheckFrame(node.data, node.size), 2);
  ASSERT_EQ(Append(0, 3, 0, 999), 0);  // 1048 + 999 stays below 2048
  EXPECT_EQ(Info(0).tailOffset, 2047u);
  ASSERT_EQ(Append(0, 4, 0, 10), 0);  // node 0 is first written when the array wraps
  ASSERT_EQ(orvi_ipc_ring_buffer_node_info(0, 0, &node), 0);
  // With 4 nodes the array runs 1, 2, 3, 0, so frame 4 lands in node 0 and the head index becomes
  // 0.
  EXPECT_EQ(node.seqNo, 4u);
  EXPECT_EQ(Info(0).headIndex, 0u);
  // Only frame 1 was an I-frame, so node 1 stays the last I-frame.
  EXPECT_EQ(Info(0).lastIFrameIndex, 1u);
}

TEST_F(RingBufferTest, OneSecondChannelRefusesFramesLongerThanItsPool) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 8, 2, 1, nullptr), 0);  // pool 1024, frames up to 1536
  // 1200 is within the largest frame (1536) but longer than the 1024-byte pool, so no write
  // position exists and -1 is returned.
  EXPECT_EQ(Append(0, 1, 1, 1200), -1);
  EXPECT_TRUE(sdktest::LogHas("Fail to get 1200 size from pool(1024) channel:0"));
  EXPECT_TRUE(sdktest::LogHas("cannot get data write pos"));
  // The failed append uses up no sequence number.
  EXPECT_EQ(Info(0).seqNo, 0u);
  EXPECT_EQ(Append(0, 1, 1, 1000), 0);
}

TEST_F(RingBufferTest, SequenceNumberWrapsToOneNeverZero) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 64, 10, 2, nullptr), 0);
  // Starts two below the top so the next three appends cross the wrap.
  ASSERT_EQ(orvi_ipc_ring_buffer_set_seq_no(0, 4294967294u), 0);
  ASSERT_EQ(Append(0, 1, 1, 200), 0);
  // 4294967295, the largest uint32_t, is still a valid sequence number.
  EXPECT_EQ(Info(0).seqNo, 4294967295u);
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->seqNo, 4294967295u);
  // The reader follows across the wrap.
  const uint32_t expected[] = {1u, 2u};
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(Append(0, 2 + i, 0, 200), 0);
    EXPECT_EQ(Info(0).seqNo, expected[i]);
    node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->seqNo, expected[i]);
    EXPECT_EQ(CheckFrame(node->data, node->size), 2 + i);
  }
  // Following across the wrap does not count as lag.
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(0, 5), 0);
}

TEST_F(RingBufferTest, ReadersStartOnAKeyFrameFollowAndRetry) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);
  EXPECT_EQ(orvi_ipc_ring_buffer_get_video_frame(0, 5, 0), nullptr);
  EXPECT_TRUE(sdktest::LogHas("No video data inside ring buffer. GET starts before PUT? channel 0"));
  // I-frames at 1, 11 and 21; each frame has its own size, so CheckFrame also checks that size.
  for (uint32_t n = 1; n <= 30; ++n) ASSERT_EQ(Append(0, n, n % 10 == 1 ? 1 : 0, 1000 + n), 0);

  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, 1u);
  EXPECT_EQ(CheckFrame(node->data, node->size), 21);  // the newest I-frame
  EXPECT_TRUE(sdktest::LogHas("user 5 get latest I frame success, node 21 seqNo 21 channel 0"));
  for (uint32_t n = 22; n <= 30; ++n) {
    node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(CheckFrame(node->data, node->size), n);
    EXPECT_EQ(node->pts, n);
  }
  EXPECT_EQ(orvi_ipc_ring_buffer_get_video_frame(0, 5, 0), nullptr);
  // Flag 1 hands back the last frame the reader got, 30, again.
  node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 30);
  RingBufferUserInfo user{};
  ASSERT_EQ(orvi_ipc_ring_buffer_user_info(0, 5, &user), 0);
  EXPECT_EQ(user.status, 1u);
  // Status 1 marks the reader as following, at sequence 30.
  EXPECT_EQ(user.seqNo, 30u);

  // Back to fresh: the next read starts again on the newest key frame.
  EXPECT_EQ(orvi_ipc_ring_buffer_clean_user_state(0, 5), 0);
  ASSERT_EQ(orvi_ipc_ring_buffer_user_info(0, 5, &user), 0);
  EXPECT_EQ(user.status, 0u);
  // Cleaning resets the status to 0 but keeps the last sequence number.
  EXPECT_EQ(user.seqNo, 30u);
  node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 21);
}

TEST_F(RingBufferTest, ReaderArgumentsAreChecked) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 64, 10, 2, nullptr), 0);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(8, 64, 10, 2, nullptr), 0);
  ASSERT_EQ(Append(0, 1, 1, 100), 0);
  ASSERT_EQ(Append(8, 1, 3, 100), 0);
  struct Case {
    int channel, user;
    bool video;
    const char* log;
  };
  // Channel 8 is refused for video reads and channel 0 for audio reads, with the same message as
  // an index out of range; users out of range and channels not initialised each have their own log
  // line.
  const Case cases[] = {
      {8, 5, true, "Wrong buffer ring index channel:8"},   {8, 5, false, "Wrong buffer ring index channel:8"},
      {0, 5, false, "Wrong buffer ring index channel:0"},  {16, 5, false, "Wrong buffer ring index channel:16"},
      {0, 40, true, "user index invalid 40"},              {0, -1, true, "user index invalid -1"},
      {1, 5, true, "RingBuffer Channel:1 Not Inited"},     {9, 5, false, "RingBuffer Channel:9 Not Inited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    sdktest::ClearLog();
    RingBufferNode* node = c.video ? orvi_ipc_ring_buffer_get_video_frame(c.channel, c.user, 0)
                                   : orvi_ipc_ring_buffer_get_audio_frame(c.channel, c.user, 0);
    EXPECT_EQ(node, nullptr);
    EXPECT_TRUE(sdktest::LogHas(c.log));
  }
  // The last reader index is a reader like any other.
  EXPECT_NE(orvi_ipc_ring_buffer_get_video_frame(0, RING_BUFFER_USER_STREAMER, 0), nullptr);
}

TEST_F(RingBufferTest, EveryReaderHasItsOwnIndex) {
  std::vector<int> users = {RING_BUFFER_USER_SD, RING_BUFFER_USER_CLOUD_STORAGE, RING_BUFFER_USER_VIDEO_MSG,
                            RING_BUFFER_USER_STREAMER};
  for (int client = 0; client < 30; ++client) users.push_back(orvi_ipc_ring_buffer_p2p_user(client));
  for (int slot = 0; slot < 4; ++slot) users.push_back(orvi_ipc_ring_buffer_webrtc_user(slot));
  std::sort(users.begin(), users.end());
  // No two readers share an index, and all lie in 0 .. RING_BUFFER_USER_MAX - 1.
  EXPECT_EQ(std::adjacent_find(users.begin(), users.end()), users.end());
  EXPECT_GE(users.front(), 0);
  EXPECT_LT(users.back(), RING_BUFFER_USER_MAX);
  // P2P clients 0..29 start at index 5; client 30, client -1 and WebRTC slot 4 give -2.
  EXPECT_EQ(orvi_ipc_ring_buffer_p2p_user(0), 5);
  EXPECT_EQ(orvi_ipc_ring_buffer_p2p_user(30), -2);
  EXPECT_EQ(orvi_ipc_ring_buffer_p2p_user(-1), -2);
  EXPECT_EQ(orvi_ipc_ring_buffer_webrtc_user(4), -2);

  // P2P client 29 and WebRTC slot 0 read the same channel independently.
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 64, 10, 2, nullptr), 0);
  ASSERT_EQ(Append(0, 1, 1, 100), 0);
  ASSERT_EQ(Append(0, 2, 0, 100), 0);
  const int p2p = orvi_ipc_ring_buffer_p2p_user(29);
  const int webrtc = orvi_ipc_ring_buffer_webrtc_user(0);
  // Both fresh readers start on frame 1, the only I-frame.
  RingBufferNode* a = orvi_ipc_ring_buffer_get_video_frame(0, p2p, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CheckFrame(a->data, a->size), 1);
  RingBufferNode* b = orvi_ipc_ring_buffer_get_video_frame(0, webrtc, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CheckFrame(b->data, b->size), 1);
  a = orvi_ipc_ring_buffer_get_video_frame(0, p2p, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CheckFrame(a->data, a->size), 2);
  EXPECT_EQ(CheckFrame(b->data, b->size), 1);  // each reader keeps its own copy
}

// Atomic because the request is made inside a read running on the reader's thread; only channel 0
// requests count.
std::atomic<int> g_iframe_requests{0};
void CountIFrameRequest(int channel) {
  if (channel == 0) ++g_iframe_requests;
}

TEST_F(RingBufferTest, FreshReaderWithoutKeyFrameAsksOnceAndWaitsForOne) {
  g_iframe_requests = 0;
  // CountIFrameRequest is the channel's callback for I-frame requests.
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 256, 10, 5, CountIFrameRequest), 0);
  ASSERT_EQ(Append(0, 1, 1, 100), 0);
  for (uint32_t n = 2; n <= 40; ++n) ASSERT_EQ(Append(0, n, 0, 100), 0);  // the I-frame is 39 frames back

  std::atomic<RingBufferNode*> result{nullptr};
  std::atomic<bool> done{false};
  // The second callable sets user 7's stop flag, so a wait still running can end and the thread be
  // joined.
  test_support::JoiningThread reader(
      [&] {
        result = orvi_ipc_ring_buffer_get_video_frame(0, 7, 0);
        done = true;
      },
      [] { orvi_ipc_ring_buffer_stop_user_wait(7, 1); });
  // Frame 1 is still stored, yet the reader does not start from it: it has asked for an I-frame
  // and is waiting.
  ASSERT_TRUE(sdktest::WaitForLog("user 7 request I frame from channel 0 to speed up", 10000));
  ASSERT_EQ(Append(0, 41, 0, 100), 0);
  // 42 is the first I-frame after the request; 41 before it is passed over.
  ASSERT_EQ(Append(0, 42, 1, 100), 0);
  ASSERT_EQ(Append(0, 43, 0, 100), 0);
  reader.Join();
  ASSERT_NE(result.load(), nullptr);
  EXPECT_EQ(CheckFrame(result.load()->data, result.load()->size), 42);
  // One request, however long the wait lasted.
  EXPECT_EQ(g_iframe_requests.load(), 1);
  RingBufferNode* next = orvi_ipc_ring_buffer_get_video_frame(0, 7, 0);
  ASSERT_NE(next, nullptr);
  // The reader then follows on from the frame it was given.
  EXPECT_EQ(CheckFrame(next->data, next->size), 43);
}

TEST_F(RingBufferTest, WaitsForAFrameEndOnStopOrAfterTheLimit) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 256, 10, 5, CountIFrameRequest), 0);
  // Frame 1 is the only I-frame, 39 frames behind the head, as in the case above.
  for (uint32_t n = 1; n <= 40; ++n) ASSERT_EQ(Append(0, n, n == 1 ? 1 : 0, 100), 0);

  // A stop request ends the wait of a fresh reader for a key frame.
  std::atomic<bool> done{false};
  test_support::JoiningThread reader(
      [&] {
        EXPECT_EQ(orvi_ipc_ring_buffer_get_video_frame(0, 8, 0), nullptr);
        // The stop flag is still set, so the wait for a target frame returns null too.
        EXPECT_EQ(orvi_ipc_ring_buffer_get_next_target_frame(0, 8, 100, 1), nullptr);
        done = true;
      },
      [] { orvi_ipc_ring_buffer_stop_user_wait(8, 1); });
  ASSERT_TRUE(sdktest::WaitForLog("user 8 request I frame", 10000));
  // The reader is still blocked after its request.
  EXPECT_FALSE(done.load());
  // Stop() sets user 8's stop flag through the second callable, ending both waits, and joins the
  // reader.
  reader.Stop();
  // Clears user 8's flag so it cuts no later wait short.
  orvi_ipc_ring_buffer_stop_user_wait(8, 0);

  // Without a stop request the wait ends at the limit.
  orvi_ipc_ring_buffer_set_wait_limit_ms(200);
  const uint64_t start = uni_get_mono_ms();
  EXPECT_EQ(orvi_ipc_ring_buffer_get_video_frame(0, 9, 0), nullptr);
  // The call returned no sooner than the limit.
  EXPECT_GE(uni_get_mono_ms() - start, 200u);
  EXPECT_TRUE(sdktest::LogHas("user 9 found no I frame in channel 0"));
}

TEST_F(RingBufferTest, ReaderTooFarBehindSkipsToTheNewestKeyFrame) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);  // lag limit 125 - 12 = 113 frames
  ASSERT_EQ(Append(0, 1, 1, 1000), 0);
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  // I-frames at 1, 26, 51, 76 and 101; after frame 120 the reader is 119 frames behind, past the
  // 113 limit.
  for (uint32_t n = 2; n <= 120; ++n) ASSERT_EQ(Append(0, n, n % 25 == 1 ? 1 : 0, 1000), 0);
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(0, 5), 1);
  EXPECT_EQ(CheckFrame(node->data, node->size), 1);  // the copy outlives the lap
  node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  // The read skips to 101, the newest I-frame, rather than to frame 2.
  EXPECT_EQ(CheckFrame(node->data, node->size), 101);
  EXPECT_TRUE(sdktest::LogHas("delay too much(seqNo:1->120)"));
  EXPECT_TRUE(sdktest::LogHas("user 5 skip to latest I frame, node 101 seqNo 101 channel 0"));
  // Skipping clears the lag.
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(0, 5), 0);
  // Channel 8, never initialised here, and channel 1, not yet initialised, report 0.
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(8, 5), 0);
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(1, 5), 0);

  // The pool's bytes alone can put a reader behind: big frames lap the pool
  // long before the node array.
  ASSERT_EQ(orvi_ipc_ring_buffer_init(1, 64, 25, 5, nullptr), 0);  // pool 40960, frames up to 12288
  ASSERT_EQ(Append(1, 1, 1, 8000), 0);
  ASSERT_NE(orvi_ipc_ring_buffer_get_video_frame(1, 6, 0), nullptr);
  // Five frames are far inside the 113-node lag limit, but five 8000-byte frames nearly fill the
  // 40960-byte pool and lag is reported; frame 5 is the I-frame the reader then skips to.
  for (uint32_t n = 2; n <= 5; ++n) ASSERT_EQ(Append(1, n, n == 5 ? 1 : 0, 8000), 0);
  EXPECT_EQ(orvi_ipc_ring_buffer_if_delay(1, 6), 1);
  node = orvi_ipc_ring_buffer_get_video_frame(1, 6, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 5);
}

// The writer's frames that land inside a reader's copy window: appended from
// the copy hook, once, on the reader's own thread, so the overwrite happens
// every run instead of once in a blue moon.
struct Overwrite {
  uint32_t first, count, size;  // frames first .. first + count - 1; the last but one an I-frame
  int channel = -1;             // where the hook ran
  uint32_t index = 0;
};
// Set only while a case's hook is armed.
Overwrite* g_overwrite = nullptr;

void OverwriteDuringCopy(int channel, uint32_t index) {
  // Disarms itself first, so only the copy of frame 2 triggers the appends, not the reader's later
  // copy of the key frame.
  orvi_ipc_ring_buffer_set_copy_hook(nullptr);
  g_overwrite->channel = channel;
  g_overwrite->index = index;
  for (uint32_t n = g_overwrite->first; n < g_overwrite->first + g_overwrite->count; ++n) {
    std::vector<uint8_t> frame = ringtest::MakeFrame(n, g_overwrite->size);
    // The I-frame is the last but one, leaving one frame after it for the reader's next read.
    uint32_t type = n + 2 == g_overwrite->first + g_overwrite->count ? 1 : 0;
    ASSERT_EQ(orvi_ipc_ring_buffer_append_data(channel, frame.data(), g_overwrite->size, type, n), 0);
  }
}

// A frame the writer takes back while a reader copies it is dropped, however
// whole the copy looks, and the reader moves to the newest I-frame.
TEST_F(RingBufferTest, AFrameOverwrittenDuringTheCopyIsDroppedForTheNewestKeyFrame) {
  struct Case {
    const char* what;
    uint32_t fps;    // two seconds: 2 x fps slots, a pool of 16384 bytes
    uint32_t size;   // of every frame
    uint32_t count;  // frames the writer appends during the copy of frame 2
    const char* skip;
  };
  const Case cases[] = {
      // Frames 3..12 fill slots 3..9, 0, 1 and 2: frame 2's slot is rewritten,
      // its bytes are not (1200 of 16384 used).
      {"slot rewritten", 5, 100, 10, "user 5 skip to latest I frame, node 1 seqNo 11 channel 0"},
      // Frame 17 restarts the pool at 0 and frame 18 covers frame 2's bytes;
      // frame 2's slot is left alone (50 slots).
      {"bytes reused", 25, 1000, 17, "user 5 skip to latest I frame, node 18 seqNo 18 channel 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case re-initialises channel 0 with its own fps.
    orvi_ipc_ring_buffer_release_all();
    sdktest::ClearLog();
    ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 64, c.fps, 2, nullptr), 0);
    ASSERT_EQ(Append(0, 1, 1, c.size), 0);
    ASSERT_EQ(Append(0, 2, 0, c.size), 0);
    RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(node, nullptr);
    // Frame 1 is the I-frame the fresh reader starts on; its next read copies frame 2.
    ASSERT_EQ(CheckFrame(node->data, node->size), 1);

    Overwrite overwrite{3, c.count, c.size};
    g_overwrite = &overwrite;
    orvi_ipc_ring_buffer_set_copy_hook(OverwriteDuringCopy);
    // The hook runs during the copy of frame 2 and appends the case's frames before that copy
    // ends.
    node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
    orvi_ipc_ring_buffer_set_copy_hook(nullptr);
    g_overwrite = nullptr;
    EXPECT_EQ(overwrite.channel, 0);
    EXPECT_EQ(overwrite.index, 2u);  // the hook ran while frame 2 was copied
    // Slot rewritten: 3 + 10 - 2 = 11, in slot 1; bytes reused: 3 + 17 - 2 = 18.
    const uint32_t key_frame = 3 + c.count - 2;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, 1u);
    EXPECT_EQ(node->seqNo, key_frame);
    EXPECT_EQ(CheckFrame(node->data, node->size), key_frame);
    EXPECT_TRUE(sdktest::LogHas(c.skip));
    // The reader follows on from there.
    node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(CheckFrame(node->data, node->size), key_frame + 1);
  }
}

TEST_F(RingBufferTest, AudioReadersStartAtTheHeadAndJumpThereWhenBehind) {
  // Seconds 0 means 10, so 250 nodes.
  ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  EXPECT_EQ(orvi_ipc_ring_buffer_get_audio_frame(9, 5, 0), nullptr);
  EXPECT_TRUE(sdktest::LogHas("No audio data inside channel 9 for user 5. GET starts before PUT?"));
  for (uint32_t n = 1; n <= 10; ++n) ASSERT_EQ(Append(9, n, 3, 640), 0);
  RingBufferNode* node = orvi_ipc_ring_buffer_get_audio_frame(9, 5, 0);
  ASSERT_NE(node, nullptr);
  // An audio reader starts at the newest frame, 10, not the oldest.
  EXPECT_EQ(CheckFrame(node->data, node->size), 10);
  EXPECT_EQ(orvi_ipc_ring_buffer_get_audio_frame(9, 5, 0), nullptr);
  // After 290 more appends frame 300 sits in node 300 - 250 = 50, and the reader, left on frame
  // 10, jumps there.
  for (uint32_t n = 11; n <= 300; ++n) ASSERT_EQ(Append(9, n, 3, 640), 0);
  node = orvi_ipc_ring_buffer_get_audio_frame(9, 5, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 300);
  EXPECT_TRUE(sdktest::LogHas("user 5 skip to latest audio frame, node 50 seqNo 300 channel 9"));
}

TEST_F(RingBufferTest, PreRecordSearchesAndTheirLimits) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 5, nullptr), 0);
  for (uint32_t n = 1; n <= 100; ++n) ASSERT_EQ(Append(0, n, n % 25 == 1 ? 1 : 0, 500), 0);  // I: 1 26 51 76

  struct Case {
    int frames_back;
    int64_t frame;  // -1: none
    const char* log;
  };
  // The results fit counting the head as the first frame back: 25 back from 100 lands on 76,
  // itself an I-frame; 26 back lands on 75 and goes on to 51; 60 back lands on 41 and goes on to
  // 26.
  const Case cases[] = {
      {0, 76, "backwards to node index 76, current head 100"},
      {25, 76, "backwards to node index 76"},
      {26, 51, "backwards to node index 51"},
      {60, 26, "backwards to node index 26"},
      {90, 26, "backwards to node index 26"},  // the walk stops at 90 nodes: the oldest I-frame met
      {91, -1, "backward frame num too big 91 > 90 max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames_back);
    sdktest::ClearLog();
    RingBufferNode* node = orvi_ipc_ring_buffer_find_pre_video_by_frame(0, c.frames_back);
    EXPECT_TRUE(sdktest::LogHas(c.log));
    if (c.frame < 0) {
      EXPECT_EQ(node, nullptr);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->pts, static_cast<uint64_t>(c.frame));
    EXPECT_EQ(node->type, 1u);
    EXPECT_EQ(node->data, nullptr);  // a description only
  }

  // The reader taken back 60 frames reads on from there.
  RingBufferNode* node = orvi_ipc_ring_buffer_get_pre_video_frame(0, 5, 60);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 26);
  node = orvi_ipc_ring_buffer_get_video_frame(0, 5, 0);
  ASSERT_NE(node, nullptr);
  // The reader follows on from the frame it was anchored to.
  EXPECT_EQ(CheckFrame(node->data, node->size), 27);
  // 91 is over the search's 90-frame limit, so the anchored read fails too.
  EXPECT_EQ(orvi_ipc_ring_buffer_get_pre_video_frame(0, 5, 91), nullptr);
  EXPECT_TRUE(sdktest::LogHas("anchor pre recode video frame fail"));

  // Audio: fewer appends than asked for start at the oldest appended frame.
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(Append(9, n, 3, 320), 0);
  sdktest::ClearLog();
  // Only 20 frames exist, fewer than 50, so the reader starts at frame 1.
  node = orvi_ipc_ring_buffer_get_pre_audio_frame(9, 5, 50);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 1);
  EXPECT_TRUE(sdktest::LogHas("This is a quick-start user of channel 9"));
  node = orvi_ipc_ring_buffer_find_pre_audio_by_frame(9, 5);
  ASSERT_NE(node, nullptr);
  // 5 back from the head at 20 gives pts 15.
  EXPECT_EQ(node->pts, 15u);
  EXPECT_EQ(orvi_ipc_ring_buffer_find_pre_audio_by_frame(9, 91), nullptr);
  // The same 90-frame limit holds for audio.
  EXPECT_TRUE(sdktest::LogHas("backwards frame num too big 91 > 90 max"));
}

TEST_F(RingBufferTest, FramesFarFromTheClockAreTooOldForTheSearches) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 256, 10, 5, nullptr), 0);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 5, nullptr), 0);
  std::vector<uint8_t> frame = ringtest::MakeFrame(1, 100);
  // A timestamp 20000 seconds from the SDK's clock, times 1000.
  const uint64_t stale = (static_cast<uint64_t>(uni_get_posix_time()) + 20000) * 1000;
  ASSERT_EQ(orvi_ipc_ring_buffer_append_data_with_timestamp(0, frame.data(), 100, 1, 1, stale), 0);
  // The only video frame is judged too old, so the search finds nothing.
  EXPECT_EQ(orvi_ipc_ring_buffer_find_pre_video_by_frame(0, 0), nullptr);
  EXPECT_TRUE(sdktest::LogHas("Channel:0, The timestamp is too old. Break"));
  EXPECT_TRUE(sdktest::LogHas("cannot find suitable node to backward"));

  ASSERT_EQ(orvi_ipc_ring_buffer_append_data_with_timestamp(9, frame.data(), 100, 3, 1, stale), 0);
  ASSERT_EQ(Append(9, 2, 3, 100), 0);
  // One frame back would be the stale frame 1.
  RingBufferNode* node = orvi_ipc_ring_buffer_find_pre_audio_by_frame(9, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->pts, 2u);  // the head instead
  EXPECT_TRUE(sdktest::LogHas("Channel:9, The timestamp is too old, set to headIndex."));
}

TEST_F(RingBufferTest, AnchoringOnVideoSynchronisesTheAudioChannels) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
  // Two audio frames after each video frame; pts = frame number per channel.
  uint32_t audio = 0;
  for (uint32_t n = 1; n <= 60; ++n) {
    ASSERT_EQ(Append(0, n, n % 25 == 1 ? 1 : 0, 800), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Append(9, ++audio, 3, 320), 0);
  }
  // 20 frames back: the I-frame 26 (global 76); the first audio frame after it is 51.
  ASSERT_EQ(orvi_ipc_ring_buffer_anchor_user(0, 1, 20, 0), 0);
  EXPECT_TRUE(sdktest::LogHas("sync channel[9] to seqno[51]"));
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 1, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 26);
  // Global numbers run across channels: video frame n gets 3n - 2, so frame 26 has 76 and audio
  // 51, the first of its pair, has 77.
  const uint32_t video_global = node->globalSeqNo;
  node = orvi_ipc_ring_buffer_get_audio_frame(9, 1, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 51);
  EXPECT_EQ(node->globalSeqNo, video_global + 1);
  node = orvi_ipc_ring_buffer_get_audio_frame(9, 1, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 52);

  // The pending synchronisation is used once.
  EXPECT_EQ(orvi_ipc_ring_buffer_sync_audio_channel(1), -2);
  EXPECT_TRUE(sdktest::LogHas("user didn't set g_userSyncSeq"));
  // -2 for a channel or user out of range, -1 when the search finds no frame.
  EXPECT_EQ(orvi_ipc_ring_buffer_anchor_user(16, 1, 0, 0), -2);
  EXPECT_EQ(orvi_ipc_ring_buffer_anchor_user(0, 40, 0, 0), -2);
  EXPECT_EQ(orvi_ipc_ring_buffer_anchor_user(0, 1, 91, 0), -1);
  EXPECT_TRUE(sdktest::LogHas("anchor user[1] channel[0] frame fail"));
}

TEST_F(RingBufferTest, AnchoringOnlyOnANewerFrameWaitsForTheNextKeyFrame) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr), 0);
  for (uint32_t n = 1; n <= 30; ++n) ASSERT_EQ(Append(0, n, n % 25 == 1 ? 1 : 0, 500), 0);
  RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(0, 4, 0);  // I-frame 26
  ASSERT_NE(node, nullptr);
  // Reads 27..30, leaving the reader at the head.
  for (int i = 0; i < 4; ++i) ASSERT_NE(orvi_ipc_ring_buffer_get_video_frame(0, 4, 0), nullptr);

  std::atomic<int> result{1};
  // Last argument 1 waits for a newer I-frame instead of a stored one; the second callable sets
  // user 4's stop flag to end that wait.
  test_support::JoiningThread anchor([&] { result = orvi_ipc_ring_buffer_anchor_user(0, 4, 0, 1); },
                                     [] { orvi_ipc_ring_buffer_stop_user_wait(4, 1); });
  ASSERT_TRUE(sdktest::WaitForLog("user 4 get target frame(type 1) in channel 0", 10000));
  // 51 is the first I-frame appended after the call.
  for (uint32_t n = 31; n <= 52; ++n) ASSERT_EQ(Append(0, n, n % 25 == 1 ? 1 : 0, 500), 0);
  anchor.Join();
  EXPECT_EQ(result.load(), 0);
  node = orvi_ipc_ring_buffer_get_video_frame(0, 4, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 51);

  // Anchoring on a node found by a search.
  RingBufferNode* found = orvi_ipc_ring_buffer_find_pre_video_by_frame(0, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(orvi_ipc_ring_buffer_anchor_user_to_node(0, 15, found), 0);
  // A null node is accepted with 0.
  EXPECT_EQ(orvi_ipc_ring_buffer_anchor_user_to_node(0, 15, nullptr), 0);
  node = orvi_ipc_ring_buffer_get_video_frame(0, 15, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CheckFrame(node->data, node->size), 51);
}

TEST_F(RingBufferTest, CleaningTheBufferMakesTheHeadLookUnwritten) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 256, 10, 5, nullptr), 0);
  ASSERT_EQ(Append(0, 1, 1, 100), 0);
  ASSERT_EQ(Append(0, 2, 1, 100), 0);
  // User 5 goes back to fresh and the stored frames are marked unwritten.
  EXPECT_EQ(orvi_ipc_ring_buffer_clean_user_state_and_buffer(0, 5), 0);
  RingBufferNode node;
  ASSERT_EQ(orvi_ipc_ring_buffer_node_info(0, 2, &node), 0);
  // Node 2, written by frame 2, now reads sequence 0 like a node never written.
  EXPECT_EQ(node.seqNo, 0u);
  // With the frames marked unwritten the search has nothing to return.
  EXPECT_EQ(orvi_ipc_ring_buffer_find_pre_video_by_frame(0, 0), nullptr);
  EXPECT_EQ(orvi_ipc_ring_buffer_clean_user_state_and_buffer(1, 5), -1);
  // -1 for a channel not initialised, -2 for a user out of range.
  EXPECT_EQ(orvi_ipc_ring_buffer_clean_user_state_and_buffer(0, 40), -2);
}

}  // namespace
