// SD event recording on a card directory: event directories named by start
// and duration, ".info" read by Python's json, slices that join into an H.264
// stream ffprobe decodes, slice lengths from the GOP, the day change and the
// length split, and the event requests of the recording machine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "sdk_test_cmmod.h"
#include "sdk_test_file_cap.h"
#include "stream_storage_env.h"

namespace sstest {
namespace {

struct EventFiles {
  std::string dir;                  // full path
  std::vector<std::string> slices;  // names, sorted
  std::vector<Record> records;      // all slices joined
};

EventFiles ReadEvent(const std::string& dcim, const std::string& event) {
  EventFiles out;
  out.dir = dcim + "/" + event;
  for (const auto& name : List(out.dir)) {
    if (name == ".info") continue;
    out.slices.push_back(name);
    std::vector<Record> r = ReadSlice(out.dir + "/" + name);
    out.records.insert(out.records.end(), r.begin(), r.end());
  }
  return out;
}

// The video records written out as Annex B and counted by ffprobe's decoder.
int DecodedFrames(const std::vector<Record>& records, const std::string& path) {
  std::string stream;
  for (const auto& r : records)
    if (r.type != 3) stream += r.bytes;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(stream.data(), 1, stream.size(), f);
  fclose(f);
  std::string out = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                        "-of csv=p=0 " + path);
  return atoi(out.c_str());
}

size_t VideoCount(const std::vector<Record>& records) {
  size_t n = 0;
  for (const auto& r : records) n += r.type != 3;
  return n;
}

TEST_F(StreamStorageTest, EventWithPreRecordIsRenamedToItsDurationAndDecodes) {
  Start(25, SS_WRITE_EVENT);
  Feed(75);  // three seconds before the event: frames 0..74, I-frames every 25
  ASSERT_EQ(0, orvi_ipc_ss_trigger_event(5));
  Feed(200);
  std::vector<std::string> events = Events(Dcim());
  ASSERT_EQ(1u, events.size());
  EventFiles ev = ReadEvent(Dcim(), events[0]);
  ASSERT_FALSE(ev.records.empty());
  // Pre-record: the event begins with an I-frame up to two seconds (50
  // frames) before the trigger at frame 74, and is named after it.
  const Record& first = ev.records[0];
  EXPECT_EQ(1u, first.type);
  EXPECT_TRUE(first.pts == 25 || first.pts == 50) << first.pts;
  EXPECT_EQ("2026/03/14/" + std::to_string(Seconds(first.pts)) + "_0005", events[0]);
  std::string info = Shell("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                           "print(d['version'], d['eventType'], d['codec'])\" " + ev.dir + "/.info");
  EXPECT_EQ("1 0 2\n", info);
  // Every video frame from there up to the first one 5 s after the start.
  uint64_t want = first.pts;
  for (const auto& r : ev.records) {
    if (r.type == 3) continue;
    EXPECT_EQ(want, r.pts);
    EXPECT_EQ(kBaseMs + r.pts * 40, r.stamp);
    ++want;
  }
  EXPECT_EQ(first.pts + 126, want);
  size_t audio = ev.records.size() - VideoCount(ev.records);
  EXPECT_GE(audio, 120u);
  EXPECT_EQ(static_cast<int>(VideoCount(ev.records)), DecodedFrames(ev.records, root_ + "/joined.h264"));
}

// The card refuses an append half way (full): the part of it that got
// through is taken back, so the appends that follow into the same slice
// stay readable, record after record, up to the end of the file.
TEST_F(StreamStorageTest, AnAppendTheCardRefusesLeavesNoPartOfARecord) {
  video_bitrate_ = 1;  // a working buffer of a few seconds: a slice takes several appends
  Start(25, SS_WRITE_ALL_TIME);
  ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_START; }));
  Feed(25);
  sdktest::ClearLog();
  sdktest::WithFilesCappedAt(1000, [this] {
    for (int i = 0; i < 12 && !sdktest::LogHas("fwrite error"); ++i) Feed(25);
  });
  ASSERT_TRUE(sdktest::LogHas("fwrite error"));
  Feed(12 * 25);
  Finish();
  std::vector<std::string> events = Events(Dcim());
  ASSERT_EQ(1u, events.size());
  EventFiles ev = ReadEvent(Dcim(), events[0]);
  size_t records = 0;
  for (const auto& name : ev.slices) {
    std::string path = ev.dir + "/" + name;
    size_t bytes = 0;
    for (const Record& r : ReadSlice(path)) {
      EXPECT_TRUE(r.type == 0 || r.type == 1 || r.type == 3) << name << " " << r.type;
      bytes += SS_RECORD_HEADER_LEN + r.bytes.size();
      ++records;
    }
    EXPECT_EQ(ReadFile(path).size(), bytes) << name;
  }
  EXPECT_GT(records, 200u);
}

