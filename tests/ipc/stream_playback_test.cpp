// Playback and download of SD event recordings: month and day queries, the
// seek table, pause and resume at the same byte, continuation into the event
// that starts where one ends, pacing under the 80 ms cap, and downloads that
// hand over exactly the slice bytes through the P2P download sender.
#include "orvi_ipc_sdk/stream_storage/stream_playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "stream_storage_env.h"

namespace sstest {
namespace {

using Clock = std::chrono::steady_clock;

struct Delivered {
  uint32_t type;
  uint64_t pts;
  uint64_t stamp;
  Clock::time_point at;
};
std::mutex g_mutex;
std::vector<Delivered> g_frames;
int g_finished = 0;

void OnFinish(int, int, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_finished;
}
void OnVideo(int, const SsPbFrame* f, uint64_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frames.push_back({f->type, f->pts, f->timestamp, Clock::now()});
}
void OnAudio(int, const SsPbFrame* f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frames.push_back({f->type, f->pts, f->timestamp, Clock::now()});
}
std::vector<Delivered> Frames() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_frames;
}

// What the download sender writes, through a stand-in session table.
std::mutex g_wire_mutex;
std::string g_channel3;
std::vector<std::string> g_channel0;
const PbSessionOps kOps = {
    [] { return 10u; },
    [](int) { return 1; },
    [](int) { return 1; },
    [](int) { return PB_BIT_VIDEO | PB_BIT_AUDIO; },
    [](int) {},
    [](int, const PbVideoFrame*, uint64_t) { return 0; },
    [](int, uint32_t, const uint8_t*, uint32_t, uint64_t) { return 0; },
    [](int, int channel, const uint8_t* data, uint32_t len) {
      std::lock_guard<std::mutex> lock(g_wire_mutex);
      if (channel == 3) g_channel3.append(reinterpret_cast<const char*>(data), len);
      if (channel == 0) g_channel0.emplace_back(reinterpret_cast<const char*>(data), len);
      return static_cast<int>(len);
    },
    [](int, int, uint32_t* bytes) {
      *bytes = 0;
      return 0;
    },
    [](int) {},
    [](int) {},
    nullptr,
};

class PlaybackTest : public StreamStorageTest {
 protected:
  static constexpr uint32_t kStart = static_cast<uint32_t>(kBaseMs / 1000);

