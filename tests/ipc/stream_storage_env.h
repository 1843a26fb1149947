// Shared set-up of the SD stream storage tests: a card directory, card hooks
// the test steers, H.264 clips made by ffmpeg cut into access units, and a
// feeder that appends them to the ring buffer under synthetic time stamps and
// waits until the recording thread has taken them (no real-time waiting).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "../support/WaitUntil.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer_debug.h"
#include "orvi_ipc_sdk/stream_storage/stream_storage.h"

namespace sstest {

// Output of a command line built from the test's own paths.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// The whole file, read in blocks (the slices of ten minutes are many MB: a
// character at a time costs seconds of a loaded machine). Files of /proc
// tell no size, so it is not asked for.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  if (in) data << in.rdbuf();
  return data.str();
}

struct Frame {
  uint32_t type;  // 0 P, 1 I
  std::vector<uint8_t> bytes;
};

// An H.264 clip of frames (64x48, 25 fps, the GOP given), cut into access
// units; made once per GOP and process.
inline const std::vector<Frame>& Clip(int gop) {
  static std::map<int, std::vector<Frame>> clips;
  auto found = clips.find(gop);
  if (found != clips.end()) return found->second;
  char dir[] = "/tmp/ssclipXXXXXX";
  std::string path = std::string(mkdtemp(dir)) + "/clip.h264";
  int frames = gop * 2 > 100 ? gop * 2 : gop * ((100 + gop - 1) / gop);
  Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset ultrafast -tune zerolatency -g " + std::to_string(gop) + " -keyint_min " +
      std::to_string(gop) + " -sc_threshold 0 -bf 0 -x264-params repeat-headers=1 -f h264 -y " + path);
  std::string data = ReadFile(path);
  Shell("rm -rf " + std::string(dir));
  // NAL units at their start codes; a new access unit at a parameter set,
  // SEI or delimiter after a slice, or at a slice whose first macroblock is 0.
  std::vector<Frame> out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  Frame current{0, {}};
  bool has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    size_t header = begin + (data[begin + 2] == 1 ? 3 : 4);
    int type = data[header] & 0x1f;
    bool slice = type == 1 || type == 5;
    bool first_mb = slice && header + 1 < data.size() && (static_cast<uint8_t>(data[header + 1]) & 0x80);
    if (has_slice && ((!slice && (type == 6 || type == 7 || type == 8 || type == 9)) || (slice && first_mb))) {
      out.push_back(current);
      current = Frame{0, {}};
      has_slice = false;
    }
    if (type == 5) current.type = 1;
    has_slice = has_slice || slice;
    current.bytes.insert(current.bytes.end(), data.begin() + begin, data.begin() + end);
  }
  if (has_slice) out.push_back(current);
  EXPECT_EQ(static_cast<size_t>(frames), out.size()) << "ffmpeg clip of GOP " << gop;
  return clips[gop] = out;
}

// One slice record as read back.
struct Record {
  uint32_t type;
  uint64_t stamp;
  uint64_t pts;
  std::string bytes;
};

// The records of a slice file, read by the record layout; stops at a torn tail.
inline std::vector<Record> ReadSlice(const std::string& path) {
  std::string data = ReadFile(path);
  std::vector<Record> out;
  size_t at = 0;
  while (at + 24 <= data.size()) {
    Record r;
    uint32_t len;
    memcpy(&r.type, data.data() + at, 4);
    memcpy(&len, data.data() + at + 4, 4);
    memcpy(&r.stamp, data.data() + at + 8, 8);
    memcpy(&r.pts, data.data() + at + 16, 8);
    if (at + 24 + len > data.size()) break;
    r.bytes = data.substr(at + 24, len);
    out.push_back(r);
    at += 24 + len;
  }
  return out;
}

// The directory's entries, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::string out = Shell("ls -A " + dir + " 2>/dev/null");
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) names.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return names;
}

// Every event directory under DCIM as "yyyy/mm/dd/name", sorted.
inline std::vector<std::string> Events(const std::string& dcim) {
  std::vector<std::string> events;
  for (const auto& y : List(dcim))
    for (const auto& m : List(dcim + "/" + y))
      for (const auto& d : List(dcim + "/" + y + "/" + m))
        for (const auto& e : List(dcim + "/" + y + "/" + m + "/" + d)) events.push_back(y + "/" + m + "/" + d + "/" + e);
  return events;
}

// Card hooks steered by the test.
struct Card {
  std::string mount;
  std::atomic<int> mount_status{1};
  std::atomic<int> record_mode{0};
  std::atomic<int64_t> free_kb{1 << 30};  // negative: statvfs of the mount
  std::atomic<bool> probe_mounts{false};  // status from /proc/mounts
  std::atomic<int> remounts{0};
  std::mutex dp_mutex;
  std::vector<int> dp;
  // Reads of the recording setting; the next one can be held, with the
  // value it read in hand, until Release().
  std::atomic<int> mode_reads{0};
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  bool hold_next = false, held = false, released = false;