TEST_F(StreamStorageTest, SliceLengthFollowsTheGop) {
  struct Case {
    int gop;
    std::vector<std::string> slices;
  };
  const Case cases[] = {
      {50, {"0000.media", "0010.media", "0020.media", "0030.media"}},
      {200, {"0000.media", "0016.media", "0032.media"}},
      {300, {"0000.media", "0012.media", "0024.media", "0036.media"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gop);
    TearDown();
    next_ = 0;
    SetUp();
    Start(c.gop, SS_WRITE_ALL_TIME);
    ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_START; }));
    Feed(40 * 25);
    Finish();
    std::vector<std::string> events = Events(Dcim());
    ASSERT_EQ(1u, events.size());
    EventFiles ev = ReadEvent(Dcim(), events[0]);
    EXPECT_EQ(c.slices, ev.slices);
    // Every slice begins with an I-frame: frames never cross slices.
    for (const auto& name : ev.slices) {
      std::vector<Record> r = ReadSlice(ev.dir + "/" + name);
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(1u, r[0].type) << name;
    }
    EXPECT_EQ(static_cast<int>(VideoCount(ev.records)), DecodedFrames(ev.records, root_ + "/joined.h264"));
  }
}

TEST_F(StreamStorageTest, AllTimeRecordingSplitsAtMidnightAndAfterTheLongestEvent) {
  // 23:59:50 on 14 March: the day changes 10 s in, at an I-frame.
  offset_ms_ = (11 * 3600 + 59 * 60 + 50) * 1000ull;
  Start(25, SS_WRITE_ALL_TIME);
  ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_START; }));
  // Ten minutes of frames: after the first second (the recording anchors on
  // its I-frame), fed beside the writer, at most three seconds ahead of it
  // (the ring holds five).
  Feed(25);
  ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_RECORDING; }));
  Feed((10 + 600 + 5 - 1) * 25, 50);
  Finish();
  uint32_t start = Seconds(0);
  std::vector<std::string> expected = {
      "2026/03/14/" + std::to_string(start) + "_0010",
      "2026/03/15/" + std::to_string(start + 10) + "_0600",
      "2026/03/15/" + std::to_string(start + 610) + "_0005",
  };
  EXPECT_EQ(expected, Events(Dcim()));
  // The second event begins with the I-frame at midnight and runs unbroken.
  EventFiles second = ReadEvent(Dcim(), expected[1]);
  ASSERT_FALSE(second.records.empty());
  EXPECT_EQ(1u, second.records[0].type);
  EXPECT_EQ(250u, second.records[0].pts);
  EXPECT_EQ(600u * 25, VideoCount(second.records));
  EXPECT_EQ(60u, second.slices.size());
}

// Where one event ends and the next begins at once (the day change, the
// longest event, a restart request) the recording goes on: the status seen
// while the next event is being made is never idle, so no caller takes the
// recording for ended then.
TEST_F(StreamStorageTest, TheRecordingIsNeverIdleBetweenTwoEventsItSplits) {
  enum Split { kDayChange, kLongestEvent, kRestart };
  const struct {
    Split split;
    const char* name;
    int seen_at_split;  // the status while the second event is made
  } cases[] = {
      {kDayChange, "day change", SS_STATUS_RECORDING},
      {kLongestEvent, "longest event", SS_STATUS_RECORDING},
      {kRestart, "restart", SS_STATUS_RESTART},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    next_ = 0;
    // 23:59:58 on 14 March for the day change, 10 s before otherwise.
    offset_ms_ = (11 * 3600 + 59 * 60 + (c.split == kDayChange ? 58 : 48)) * 1000ull;
    // Shared with the tap, which a failed assertion leaves in place until
    // the recording thread has ended.
    struct Seen {
      std::mutex mutex;
      std::vector<int> statuses;
    };
    auto seen = std::make_shared<Seen>();
    sdktest::SetLogTap([seen](const std::string& line) {
      if (line.find("new event time") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->statuses.push_back(__ss_get_stream_storage_status());
    });
    Start(25, SS_WRITE_ALL_TIME);
    if (c.split == kLongestEvent) {
      ASSERT_EQ(0, orvi_ipc_ss_set_max_event_duration(2));
    }
    Feed(25);
    ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_RECORDING; }));
    // Taken at the next frame, a second after the event began.
    if (c.split == kRestart) {
      ASSERT_EQ(0, orvi_ipc_ss_stop_event_by_type(0));
    }
    Feed(3 * 25);
    Finish();
    sdktest::SetLogTap(nullptr);
    EXPECT_EQ(2u, Events(Dcim()).size());
    std::vector<int> expected = {SS_STATUS_START, c.seen_at_split};
    EXPECT_EQ(expected, seen->statuses);
  }
}