  void SetUp() override {
    StreamStorageTest::SetUp();
    g_frames.clear();
    g_finished = 0;
    g_channel3.clear();
    g_channel0.clear();
    Start(25, SS_WRITE_NONE);
  }
  void TearDown() override {
    orvi_ipc_ss_pb_stop_all();
    orvi_ipc_ss_pb_accelerate_send_frame(0);
    orvi_ipc_playback_reset_for_test();
    StreamStorageTest::TearDown();
  }
  // An event of seconds s (25 video and 25 audio frames each, frame n at
  // start + n x 40 ms, pts n) in slices of slice_len seconds; name_duration
  // -1 names it by its length.
  std::string WriteEvent(uint32_t start, int seconds, int slice_len, int name_duration = -1) {
    const std::vector<Frame>& clip = Clip(25);
    char name[32];
    snprintf(name, sizeof(name), "%010u_%04d", start, name_duration < 0 ? seconds : name_duration);
    std::string dir = Dcim() + "/2026/03/14/" + name;
    Shell("mkdir -p " + dir);
    Shell("printf '{\"version\":1,\"eventType\":5,\"codec\":2}' > " + dir + "/.info");
    for (int n = 0; n < seconds * 25; ++n) {
      int second = n / 25;
      char slice[32];
      snprintf(slice, sizeof(slice), "/%04d.media", second / slice_len * slice_len);
      FILE* f = fopen((dir + slice).c_str(), "ab");
      uint64_t stamp = uint64_t(start) * 1000 + uint64_t(n) * 40;
      const Frame& v = clip[n % clip.size()];
      std::vector<uint8_t> a = AudioFrame(n);
      for (int k = 0; k < 2; ++k) {
        uint32_t type = k == 0 ? v.type : 3;
        uint32_t len = k == 0 ? v.bytes.size() : a.size();
        uint64_t pts = n;
        fwrite(&type, 4, 1, f);
        fwrite(&len, 4, 1, f);
        fwrite(&stamp, 8, 1, f);
        fwrite(&pts, 8, 1, f);
        fwrite(k == 0 ? v.bytes.data() : a.data(), 1, len, f);
      }
      fclose(f);
    }
    return dir;
  }
};

TEST_F(PlaybackTest, MonthAndDayQueries) {
  WriteEvent(kStart, 2, 10);
  WriteEvent(kStart + 100, 3, 10, 0);  // still "_0000": its largest slice is 0
  WriteEvent(kStart + 200, 12, 10, 0);  // "_0000" with slices 0 and 10
  Shell("mkdir -p " + Dcim() + "/2026/03/07 " + Dcim() + "/2026/03/7 " + Dcim() + "/2026/03/123 " + Dcim() +
        "/2026/03/32");
  uint32_t mask = 0;
  ASSERT_EQ(0, orvi_ipc_pb_query_by_month(2026, 3, &mask));
  EXPECT_EQ((1u << 7) | (1u << 14), mask);
  ASSERT_EQ(0, orvi_ipc_pb_query_by_month(2026, 4, &mask));
  EXPECT_EQ(0u, mask);
  EXPECT_EQ(-2, orvi_ipc_pb_query_by_month(2026, 13, &mask));
  EXPECT_EQ(-2, orvi_ipc_pb_query_by_month(2026, 0, &mask));

  SsPbDayResult* day = nullptr;
  ASSERT_EQ(0, orvi_ipc_pb_query_by_day(0, 2026, 3, 14, &day));
  ASSERT_NE(nullptr, day);
  std::vector<std::vector<uint32_t>> got;
  for (uint32_t i = 0; i < day->count; ++i)
    got.push_back({day->events[i].type, day->events[i].start, day->events[i].end});
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{5, kStart, kStart + 2}, {5, kStart + 200, kStart + 210}}), got);
  EXPECT_EQ(0, orvi_ipc_pb_query_free_ts_arr(day));
  EXPECT_EQ(-2, orvi_ipc_pb_query_free_ts_arr(nullptr));
  // Out of range, and a day that cannot be opened: empty, and left in place.
  struct Bad {
    int session;
    uint32_t y, m, d;
  };
  for (const Bad& b : {Bad{10, 2026, 3, 14}, Bad{-1, 2026, 3, 14}, Bad{0, 2026, 3, 0}, Bad{0, 2026, 3, 32},
                       Bad{0, 1969, 3, 1}, Bad{0, 2026, 13, 1}})
    EXPECT_EQ(-2, orvi_ipc_pb_query_by_day(b.session, b.y, b.m, b.d, &day)) << b.session << " " << b.m << " " << b.d;
  Shell("ln -s /tmp " + Dcim() + "/2026/03/20");
  ASSERT_EQ(0, orvi_ipc_pb_query_by_day(0, 2026, 3, 20, &day));
  EXPECT_EQ(0u, day->count);
  orvi_ipc_pb_query_free_ts_arr(day);
  EXPECT_EQ("/tmp", Shell("readlink " + Dcim() + "/2026/03/20").substr(0, 4));
  // More events than a day may hold (50) is refused as a whole.
  for (int i = 0; i < 51; ++i) Shell("mkdir -p " + Dcim() + "/2026/03/21/" + std::to_string(kStart + i) + "_0010");
  EXPECT_EQ(-1, orvi_ipc_pb_query_by_day(0, 2026, 3, 21, &day));
}

TEST_F(PlaybackTest, SeekOpensTheSliceOfTheTable) {
  // A 120-s event in slices of 12 s: 0, 12, ..., 96, 108.
  WriteEvent(kStart, 120, 12);
  struct Case {
    uint32_t offset;
    uint64_t first_pts;  // the I-frame the playback begins with
  };
  // 96 s: slice 96 has no I-frame before it, so its first one.
  const Case cases[] = {{5, 4 * 25}, {100, 99 * 25}, {96, 96 * 25}};
  SsPbEvent event{0, kStart, kStart + 120};
  ASSERT_EQ(-2, orvi_ipc_ss_pb_seek(0, &event, kStart));  // not started
  ASSERT_EQ(0, orvi_ipc_ss_pb_start(0, OnFinish, OnVideo, OnAudio));
  EXPECT_EQ(-1, orvi_ipc_ss_pb_seek(0, &event, kStart + 121));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(0, orvi_ipc_ss_pb_set_status(0, 2));
    ASSERT_EQ(0, orvi_ipc_ss_pb_seek(0, &event, kStart + c.offset));
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_frames.clear();
    }
    ASSERT_EQ(0, orvi_ipc_ss_pb_set_status(0, 3));
    // A frame taken before the pause may still come; the new position
    // begins with its I-frame.
    auto first_i = [] {
      for (const auto& f : Frames())
        if (f.type == 1) return f.pts;
      return uint64_t(~0ull);
    };
    ASSERT_TRUE(WaitUntil([&] { return first_i() != ~0ull; }));
    EXPECT_EQ(c.first_pts, first_i());
  }
}