  void HoldNextModeRead() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold_next = true;
    held = released = false;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(hold_mutex);
    return hold_cv.wait_for(lock, std::chrono::seconds(5), [this] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold_next = false;
    released = true;
    hold_cv.notify_all();
  }
};
inline Card*& CurrentCard() {
  static Card* card = nullptr;
  return card;
}

inline int HookMountStatus() {
  Card* c = CurrentCard();
  if (!c->probe_mounts) return c->mount_status;
  std::string mounts = ReadFile("/proc/mounts");
  size_t at = mounts.find(" " + c->mount + " ");
  if (at == std::string::npos) return SS_CARD_NONE;
  std::string line = mounts.substr(at, mounts.find('\n', at) - at);
  return line.find(" ro,") != std::string::npos ? SS_CARD_ABNORMAL : SS_CARD_NORMAL;
}
inline const char* HookMountPath() { return CurrentCard()->mount.c_str(); }
inline int HookRecordMode() {
  Card* c = CurrentCard();
  int mode = c->record_mode;
  c->mode_reads++;
  std::unique_lock<std::mutex> lock(c->hold_mutex);
  if (c->hold_next) {
    c->hold_next = false;
    c->held = true;
    c->hold_cv.notify_all();
    c->hold_cv.wait(lock, [c] { return c->released; });
  }
  return mode;
}
inline void HookCapacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  Card* c = CurrentCard();
  if (c->free_kb >= 0) {
    *total = 1u << 30;
    *free_kb = static_cast<uint32_t>(c->free_kb);
    *used = *total - *free_kb;
    return;
  }
  struct statvfs vfs;
  *total = *used = *free_kb = 0;
  if (statvfs(c->mount.c_str(), &vfs) != 0) return;
  *total = static_cast<uint32_t>(uint64_t(vfs.f_blocks) * vfs.f_frsize / 1024);
  *free_kb = static_cast<uint32_t>(uint64_t(vfs.f_bfree) * vfs.f_frsize / 1024);
  *used = *total - *free_kb;
}
inline void HookRemount() { CurrentCard()->remounts++; }
inline void HookDp(int value) {
  std::lock_guard<std::mutex> lock(CurrentCard()->dp_mutex);
  CurrentCard()->dp.push_back(value);
}

inline MediaInfo Media(int gop) {
  MediaInfo m{};
  m.channel_enable[0] = 1;
  m.video_fps[0] = 25;
  m.video_gop[0] = gop;
  m.video_bitrate[0] = 1024;
  m.video_width[0] = 64;
  m.video_height[0] = 48;
  m.video_freq[0] = 90000;
  m.video_codec[0] = 2;
  m.channel_enable[9] = 1;
  m.audio_codec[9] = 101;
  m.audio_fps[9] = 25;
  m.audio_sample[9] = 8000;
  m.audio_databits[9] = 16;
  return m;
}

// Audio frame n: 640 bytes of a pattern of n.
inline std::vector<uint8_t> AudioFrame(uint32_t n) {
  std::vector<uint8_t> a(640);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(n + i * 3);
  return a;
}

class StreamStorageTest : public ::testing::Test {
 protected:
  // 2026-03-14 12:00:00 UTC, far enough back for the deletion's age check.
  static constexpr uint64_t kBaseMs = 1773489600000ull;

  void SetUp() override {
    sdktest::EnsureBase();
    uni_set_time_zone("+00:00");
    orvi_ipc_ring_buffer_release_all();
    sdktest::SetLogTap(nullptr);
    sdktest::ClearLog();
    char dir[] = "/dev/shm/sscardXXXXXX";
    if (access("/dev/shm", W_OK) != 0) strcpy(dir, "/tmp/sscardXXXXXX");
    ASSERT_NE(nullptr, mkdtemp(dir));
    root_ = dir;
    card_.mount = root_;
    CurrentCard() = &card_;
    SsSdHooks hooks = {HookMountStatus, HookMountPath, HookRecordMode, HookCapacity, HookRemount};
    orvi_ipc_ss_set_sd_hooks(&hooks);
    orvi_ipc_ss_set_monitor_second_ms(10);
    orvi_ipc_ss_set_dp_report(HookDp);
  }
  void TearDown() override {
    orvi_ipc_ss_uninit();
    sdktest::SetLogTap(nullptr);
    orvi_ipc_ss_set_sd_hooks(nullptr);
    orvi_ipc_ss_set_monitor_second_ms(1000);
    orvi_ipc_ss_set_dp_report(nullptr);
    orvi_ipc_ring_buffer_release_all();
    uni_time_reset();
    CurrentCard() = nullptr;
    if (!root_.empty()) Shell("rm -rf " + root_);
  }