// All-time recording asked for and stopped again before any frame came:
// the stop is done at once, so a new start does not wait for a frame.
TEST_F(StreamStorageTest, AStopBeforeAnyFrameIsDoneAtOnce) {
  Start(25, SS_WRITE_ALL_TIME);
  ASSERT_EQ(SS_STATUS_START, __ss_get_stream_storage_status());
  // The monitor follows the card's mode 1 and 2 only: mode 0 goes here.
  card_.record_mode = 0;
  ASSERT_EQ(0, orvi_ipc_ss_set_write_mode(SS_WRITE_NONE));
  ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_IDLE; }));
  card_.record_mode = SS_WRITE_ALL_TIME;
  ASSERT_EQ(0, orvi_ipc_ss_set_write_mode(SS_WRITE_ALL_TIME));
  EXPECT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_START; }));
  EXPECT_TRUE(Events(Dcim()).empty());
}

// The monitor follows the card's recording setting. A caller that changes
// the setting and then the write mode is not undone by a monitor round that
// read the setting just before the change.
TEST_F(StreamStorageTest, AModeSetMeanwhileIsNotUndoneByAMonitorRoundThatReadTheOldSetting) {
  Start(25, SS_WRITE_ALL_TIME);
  struct ReleaseAtEnd {
    Card& card;
    ~ReleaseAtEnd() { card.Release(); }
  } release_at_end{card_};
  card_.HoldNextModeRead();
  ASSERT_TRUE(card_.WaitHeld());  // the monitor holds "all-time" in hand
  card_.record_mode = 0;
  std::atomic<bool> set{false};
  std::thread setter([&set] {
    EXPECT_EQ(0, orvi_ipc_ss_set_write_mode(SS_WRITE_NONE));
    set = true;
  });
  // The change may have to wait for the monitor's round to end.
  WaitUntil([&set] { return set.load(); }, 300);
  card_.Release();
  setter.join();
  // Two more reads: the held round has ended.
  int reads = card_.mode_reads;
  ASSERT_TRUE(WaitUntil([this, reads] { return card_.mode_reads >= reads + 2; }));
  EXPECT_EQ(SS_WRITE_NONE, orvi_ipc_ss_get_write_mode());
  EXPECT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_IDLE; }));
}

TEST_F(StreamStorageTest, TriggerDuringARecordingOnlyLengthensIt) {
  Start(25, SS_WRITE_EVENT);
  ASSERT_EQ(0, orvi_ipc_ss_set_pre_record_time(0));
  Feed(25);
  ASSERT_EQ(0, orvi_ipc_ss_trigger_event(4));
  Feed(50);
  // The event begins at an I-frame fed here; a loaded machine may let the
  // recording thread reach it only after the feed stopped waiting for it.
  // It lasts 4 s, longer than what was fed.
  ASSERT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_RECORDING; }));
  ASSERT_EQ(0, orvi_ipc_ss_trigger_event(4));
  EXPECT_EQ(SS_STATUS_RECORDING, __ss_get_stream_storage_status());
  Feed(250);
  std::vector<std::string> events = Events(Dcim());
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("_0008", events[0].substr(events[0].size() - 5));
  // Too long, and not in event mode.
  EXPECT_EQ(-2, orvi_ipc_ss_trigger_event(601));
  card_.record_mode = SS_WRITE_ALL_TIME;
  // The monitor follows the card's mode. The all-time recording it starts
  // may pass its start at once (an I-frame is in the ring) and record.
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_ss_get_write_mode() == SS_WRITE_ALL_TIME; }));
  EXPECT_EQ(-1, orvi_ipc_ss_trigger_event(4));
}

