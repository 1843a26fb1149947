// Video messages from a ring buffer fed with numbered frames: the header, the
// records, key frames and audio decrypted (OpenSSL EVP) with the message's
// key and the header's vector back to the frames, the frame count, the
// audio-only form, a second message that starts past the first, and the
// doorbell answer reaching the door station's callback.
#include "orvi_ipc_sdk/video_msg/video_msg.h"

#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../ipc/ring_buffer_fixture.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "WaitUntil.h"

namespace {

struct Captured {
  std::mutex lock;
  std::condition_variable done;
  std::vector<VideoMsgUpload> ups;
  std::vector<std::vector<uint8_t>> media;
  std::vector<std::string> keys;
  std::vector<bool> had_snapshot;
};
Captured* s_captured = nullptr;

int Capture(const VideoMsgUpload* up) {
  std::lock_guard<std::mutex> guard(s_captured->lock);
  s_captured->ups.push_back(*up);
  s_captured->media.emplace_back(up->media, up->media + up->media_len);
  s_captured->keys.emplace_back(up->key);
  s_captured->had_snapshot.push_back(up->snapshot != nullptr && up->snapshot_len > 0);
  s_captured->done.notify_all();
  return 0;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

std::vector<uint8_t> Decrypt(const uint8_t* data, uint32_t len, const std::string& key, const uint8_t* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(len + 16);
  int n = 0;
  int tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv);
  bool ok = EVP_DecryptUpdate(ctx, out.data(), &n, data, static_cast<int>(len)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

struct Record {
  uint32_t type;
  uint64_t pts;
  int64_t frame;   // the frame number the (decrypted) bytes carry, -1 torn
};

// Walks the records after the header; every one must decode.
std::vector<Record> Records(const std::vector<uint8_t>& media, const std::string& key) {
  std::vector<Record> out;
  const uint8_t* iv = media.data() + 40;
  size_t pos = VIDEO_MSG_HEAD_LEN;
  while (pos + VIDEO_MSG_RECORD_HEAD_LEN <= media.size()) {
    const uint8_t* rec = media.data() + pos;
    uint32_t type = Le32(rec);
    uint32_t len = Le32(rec + 4);
    EXPECT_LE(pos + VIDEO_MSG_RECORD_HEAD_LEN + len, media.size());
    if (pos + VIDEO_MSG_RECORD_HEAD_LEN + len > media.size()) break;
    const uint8_t* data = rec + VIDEO_MSG_RECORD_HEAD_LEN;
    int64_t frame;
    if (type == ORVI_IPC_FRAME_P) {
      frame = ringtest::CheckFrame(data, len);
    } else {
      EXPECT_EQ(0u, len % 16);
      std::vector<uint8_t> plain = Decrypt(data, len, key, iv);
      frame = ringtest::CheckFrame(plain.data(), static_cast<uint32_t>(plain.size()));
    }
    out.push_back({type, Le64(rec + 16), frame});
    pos += VIDEO_MSG_RECORD_HEAD_LEN + len;
  }
  EXPECT_EQ(pos, media.size());
  return out;
}

class VideoMsgTest : public ringtest::RingBufferTest {
 protected:
  void SetUp() override {
    RingBufferTest::SetUp();
    s_captured = new Captured;
    orvi_ipc_video_msg_set_upload_fn(Capture);
    memset(&media_, 0, sizeof(media_));
    media_.channel_enable[0] = 1;
    media_.video_fps[0] = 25;
    media_.video_gop[0] = 25;
    media_.video_bitrate[0] = 512;
    media_.video_width[0] = 1280;
    media_.video_height[0] = 720;
    media_.video_codec[0] = 2;
    media_.channel_enable[9] = 1;
    media_.audio_codec[9] = 101;
    media_.audio_sample[9] = 8000;
    media_.audio_databits[9] = 16;
    media_.audio_fps[9] = 25;
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(0, 512, 25, 10, nullptr));
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(9, 125, 25, 10, nullptr));
    // Frame times start at the SDK clock (searches skip frames older than the
    // buffer) and then run on 40 ms a frame, faster than real time.
    time_ms_ = uni_get_posix_time_ms();
  }
  void TearDown() override {
    orvi_ipc_video_msg_uninit();
    orvi_ipc_video_msg_set_upload_fn(nullptr);
    orvi_ipc_video_msg_set_doorbell_cb(nullptr);
    RingBufferTest::TearDown();
    delete s_captured;
    s_captured = nullptr;
  }

  // 40 ms of media: a video frame (an I-frame every 25th) and an audio frame.
  void Feed(int count) {
    for (int i = 0; i < count; ++i, ++n_) {
      std::vector<uint8_t> video = ringtest::MakeFrame(n_, n_ % 25 == 0 ? 3000 : 700 + n_ % 16);
      ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data_with_timestamp(0, video.data(), static_cast<uint32_t>(video.size()),
                                                                   n_ % 25 == 0 ? 1 : 0, n_, time_ms_));
      std::vector<uint8_t> audio = ringtest::MakeFrame(100000 + n_, 320);
      ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data_with_timestamp(9, audio.data(), 320, 3, 100000 + n_, time_ms_));
      time_ms_ += 40;
    }
  }

  bool WaitUploads(size_t count) {
    std::unique_lock<std::mutex> guard(s_captured->lock);
    return s_captured->done.wait_for(guard, std::chrono::seconds(30),
                                     [&] { return s_captured->ups.size() >= count; });
  }

  // Starts a message and feeds frames until it is handed over.
  void RecordOne(size_t index) {
    const uint8_t snapshot[] = {0xff, 0xd8, 0xff, 0xd9};
    sdktest::ClearLog();
    // The thread goes back to idle just after it hands the last message
    // over: until then a new one is refused.
    ASSERT_TRUE(WaitUntil([&] { return orvi_ipc_leave_video_msg(snapshot, sizeof(snapshot)) == 0; }, 10000));
    EXPECT_EQ(-1, orvi_ipc_leave_video_msg(snapshot, sizeof(snapshot)));   // one at a time
    ASSERT_TRUE(sdktest::WaitForLog("get pre record av needed", 30000));
    // Frames in steps the reader keeps up with, until the message is handed over.
    for (int round = 0; round < 400; ++round) {
      Feed(5);
      {
        std::unique_lock<std::mutex> guard(s_captured->lock);
        if (s_captured->done.wait_for(guard, std::chrono::milliseconds(20),
                                      [&] { return s_captured->ups.size() > index; })) {
          return;
        }
      }
    }
    ASSERT_TRUE(WaitUploads(index + 1));
  }

  MediaInfo media_;
  uint64_t time_ms_ = 0;
  uint32_t n_ = 1;
};