  // Ring buffer channels and the storage on the card; waits until ready.
  void Start(int gop, int record_mode, const std::string& base = "") {
    gop_ = gop;
    media_ = Media(gop);
    if (video_bitrate_ != 0) media_.video_bitrate[0] = video_bitrate_;
    // The SDK clock at the synthetic start: the ring buffer searches back
    // only through frames near its clock.
    uni_set_posix_time(static_cast<uint32_t>((kBaseMs + offset_ms_) / 1000), 0);
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(0, 1024, 25, 5, nullptr));
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(9, 125, 25, 0, nullptr));
    card_.record_mode = record_mode;
    ASSERT_EQ(0, orvi_ipc_ss_init(base.empty() ? root_.c_str() : base.c_str(), &media_, 50));
    ASSERT_TRUE(WaitUntil([] { return orvi_ipc_ss_get_state() == 2; }));
    // What the monitor does next, here at once.
    ASSERT_EQ(0, orvi_ipc_ss_set_write_mode(record_mode));
  }

  std::string Dcim() const { return root_ + "/DCIM"; }

  // Appends frames next_ .. next_+count-1 (video and audio, frame n at
  // kBaseMs + offset + n x 40 ms) and returns once the recording thread has
  // taken them all (while it records). Feeder and writer run side by side:
  // after every catch_up frames the feeder waits only until the writer is
  // at most half of them behind, so it is never more than one and a half
  // times catch_up frames ahead, and the writer always has frames to take.
  // A loaded machine then costs a wait where the writer truly lags, not a
  // hand-over in which each side in turn sleeps. Three seconds ahead at
  // most: a reader further behind counts as lapped (the ring holds five, and
  // its byte pool keeps a frame's room from the writer).
  void Feed(int count, int catch_up = 25) {
    ASSERT_LE(catch_up + catch_up / 2, 3 * 25) << "at most three seconds ahead";
    const std::vector<Frame>& clip = Clip(gop_);
    for (int i = 0; i < count; ++i) {
      uint32_t n = next_++;
      const Frame& f = clip[n % clip.size()];
      uint64_t stamp = kBaseMs + offset_ms_ + uint64_t(n) * 40;
      ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data_with_timestamp(0, f.bytes.data(), f.bytes.size(), f.type, n,
                                                                     stamp));
      std::vector<uint8_t> a = AudioFrame(n);
      ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data_with_timestamp(9, a.data(), a.size(), 3, n, stamp));
      if (i + 1 == count) {
        CatchUp(0);
      } else if ((i + 1) % catch_up == 0) {
        CatchUp(static_cast<uint32_t>(catch_up / 2));
      }
    }
  }
  // Waits until the recording thread is at most behind frames behind on
  // both channels (or not recording).
  void CatchUp(uint32_t behind = 0) {
    // A start waits for its anchor, which needs an I-frame that may only come
    // with the next second of frames.
    WaitUntil([] { return __ss_get_stream_storage_status() != SS_STATUS_START; }, 300);
    ASSERT_TRUE(WaitUntil([behind] {
      int status = __ss_get_stream_storage_status();
      if (status == SS_STATUS_IDLE || status == SS_STATUS_FAULT || status == SS_STATUS_START) return true;
      RingBufferChannelInfo v{}, a{};
      RingBufferUserInfo uv{}, ua{};
      orvi_ipc_ring_buffer_channel_info(0, &v);
      orvi_ipc_ring_buffer_channel_info(9, &a);
      orvi_ipc_ring_buffer_user_info(0, RING_BUFFER_USER_SD, &uv);
      orvi_ipc_ring_buffer_user_info(9, RING_BUFFER_USER_SD, &ua);
      return v.seqNo - uv.seqNo <= behind && a.seqNo - ua.seqNo <= behind;
    }, 60000));
  }
  // Ends the recording (write mode 0) and feeds until no more than
  // unfinished event directories carry "_0000".
  void Finish(size_t unfinished = 0) {
    card_.record_mode = 0;
    // The monitor only follows modes 1 and 2: mode 0 reaches the storage here.
    orvi_ipc_ss_set_write_mode(0);
    ASSERT_TRUE(WaitUntil([this, unfinished] {
      Feed(1);
      size_t open = 0;
      for (const auto& e : Events(Dcim()))
        if (e.size() >= 5 && e.compare(e.size() - 5, 5, "_0000") == 0) ++open;
      return open <= unfinished;
    }, 60000));
  }
  uint32_t Seconds(uint32_t frame) const { return static_cast<uint32_t>((kBaseMs + offset_ms_) / 1000) + frame / 25; }

  std::string root_;
  Card card_;
  MediaInfo media_{};
  int gop_ = 25;
  uint32_t next_ = 0;
  uint64_t offset_ms_ = 0;
  // The bit rate the storage sizes its working buffer by (0: the usual).
  uint32_t video_bitrate_ = 0;
};

}  // namespace sstest