TEST_F(StreamStorageTest, EventRequestsFollowTheMachine) {
  Start(25, SS_WRITE_EVENT);
  ASSERT_EQ(0, orvi_ipc_ss_set_pre_record_time(0));
  Feed(25);
  EXPECT_EQ(-1, orvi_ipc_ss_stop_event());  // nothing running
  ASSERT_EQ(0, orvi_ipc_ss_start_event());
  EXPECT_EQ(-1, orvi_ipc_ss_start_event());  // one at a time
  Feed(50);
  ASSERT_EQ(SS_STATUS_RECORDING, __ss_get_stream_storage_status());
  // A stop ends the event at its next video frame.
  ASSERT_EQ(0, orvi_ipc_ss_stop_event());
  Feed(1);
  EXPECT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_IDLE; }));
  std::vector<std::string> events = Events(Dcim());
  ASSERT_EQ(1u, events.size());
  // The event began at an I-frame (the one before the request or the next,
  // as the recording thread met it), ended with the frame after the stop,
  // and is named after that span.
  EventFiles ev = ReadEvent(Dcim(), events[0]);
  ASSERT_FALSE(ev.records.empty());
  uint64_t first = ev.records.front().pts;
  uint64_t last = 0;
  for (const auto& r : ev.records)
    if (r.type != 3) last = r.pts;
  EXPECT_EQ(1u, ev.records.front().type);
  EXPECT_TRUE(first == 0 || first == 25) << first;
  EXPECT_EQ(75u, last);
  char named[8];
  snprintf(named, sizeof(named), "_%04u", static_cast<unsigned>((last - first) / 25));
  EXPECT_EQ(named, events[0].substr(events[0].size() - 5));
  // By type: the type goes into ".info".
  ASSERT_EQ(0, orvi_ipc_ss_start_event_by_type(7));
  Feed(50);
  ASSERT_EQ(0, orvi_ipc_ss_stop_event_by_type(7));
  Feed(1);
  EXPECT_TRUE(WaitUntil([] { return __ss_get_stream_storage_status() == SS_STATUS_IDLE; }));
  events = Events(Dcim());
  ASSERT_EQ(2u, events.size());
  std::string info = ReadFile(Dcim() + "/" + events[1] + "/.info");
  EXPECT_NE(std::string::npos, info.find("\"eventType\":\t7")) << info;
}

// The recording's trace goes to the online-log service: its first line,
// "init_ok" after the card set-up, waits in the service's files while the
// link is down.
TEST_F(StreamStorageTest, ItsTraceGoesToTheOnlineLog) {
  const std::string dir = root_ + "/log/";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, log_serv_init(nullptr, dir.c_str()));
  Start(25, SS_WRITE_EVENT);
  std::string stored;
  auto traced = [&] {
    LogSeqStat st = log_serv_get_stat();
    stored.clear();
    for (uint32_t n = st.first; st.max > 0 && n <= st.last; ++n) stored += ReadFile(dir + "logseq" + std::to_string(n));
    return stored.find("1:init_ok") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(traced)) << stored;
  EXPECT_EQ(0u, stored.find("stream_stg | ")) << stored;
  EXPECT_TRUE(sdktest::StopLogServ());
}

TEST(StreamStorageInit, RefusesBadArguments) {
  sdktest::EnsureBase();
  MediaInfo media = Media(25);
  std::string long_path(SS_BASE_PATH_MAX - 37, 'a');
  long_path[0] = '/';
  EXPECT_EQ(-2, orvi_ipc_ss_init(nullptr, &media, 10));
  EXPECT_EQ(-2, orvi_ipc_ss_init("", &media, 10));
  EXPECT_EQ(-2, orvi_ipc_ss_init(long_path.c_str(), &media, 10));
  media.video_codec[0] = 99;
  EXPECT_EQ(-2, orvi_ipc_ss_init("/tmp", &media, 10));
  EXPECT_EQ(-1, orvi_ipc_ss_set_write_mode(1));
  EXPECT_EQ(-1, orvi_ipc_ss_set_pre_record_time(1));
  EXPECT_EQ(-1, orvi_ipc_ss_start_event());
}

TEST_F(StreamStorageTest, LimitsAreChecked) {
  Start(25, SS_WRITE_EVENT);
  EXPECT_EQ(-1, orvi_ipc_ss_set_pre_record_time(10));
  EXPECT_EQ(0, orvi_ipc_ss_set_pre_record_time(9));
  EXPECT_EQ(-1, orvi_ipc_ss_set_max_event_duration(601));
  EXPECT_EQ(0, orvi_ipc_ss_set_max_event_duration(600));
  EXPECT_EQ(-2, orvi_ipc_ss_set_write_mode(3));
  EXPECT_EQ(-1, orvi_ipc_ss_init(root_.c_str(), &media_, 10));  // already
}

}  // namespace
}  // namespace sstest