TEST_F(VideoMsgTest, MessageHoldsEncryptedKeyFramesAndItsFrameCount) {
  ASSERT_EQ(0, orvi_ipc_video_msg_init(&media_, VIDEO_MSG_AV, 2));
  EXPECT_EQ(-1, orvi_ipc_video_msg_init(&media_, VIDEO_MSG_AV, 2));
  Feed(30);   // an I-frame (25) and P-frames before the message
  ASSERT_NO_FATAL_FAILURE(RecordOne(0));
  const std::vector<uint8_t>& media = s_captured->media[0];
  const std::string key = s_captured->keys[0];
  ASSERT_GE(media.size(), static_cast<size_t>(VIDEO_MSG_HEAD_LEN));
  EXPECT_EQ(16u, key.size());
  EXPECT_TRUE(s_captured->had_snapshot[0]);
  EXPECT_EQ(5, s_captured->ups[0].notify_type);
  const uint32_t kHeader[] = {1, 2, 25, 1280, 720};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kHeader[i], Le32(media.data() + 4 * i)) << i;
  EXPECT_EQ(101u, Le32(media.data() + 24));
  EXPECT_EQ(16u, Le32(media.data() + 28));
  EXPECT_EQ(8000u, Le32(media.data() + 36));

  std::vector<Record> records = Records(media, key);
  uint32_t video = 0;
  uint32_t audio = 0;
  for (const Record& r : records) {
    EXPECT_GE(r.frame, 0) << "record type " << r.type << " pts " << r.pts;
    if (r.type == ORVI_IPC_FRAME_AUDIO) {
      EXPECT_EQ(r.pts, static_cast<uint64_t>(r.frame));
      ++audio;
    } else {
      EXPECT_EQ(r.pts, static_cast<uint64_t>(r.frame));
      ++video;
    }
  }
  ASSERT_FALSE(records.empty());
  // It starts on the newest I-frame when the message began (frame 25) and
  // holds the 2 s it lasts.
  EXPECT_EQ(ORVI_IPC_FRAME_I, records[0].type);
  EXPECT_EQ(25u, records[0].pts);
  EXPECT_EQ(video, Le32(media.data() + 20));
  EXPECT_EQ(50u, video);
  EXPECT_GE(audio, 45u);

  // The next message starts past the last frame of this one.
  uint64_t last_pts = 0;
  for (const Record& r : records) {
    if (r.type != ORVI_IPC_FRAME_AUDIO) last_pts = r.pts;
  }
  ASSERT_NO_FATAL_FAILURE(RecordOne(1));
  std::vector<Record> second = Records(s_captured->media[1], s_captured->keys[1]);
  const Record* first_video = nullptr;
  for (const Record& r : second) {
    if (r.type != ORVI_IPC_FRAME_AUDIO && first_video == nullptr) first_video = &r;
  }
  ASSERT_NE(nullptr, first_video);
  EXPECT_EQ(ORVI_IPC_FRAME_I, first_video->type);
  EXPECT_GT(first_video->pts, last_pts);
  EXPECT_NE(s_captured->keys[0], s_captured->keys[1]);
  EXPECT_NE(0, memcmp(s_captured->media[0].data() + 40, s_captured->media[1].data() + 40, 16));
}

