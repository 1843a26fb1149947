// The playback and download senders against a stand-in session table: the
// checks in their order, replies on channel 0 answering the stored request,
// download pieces of 1250 bytes on channel 3 and the bounded drain wait.
#include "orvi_ipc_sdk/playback/p2p_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One payload handed to the write op, with the channel it went out on; Reply and the download
// checks read these in call order.
struct Written {
  int channel;
  std::vector<uint8_t> bytes;
};

struct Table {
  uint32_t count = 4;
  int in_use = 1;
  int streaming = 1;
  uint32_t bits = PB_BIT_VIDEO | PB_BIT_AUDIO;
  uint32_t queued = 0;
  // Non-zero makes the write op report one byte fewer than it was given.
  int short_write = 0;
  int finished = 0;
  std::vector<Written> writes;
  std::vector<uint64_t> video_stamps;
  std::vector<uint32_t> audio_codecs;
  std::vector<int> seq_steps;
};
// Points at the running fixture's Table from SetUp to TearDown; the ops are captureless lambdas,
// so this global is how they reach it.
Table* table = nullptr;

const PbSessionOps kOps = {
    [] { return table->count; },
    [](int) { return table->in_use; },
    [](int) { return table->streaming; },
    [](int) { return table->bits; },
    [](int) { table->finished++; },
    [](int, const PbVideoFrame*, uint64_t stamp) {
      table->video_stamps.push_back(stamp);
      return 0;
    },
    [](int, uint32_t codec, const uint8_t*, uint32_t, uint64_t) {
      table->audio_codecs.push_back(codec);
      return 0;
    },
    [](int, int channel, const uint8_t* data, uint32_t len) {
      table->writes.push_back({channel, std::vector<uint8_t>(data, data + len)});
      // A short write comes back as len - 1, which the download sender treats as a failure.
      return table->short_write ? static_cast<int>(len) - 1 : static_cast<int>(len);
    },
    [](int, int, uint32_t* bytes) {
      *bytes = table->queued;
      // Reports success with table->queued as the bytes still waiting on the channel.
      return 0;
    },
    [](int) {},
    [](int) {},
    [](uint8_t step) { table->seq_steps.push_back(step); },
};

// Little-endian read; p[3] is widened first because p[3] << 24 on a promoted int overflows for
// values of 128 and up.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The request stored by mark and download_begin; every reply must echo its first 8 bytes.
const uint8_t kRequest[PB_CMD_HEADER_LEN] = {0x78, 0x56, 0x34, 0x12, 9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 0, 0, 0, 0, 0};

class P2pPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears SDK state left by an earlier case, such as set ops, marked sessions and started
    // downloads.
    orvi_ipc_playback_reset_for_test();
    table = &local;
  }
  void TearDown() override {
    orvi_ipc_playback_reset_for_test();
    // Cleared after the reset so no later case reaches a Table that no longer exists.
    table = nullptr;
  }
  // Words of the reply payload, checking its header against the request.
  std::vector<uint32_t> Reply(const Written& w, uint16_t op) {
    // Replies go out on channel 0; the header carries the request's first 8 bytes, 1 at offset 8,
    // 5 at 12, the op at 14 and the payload length at 16.
    EXPECT_EQ(0, w.channel);
    EXPECT_EQ(0, memcmp(w.bytes.data(), kRequest, 8));
    EXPECT_EQ(1u, U32(w.bytes.data() + 8));
    EXPECT_EQ(5, w.bytes[12]);
    EXPECT_EQ(op, w.bytes[14] | w.bytes[15] << 8);
    EXPECT_EQ(w.bytes.size() - PB_CMD_HEADER_LEN, U32(w.bytes.data() + 16));
    std::vector<uint32_t> words;
    // Only whole 4-byte words are collected; a trailing partial word is dropped.
    for (size_t i = PB_CMD_HEADER_LEN; i + 4 <= w.bytes.size(); i += 4) words.push_back(U32(w.bytes.data() + i));
    return words;
  }
  Table local;
};