TEST_F(PlaybackTest, PauseResumeContinuationAndPacing) {
  WriteEvent(kStart, 2, 10);
  WriteEvent(kStart + 2, 2, 10);
  SsPbDayResult* day = nullptr;
  ASSERT_EQ(0, orvi_ipc_pb_query_by_day(0, 2026, 3, 14, &day));
  orvi_ipc_pb_query_free_ts_arr(day);
  ASSERT_EQ(0, orvi_ipc_ss_pb_start(0, OnFinish, OnVideo, OnAudio));
  SsPbEvent event{5, kStart, kStart + 2};
  ASSERT_EQ(0, orvi_ipc_ss_pb_seek(0, &event, kStart));
  ASSERT_TRUE(WaitUntil([] { return Frames().size() >= 30; }));
  ASSERT_EQ(0, orvi_ipc_ss_pb_set_status(0, 2));
  uint32_t saved = orvi_ipc_ss_pb_saved_offset(0);
  EXPECT_GT(saved, 0u);
  Clock::time_point paused_at = Clock::now();
  size_t before = Frames().size();
  ASSERT_EQ(0, orvi_ipc_ss_pb_set_status(0, 3));
  Clock::time_point resumed_at = Clock::now();
  // Everything to the end of the second event, then the finish notice.
  ASSERT_TRUE(WaitUntil([] { return Frames().size() >= 200; }, 20000));
  std::vector<Delivered> frames = Frames();
  // The saved offset is a record boundary of the first slice.
  std::vector<Record> records = ReadSlice(Dcim() + "/2026/03/14/" + std::to_string(kStart) + "_0002/0000.media");
  std::vector<uint32_t> ends;
  uint32_t at = 0;
  for (const auto& r : records) ends.push_back(at += 24 + r.bytes.size());
  EXPECT_NE(ends.end(), std::find(ends.begin(), ends.end(), saved));
  // No record lost or repeated across the pause and into the next event.
  uint64_t want = 0;
  int video = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == 3) continue;
    EXPECT_EQ(want % 50, frames[i].pts) << i;
    EXPECT_EQ(uint64_t(kStart) * 1000 + want * 40, frames[i].stamp) << i;
    ++want;
    ++video;
  }
  EXPECT_EQ(100, video);
  // Pacing: 40 ms between frames, no wait above 80 ms (generous bounds).
  std::vector<Clock::time_point> times;
  for (const auto& f : frames)
    if (f.type != 3) times.push_back(f.at);
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i - 1] <= resumed_at && times[i] >= paused_at) continue;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 400) << i;
  }
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - times.front()).count();
  EXPECT_GT(total, 99 * 40 / 2);
  (void)before;
}

TEST_F(PlaybackTest, DownloadHandsOverTheSliceBytes) {
  std::string dir = WriteEvent(kStart, 12, 10);
  orvi_ipc_playback_set_session_ops(&kOps);
  const uint8_t header[PB_CMD_HEADER_LEN] = {0x78, 0x56, 0x34, 0x12, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(0, orvi_ipc_download_begin(2, header, 77));
  const uint32_t request[2] = {0, kStart};
  EXPECT_EQ(-2, orvi_ipc_ss_download_set_status(2, 1));  // no playback session yet
  ASSERT_EQ(0, orvi_ipc_ss_pb_start(2, OnFinish, OnVideo, OnAudio));
  ASSERT_EQ(0, orvi_ipc_ss_donwload_pre(2, request));
  ASSERT_EQ(0, orvi_ipc_ss_download_set_status(2, 1));
  EXPECT_EQ(-1, orvi_ipc_ss_download_set_status(2, 1));  // the same state again
  EXPECT_EQ(-1, orvi_ipc_ss_download_set_status(2, 4));  // resumed without a pause
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_wire_mutex);
    return !g_channel0.empty();
  }, 20000));
  std::string expected = ReadFile(dir + "/0000.media") + ReadFile(dir + "/0010.media");
  std::string got;
  {
    std::lock_guard<std::mutex> lock(g_wire_mutex);
    size_t at = 0;
    while (at + PB_DOWNLOAD_HEADER_LEN <= g_channel3.size()) {
      uint32_t len;
      memcpy(&len, g_channel3.data() + at + 4, 4);
      got += g_channel3.substr(at, 24) + g_channel3.substr(at + PB_DOWNLOAD_HEADER_LEN, len);
      at += PB_DOWNLOAD_HEADER_LEN + len;
    }
    // The finished reply: operation 1, words {0, 1, 3}.
    ASSERT_EQ(1u, g_channel0.size());
    EXPECT_EQ(1, g_channel0[0][14]);
  }
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  EXPECT_EQ(-1, orvi_ipc_ss_donwload_pre(2, nullptr));
}

}  // namespace
}  // namespace sstest