TEST_F(VideoMsgTest, AudioOnlyMessageHasNoVideoFieldsAndNoSnapshot) {
  ASSERT_EQ(0, orvi_ipc_video_msg_init(&media_, VIDEO_MSG_AUDIO, 16));   // becomes 15
  EXPECT_TRUE(sdktest::LogHas("invalid msg_duration ,set to 15 seconds"));
  orvi_ipc_video_msg_uninit();
  ASSERT_EQ(0, orvi_ipc_video_msg_init(&media_, VIDEO_MSG_AUDIO, 1));
  Feed(10);
  ASSERT_NO_FATAL_FAILURE(RecordOne(0));
  const std::vector<uint8_t>& media = s_captured->media[0];
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(0u, Le32(media.data() + 4 * i)) << i;
  EXPECT_FALSE(s_captured->had_snapshot[0]);
  std::vector<Record> records = Records(media, s_captured->keys[0]);
  ASSERT_GE(records.size(), 20u);
  for (const Record& r : records) {
    EXPECT_EQ(static_cast<uint32_t>(ORVI_IPC_FRAME_AUDIO), r.type);
    EXPECT_GE(r.frame, 100000);
  }
}

TEST_F(VideoMsgTest, RefusalsAndTheDoorbellAnswer) {
  const uint8_t snapshot[4] = {1, 2, 3, 4};
  EXPECT_EQ(-1, orvi_ipc_leave_video_msg(snapshot, 4));   // not initialised
  EXPECT_EQ(-2, orvi_ipc_video_msg_init(nullptr, 0, 10));
  EXPECT_EQ(-2, orvi_ipc_video_msg_init(&media_, 3, 10));
  media_.video_bitrate[0] = 4096;
  EXPECT_EQ(-2, orvi_ipc_video_msg_init(&media_, 0, 10));
  media_.video_bitrate[0] = 512;
  orvi_ipc_skill_reset();
  ASSERT_EQ(0, orvi_ipc_video_msg_init(&media_, VIDEO_MSG_AV, 0));
  EXPECT_TRUE(sdktest::LogHas("invalid msg_duration ,set to 10 seconds"));
  // The app learns that this device leaves messages.
  char* skills = orvi_ipc_skill_text();
  ASSERT_NE(skills, nullptr);
  EXPECT_NE(std::string(skills).find("\"doorbellStorage\":1"), std::string::npos) << skills;
  cJSON_free(skills);
  orvi_ipc_skill_reset();
  EXPECT_EQ(-1, orvi_ipc_leave_video_msg(nullptr, 0));
  std::vector<uint8_t> big(VIDEO_MSG_SNAPSHOT_MAX, 1);
  EXPECT_EQ(-1, orvi_ipc_leave_video_msg(big.data(), VIDEO_MSG_SNAPSHOT_MAX));
  EXPECT_EQ(-2, __leave_video_msg(snapshot, 4, 23));

  static std::vector<std::string> actions;
  actions.clear();
  orvi_ipc_video_msg_set_doorbell_cb([](const char* action) {
    actions.emplace_back(action);
    return 0;
  });
  EXPECT_EQ(0, __doorbell_status_change_callback("accept", "{\"event\":\"accept\"}"));
  EXPECT_EQ(0, __doorbell_status_change_callback("stop", "{}"));
  EXPECT_EQ((std::vector<std::string>{"accept", "stop"}), actions);
  EXPECT_EQ(-2, __doorbell_status_change_callback(nullptr, "{}"));
}

}  // namespace