TEST_F(P2pPlayback, FrameChecksInTheirOrder) {
  uint8_t data[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  PbVideoFrame video{2, 1, data, sizeof(data), 0, 1234};
  EXPECT_EQ(-1, orvi_ipc_playback_send_video_frame(0, &video));  // not initialised
  orvi_ipc_playback_set_session_ops(&kOps);
  // Index 4 equals count, so valid indices are 0..3; the range check runs before the in-use check.
  EXPECT_EQ(-2, orvi_ipc_playback_send_video_frame(4, &video));  // above the table
  EXPECT_EQ(-2, orvi_ipc_playback_send_video_frame(-1, &video));
  local.in_use = 0;
  EXPECT_EQ(-1, orvi_ipc_playback_send_video_frame(1, &video));
  local.in_use = 1;
  // The frame pointer is checked only after the session is found in use.
  EXPECT_EQ(-2, orvi_ipc_playback_send_video_frame(1, nullptr));
  local.bits = PB_BIT_AUDIO;  // connected, not playing video
  // -6 and no call to the video op: the playback bits are checked last.
  EXPECT_EQ(-6, orvi_ipc_playback_send_video_frame(1, &video));
  EXPECT_TRUE(local.video_stamps.empty());
  local.bits = PB_BIT_VIDEO;
  EXPECT_EQ(0, orvi_ipc_playback_send_video_frame(1, &video));
  ASSERT_EQ(1u, local.video_stamps.size());
  EXPECT_EQ(1234000u, local.video_stamps[0]);  // 0 means pts x 1000

  PbAudioFrame audio{101, 8000, 16, 0, data, sizeof(data), 5, 0};
  EXPECT_EQ(0, orvi_ipc_playback_send_audio_frame(1, &audio));  // no bit 3: nothing sent
  EXPECT_TRUE(local.audio_codecs.empty());
  local.bits = PB_BIT_VIDEO | PB_BIT_AUDIO;
  EXPECT_EQ(0, orvi_ipc_playback_send_audio_frame(1, &audio));
  // Each codec to its packer: 16-bit PCM, AAC and the two G.711 laws go
  // out; 8-bit PCM (100) and the rest of the table have no packer.
  struct Case {
    uint32_t codec;
    int result;
  } cases[] = {{103, 0}, {105, 0}, {106, 0}, {100, -1}, {104, -1}, {2, -1}, {110, -1}};
  for (const Case& c : cases) {
    audio.codec = c.codec;
    EXPECT_EQ(c.result, orvi_ipc_playback_send_audio_frame(1, &audio)) << c.codec;
  }
  // The audio op gets the codec after translation: the first entry comes from the call with 101,
  // the others from 103, 105 and 106 in order.
  EXPECT_EQ((std::vector<uint32_t>{129, 131, 133, 134}), local.audio_codecs);
}

TEST_F(P2pPlayback, FragmentEndAndFinishAnswerTheStoredRequest) {
  orvi_ipc_playback_set_session_ops(&kOps);
  // Stores the request and the value 7 for session 2; 7 opens the payload of both replies below.
  ASSERT_EQ(0, orvi_ipc_playback_mark(2, kRequest, 7));
  PbFragment fragment{1000, 1100};
  EXPECT_EQ(-2, orvi_ipc_playback_send_fragment_end(2, nullptr));
  EXPECT_EQ(0, orvi_ipc_playback_send_fragment_end(2, &fragment));
  EXPECT_EQ(0, orvi_ipc_playback_send_finish(2));
  // send_finish also calls the session's finish op once.
  EXPECT_EQ(1, local.finished);
  ASSERT_EQ(2u, local.writes.size());
  EXPECT_EQ((std::vector<uint32_t>{7, 6, 1000, 1100, 0}), Reply(local.writes[0], PB_OP_FRAGMENT_END));
  EXPECT_EQ((std::vector<uint32_t>{7, 3}), Reply(local.writes[1], PB_OP_FINISHED));
  local.bits = 0;
  EXPECT_EQ(-2, orvi_ipc_playback_send_fragment_end(2, &fragment));
  // Index 4 is past the table of 4 sessions.
  EXPECT_EQ(-2, orvi_ipc_playback_send_finish(4));
}

TEST_F(P2pPlayback, DownloadPiecesOf1250BytesWithTheirHeader) {
  orvi_ipc_playback_set_session_ops(&kOps);
  std::vector<uint8_t> data(1219, 0xab);
  uint32_t desc[6] = {1, 1218, 0x11, 0x22, 0x33, 0x44};
  // -1 until download_begin has run for the session.
  EXPECT_EQ(-1, orvi_ipc_4_app_download_data(1, desc, data.data()));  // not started
  ASSERT_EQ(0, orvi_ipc_download_begin(1, kRequest, 77));
  EXPECT_EQ(-2, orvi_ipc_4_app_download_data(1, nullptr, data.data()));
  const struct {
    uint32_t size;
    std::vector<size_t> pieces;
  } cases[] = {{1218, {1250}}, {1219, {1250, 1}}, {0, {32}}, {2500, {1250, 1250, 32}}};
  for (const auto& c : cases) {
    local.writes.clear();
    desc[1] = c.size;
    // desc[1] and the buffer are resized together so the descriptor's size is the buffer's length.
    data.assign(c.size, 0xab);
    ASSERT_EQ(0, orvi_ipc_4_app_download_data(1, desc, data.data())) << c.size;
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const Written& w : local.writes) {
      EXPECT_EQ(3, w.channel);
      sizes.push_back(w.bytes.size());
      joined.insert(joined.end(), w.bytes.begin(), w.bytes.end());
    }
    EXPECT_EQ(c.pieces, sizes) << c.size;
    ASSERT_EQ(32u + c.size, joined.size());
    // The header is the six descriptor words, then 77 from download_begin and a zero word.
    const uint32_t words[8] = {1, c.size, 0x11, 0x22, 0x33, 0x44, 77, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], U32(joined.data() + 4 * i)) << i;
  }
}

