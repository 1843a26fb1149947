// Ring buffer under load: one writer per channel far faster than a camera,
// eleven readers (six P2P clients, four WebRTC slots, the streamer) on video
// and audio at once, stalling at random while they hold a frame. Every frame
// carries its own check value: no reader may ever see a torn frame, not even
// after a stall (the frame a read returned stays intact until the reader's
// next read), and a video reader that lost frames resumes on an I-frame.
// Also built with ThreadSanitizer (ring_buffer_tsan_tests).
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "JoiningThread.h"
#include "WaitUntil.h"
#include "ring_buffer_fixture.h"

namespace {

using ringtest::CheckFrame;
using ringtest::MakeFrame;
using ringtest::RingBufferTest;

struct ReaderResult {
  int frames = 0;
  int skips = 0;
  int torn = 0;
  int disorder = 0;
};

void ReadUntil(int user, int channel, bool video, std::atomic<bool>& stop, ReaderResult* result, unsigned seed) {
  std::mt19937 random(seed);
  int64_t last = -1;
  while (!stop.load()) {
    RingBufferNode* node = video ? orvi_ipc_ring_buffer_get_video_frame(channel, user, 0)
                                 : orvi_ipc_ring_buffer_get_audio_frame(channel, user, 0);
    if (node == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int64_t n = CheckFrame(node->data, node->size);
    if (n < 0 || static_cast<uint64_t>(n) != node->pts) {
      ++result->torn;
      continue;
    }
    ++result->frames;
    if (last >= 0 && n != last + 1) {
      ++result->skips;
      if (n <= last) ++result->disorder;
      if (video && node->type != 1) ++result->disorder;  // resumes only on a key frame
    }
    last = n;
    // Stall now and then while holding the frame, long enough for the writer
    // to lap the pool several times; the frame must still be whole after it.
    if (random() % 50 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
      if (CheckFrame(node->data, node->size) != n) ++result->torn;
    }
  }
}

TEST_F(RingBufferTest, ReadersStallingAtRandomNeverSeeATornFrame) {
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 256, 25, 2, nullptr), 0);  // pool 64 KiB, frames up to 48 KiB
  ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 2, nullptr), 0);
  orvi_ipc_ring_buffer_set_wait_limit_ms(2000);

  std::vector<int> users;
  for (int client = 0; client < 6; ++client) users.push_back(orvi_ipc_ring_buffer_p2p_user(client));
  for (int slot = 0; slot < 4; ++slot) users.push_back(orvi_ipc_ring_buffer_webrtc_user(slot));
  users.push_back(RING_BUFFER_USER_STREAMER);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> written{0};
  // The writer: a frame every 200 us (200 times a camera's rate), the pool
  // lapped every few dozen frames; an I-frame every 10, audio after each.
  // It ends by itself, also when the case ends early (joined then).
  test_support::JoiningThread writer([&] {
    std::mt19937 random(7);
    std::vector<uint8_t> audio_frame;
    for (uint32_t n = 1; n <= 6000; ++n) {
      uint32_t size = 64 + random() % (n % 10 == 1 ? 24000 : 3000);
      std::vector<uint8_t> frame = MakeFrame(n, size);
      ASSERT_EQ(orvi_ipc_ring_buffer_append_data(0, frame.data(), size, n % 10 == 1 ? 1 : 0, n), 0);
      audio_frame = MakeFrame(n, 320);
      ASSERT_EQ(orvi_ipc_ring_buffer_append_data(9, audio_frame.data(), 320, 3, n), 0);
      written = n;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return written.load() > 0; }));

  std::vector<ReaderResult> video_results(users.size());
  std::vector<ReaderResult> audio_results(users.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < users.size(); ++i) {
    readers.emplace_back(ReadUntil, users[i], 0, true, std::ref(stop), &video_results[i], 100 + i);
    readers.emplace_back(ReadUntil, users[i], 9, false, std::ref(stop), &audio_results[i], 200 + i);
  }
  writer.Join();
  stop = true;
  for (std::thread& reader : readers) reader.join();

  int skips = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    for (const ReaderResult* r : {&video_results[i], &audio_results[i]}) {
      EXPECT_EQ(r->torn, 0) << "user " << users[i];
      EXPECT_EQ(r->disorder, 0) << "user " << users[i];
      EXPECT_GT(r->frames, 0) << "user " << users[i];
      skips += r->skips;
    }
  }
  // The stalls did put readers behind the writer: the skip paths ran.
  EXPECT_GT(skips, 0);
}

}  // namespace