TEST_F(P2pPlayback, AStalledOrShortChannelFailsTheDownloadWithItsReply) {
  orvi_ipc_playback_set_session_ops(&kOps);
  // Bounds the wait for the queue to drain to two steps.
  orvi_ipc_playback_set_drain_steps(2);
  ASSERT_EQ(0, orvi_ipc_download_begin(1, kRequest, 77));
  uint8_t data[10] = {};
  uint32_t desc[6] = {1, 10, 0, 0, 0, 0};
  local.queued = PB_DOWNLOAD_QUEUE_MAX + 1;  // the app stopped reading
  // The queue stays above PB_DOWNLOAD_QUEUE_MAX through both steps, so no piece goes out, only the
  // failure reply on channel 0.
  EXPECT_EQ(-1, orvi_ipc_4_app_download_data(1, desc, data));
  ASSERT_EQ(1u, local.writes.size());
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 2}), Reply(local.writes[0], PB_OP_DOWNLOAD_FAILED));

  local.writes.clear();
  // PB_DOWNLOAD_QUEUE_MAX itself is not too full: the piece goes out, comes back one byte short,
  // and the failure reply follows it.
  local.queued = PB_DOWNLOAD_QUEUE_MAX;
  local.short_write = 1;
  EXPECT_EQ(-1, orvi_ipc_4_app_download_data(1, desc, data));
  ASSERT_EQ(2u, local.writes.size());
  EXPECT_EQ(3, local.writes[0].channel);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 2}), Reply(local.writes[1], PB_OP_DOWNLOAD_FAILED));
}

TEST_F(P2pPlayback, DownloadStatusOnlyAt100) {
  orvi_ipc_playback_set_session_ops(&kOps);
  EXPECT_EQ(-1, orvi_ipc_4_app_download_status(1, 100));  // not started
  ASSERT_EQ(0, orvi_ipc_download_begin(1, kRequest, 77));
  // Progress below 100 returns 0 and sends nothing.
  EXPECT_EQ(0, orvi_ipc_4_app_download_status(1, 99));
  EXPECT_TRUE(local.writes.empty());
  EXPECT_TRUE(local.seq_steps.empty());
  EXPECT_EQ(0, orvi_ipc_4_app_download_status(1, 100));
  ASSERT_EQ(1u, local.writes.size());
  // The finished download is a step of the session manager's trace.
  EXPECT_EQ(std::vector<int>{40}, local.seq_steps);
  // The done payload is 0, 1, 3, against 0, 0, 2 for a failure.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 3}), Reply(local.writes[0], PB_OP_DOWNLOAD_DONE));
  orvi_ipc_download_end(1);
  // After download_end the session counts as not started again.
  EXPECT_EQ(-1, orvi_ipc_4_app_download_status(1, 100));
}

}  // namespace
