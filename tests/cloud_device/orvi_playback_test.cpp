// The SD recording index and the playback for the app: day and month lists
// from recordings named as our recorder names them, the sample conversion, and
// a two-file playback into a stand-in session whose video ffprobe decodes.
#include "orvi/cloud/OrviPlayback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Media/mp4Encode.h"
#include "MediaFixture.h"
#include "ProgramRunner.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "mp4v2/mp4v2.h"
#include "orvi/OrviSDCard.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"

namespace {

// Assembles four bytes as a little-endian 32-bit value; the last byte is cast before its shift so
// that a value of 0x80 or more does not land in the sign bit of an int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The loop test `i + 4 <= answer_len` drops any trailing partial word, and a null answer of length
// 0 gives an empty vector. As the expectations below show, word 0 is the entry count and each
// entry then takes three words: 0, the start and the end in UTC seconds.
std::vector<uint32_t> Words(const DayQuery& q) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i + 4 <= q.answer_len; i += 4) words.push_back(U32(q.answer + i));
  return words;
}

// timegm reads the fields as UTC, so the host's time zone never shifts the expected values. For
// example, Utc(2026, 12, 13, 10, 0, 0) is the start that a recording named 100000_... must report.
uint32_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<uint32_t>(timegm(&t));
}

class OrviPlayback : public ::testing::Test {
 protected:
  // Each test may leave playback running, a download for client 2 open, the session ops installed
  // or the step lowered to 1 ms. Undoing all of them here keeps one test's leftovers out of the
  // next.
  void TearDown() override {
    StopPlayback();
    Orvi_DownloadControl(2, ORVI_DOWNLOAD_STOP);
    orvi_ipc_playback_reset_for_test();
    Orvi_SetPlaybackStepMs(10);
  }
  // The stand-in session serves the playback, and the day table holds
  // 2026-12-13.
  void ServeDay(struct Sink* local);
  TestRoot root;
};

// Names must read HHMMSS_HHMMSS.mp4 with the end after the start and a length under 120 s:
// 10:00:00 to 10:01:59 is 119 s and listed, while 11:00:00 to 11:02:00 is 120 s and dropped. The
// expected answer puts 09:00 before 10:00, so entries come sorted by start, not by the order the
// files were written.
TEST_F(OrviPlayback, DayListTakesRecordingsShorterThan120Seconds) {
  const char* day = "/mnt/sdcard/DVR/20261213/";
  const struct {
    const char* name;
    bool listed;
  } files[] = {
      {"100000_100159.mp4", true},    // 119 s
      {"110000_110200.mp4", false},   // 120 s
      {"120000_115959.mp4", false},   // ends before it starts
      {"130000_130000.mp4", false},   // no length
      {"090000_090010.mp4", true},
      {"140000.mp4", false},          // being written: no end yet
      {"note.txt", false},
      {"14000_140010.mp4", false},    // foreign names
      {"250000_250010.mp4", false},
      {"140000_140010.mp4.bak", false},
      {"ab0000_140010.mp4", false},
  };
  // Every file is empty, yet two are listed, so the day list must decide from names and file kinds
  // without opening the recordings.
  for (const auto& f : files) root.WriteFile(std::string(day) + f.name, "");
  mkdir(root.Host(std::string(day) + "150000_150010.mp4").c_str(), 0755);  // a folder
  // The link points at a listed recording under a valid name, yet the count stays 2, so links are
  // not listed; neither is the folder above.
  symlink(root.Host(std::string(day) + "090000_090010.mp4").c_str(),
          root.Host(std::string(day) + "160000_160010.mp4").c_str());  // a link
  // The call fills answer and answer_len; the caller frees answer, also when the call fails.
  DayQuery q{0, 2026, 12, 13, nullptr, 0};
  ASSERT_EQ(0, SeekFileInfoByDate(&q));
  std::vector<uint32_t> expected = {2,
                                    0, Utc(2026, 12, 13, 9, 0, 0), Utc(2026, 12, 13, 9, 0, 10),
                                    0, Utc(2026, 12, 13, 10, 0, 0), Utc(2026, 12, 13, 10, 1, 59)};
  EXPECT_EQ(expected, Words(q));
  free(q.answer);

  DayQuery empty{0, 2026, 12, 14, nullptr, 0};
  // A day without a folder returns -1 but still hands back one zero word as the count.
  EXPECT_EQ(-1, SeekFileInfoByDate(&empty));
  EXPECT_EQ(std::vector<uint32_t>{0}, Words(empty));
  free(empty.answer);
  DayQuery bad{0, 2026, 13, 1, nullptr, 0};  // month out of range
  EXPECT_EQ(-1, SeekFileInfoByDate(&bad));
  EXPECT_EQ(std::vector<uint32_t>{0}, Words(bad));
  free(bad.answer);
}

// Bit n of day_bitmap marks day n, so days 1, 13 and 31 give bits 1, 13 and 31. Folders of another
// month or year, names that are not eight digits, and a plain file named like a day set nothing.
// Bit 30 was set before the call and survives, so the call ORs bits in rather than clearing the
// field.
TEST_F(OrviPlayback, MonthBitsOnlyForDayFoldersOfThatMonth) {
  for (const char* dir : {"20261201", "20261213", "20261231", "20261113", "20271213", "2026121", "2026120x"}) {
    root.WriteFile(std::string("/mnt/sdcard/DVR/") + dir + "/100000_100010.mp4", "");
  }
  root.WriteFile("/mnt/sdcard/DVR/20261205", "a file, not a day folder");
  MonthQuery q{0, 2026, 12, 1u << 30};  // not cleared first
  ASSERT_EQ(0, SeekFileByMonth(&q));
  EXPECT_EQ((1u << 1) | (1u << 13) | (1u << 31) | (1u << 30), q.day_bitmap);
  MonthQuery bad{0, 2026, 0, 0};
  EXPECT_EQ(-1, SeekFileByMonth(&bad));
  // With this empty TestRoot in place, the same month that succeeded above must fail with -1,
  // since there is no DVR tree to read.
  TestRoot no_tree;
  MonthQuery none{0, 2026, 12, 0};
  EXPECT_EQ(-1, SeekFileByMonth(&none));
}

// The conversion works in place. Each 4-byte big-endian length is overwritten with 00 00 00 01,
// and the lengths must tile the sample exactly. For example, {0,0,0,2,0x65,1} has a length of 2
// that covers 0x65 and 1 and ends on the last byte. A length past the end, one to three leftover
// bytes, a zero length, or 0xffffffff gives -1.
TEST_F(OrviPlayback, EveryLengthPrefixBecomesAStartCodeWithinTheSample) {
  const struct {
    std::vector<uint8_t> in;
    int result;
    std::vector<uint8_t> out;
  } cases[] = {
      {{0, 0, 0, 2, 0x65, 1}, 0, {0, 0, 0, 1, 0x65, 1}},
      {{0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x65, 1}, 0, {0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65, 1}},  // SEI and slice
      {{0, 0, 0, 3, 0x65, 1}, -1, {}},                   // runs past the sample
      {{0, 0, 0, 1, 0x65, 0, 0}, -1, {}},                // two bytes left over
      {{0, 0, 0, 0, 0x65}, -1, {}},                      // empty unit
      {{0xff, 0xff, 0xff, 0xff, 0x65}, -1, {}},
      {{0, 0, 0, 1, 0x65, 0, 0, 0, 9, 1}, -1, {}},       // second unit too long
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data = c.in;
    EXPECT_EQ(c.result, LengthPrefixedToAnnexB(data.data(), static_cast<uint32_t>(data.size())));
    // After a failure the buffer's content is not part of the contract, so it is compared only on
    // success.
    if (c.result == 0) {
      EXPECT_EQ(c.out, data);
    }
  }
}

// A recording as our recorder writes it: H.264 in "vide" with its parameter
// sets, 16-bit PCM at 8000 Hz in "priv".
int WriteRecording(const std::string& path, const std::vector<test_support::AccessUnit>& units, size_t first,
                   size_t count) {
  // With a time scale of 90000 and a video sample duration of 3600, each picture lasts 40 ms. Each
  // audio sample is 640 bytes lasting 320 ticks at 8000 Hz, which is 320 16-bit samples, also 40
  // ms.
  MP4FileHandle file = MP4CreateEx(path.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
  if (file == MP4_INVALID_FILE_HANDLE) return -1;
  MP4SetTimeScale(file, 90000);
  MP4TrackId video = MP4_INVALID_TRACK_ID;
  MP4TrackId audio = MP4AddTrack(file, "priv", 8000);
  int pictures = 0;
  // The range is clamped to units.size(), so asking past the end writes fewer pictures rather than
  // failing.
  for (size_t i = first; i < first + count && i < units.size(); ++i) {
    std::string sample;
    for (const std::string& nal : units[i].nals) {
      // The NAL type is the low five bits of the first byte: 7 is a sequence parameter set and 8 a
      // picture parameter set. The first SPS creates the track, taking profile, compatibility and
      // level from bytes 1 to 3; the final 3 sets a 4-byte length field.
      int type = nal[0] & 0x1F;
      if (type == 7 && video == MP4_INVALID_TRACK_ID) {
        video = MP4AddH264VideoTrack(file, 90000, 3600, 320, 240, nal[1], nal[2], nal[3], 3);
        MP4AddH264SequenceParameterSet(file, video, reinterpret_cast<const uint8_t*>(nal.data()),
                                       static_cast<uint16_t>(nal.size()));
      } else if (type == 8 && video != MP4_INVALID_TRACK_ID) {
        MP4AddH264PictureParameterSet(file, video, reinterpret_cast<const uint8_t*>(nal.data()),
                                      static_cast<uint16_t>(nal.size()));
      } else if (type != 7 && type != 8) {
        // Every other unit gets a 4-byte big-endian length before it, matching the length field
        // size declared for the track.
        uint32_t n = static_cast<uint32_t>(nal.size());
        sample += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
        sample += nal;
      }
    }
    // Units before the first SPS, or units holding only parameter sets, write no video or audio
    // and are not counted.
    if (video == MP4_INVALID_TRACK_ID || sample.empty()) continue;
    MP4WriteSample(file, video, reinterpret_cast<const uint8_t*>(sample.data()), static_cast<uint32_t>(sample.size()),
                   3600, 0, units[i].key);
    // One audio sample goes with each picture, filled with the unit's index, so 25 pictures give
    // 25 × 640 audio bytes.
    std::vector<uint8_t> pcm(640, static_cast<uint8_t>(i));
    MP4WriteSample(file, audio, pcm.data(), 640, 320, 0, true);
    ++pictures;
  }
  MP4Close(file, 0);
  // The return is the number of pictures written; -1 means only that the file could not be
  // created.
  return pictures;
}

// The stand-in session: what the session manager would send.
struct Sink {
  std::mutex lock;
  std::string video;  // Annex B as sent
  std::vector<uint64_t> stamps;
  std::vector<uint32_t> types;
  uint32_t audio_bytes = 0;
  std::vector<uint32_t> audio_codecs;
  std::vector<std::vector<uint8_t>> replies;  // channel 0
  std::string download;                       // channel 3
  // The bits the fourth op reports for the session; they start with video and audio wanted, and a
  // test can clear them.
  std::atomic<uint32_t> bits{PB_BIT_VIDEO | PB_BIT_AUDIO};
  // Set only by the fifth op, which also clears bits, so after that call the session reports
  // nothing wanted.
  std::atomic<int> finished{0};
};
Sink* sink = nullptr;

// The lambdas capture nothing, so they convert to plain function pointers. Each one reads the
// global sink, which must therefore point at a live Sink while these ops are installed.
const PbSessionOps kOps = {
    [] { return 4u; },
    [](int) { return 1; },
    [](int) { return 1; },
    [](int) { return sink->bits.load(); },
    [](int) {
      sink->bits = 0;
      sink->finished = 1;
    },
    [](int, const PbVideoFrame* frame, uint64_t timestamp) {
      std::lock_guard<std::mutex> guard(sink->lock);
      sink->video.append(reinterpret_cast<const char*>(frame->data), frame->size);
      sink->stamps.push_back(timestamp);
      sink->types.push_back(frame->type);
      return 0;
    },
    [](int, uint32_t codec, const uint8_t*, uint32_t size, uint64_t) {
      std::lock_guard<std::mutex> guard(sink->lock);
      sink->audio_bytes += size;
      sink->audio_codecs.push_back(codec);
      return 0;
    },
    [](int, int channel, const uint8_t* data, uint32_t len) {
      std::lock_guard<std::mutex> guard(sink->lock);
      if (channel == 0) sink->replies.emplace_back(data, data + len);
      if (channel == 3) sink->download.append(reinterpret_cast<const char*>(data), len);
      // Returning the full length tells the caller that every byte was sent.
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

// sink is set before the ops are installed because every op dereferences it. The day query then
// runs so that StartPlayback and StartDownload find the day's recordings.
void OrviPlayback::ServeDay(Sink* local) {
  sink = local;
  orvi_ipc_playback_set_session_ops(&kOps);
  DayQuery q{0, 2026, 12, 13, nullptr, 0};
  ASSERT_EQ(0, SeekFileInfoByDate(&q));
  free(q.answer);
}

TEST_F(OrviPlayback, TwoRecordingsPlayIntoTheSessionAndTheDayEndsFinished) {
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  ASSERT_GE(units.size(), 50u);
  // Writing .keep creates the day folder that MP4CreateEx needs on the host path.
  root.WriteFile("/mnt/sdcard/DVR/20261213/.keep", "");
  int first = WriteRecording(root.Host("/mnt/sdcard/DVR/20261213/100000_100002.mp4"), units, 0, 25);
  int second = WriteRecording(root.Host("/mnt/sdcard/DVR/20261213/100010_100012.mp4"), units, 25, 25);
  ASSERT_EQ(25, first);
  ASSERT_EQ(25, second);
  Sink local;
  ServeDay(&local);
  uint8_t request[PB_CMD_HEADER_LEN] = {0x78, 0x56, 0x34, 0x12, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 8, 0, 0, 0};
  // The 5 given here comes back as the word at offset 20 of the reply.
  ASSERT_EQ(0, orvi_ipc_playback_mark(2, request, 5));
  // A 1 ms step lets 50 pictures play well within the wait below.
  Orvi_SetPlaybackStepMs(1);
  uint32_t start = Utc(2026, 12, 13, 10, 0, 0), end = Utc(2026, 12, 13, 10, 0, 2);
  // No recording ends at end + 1, so the range is refused outright.
  EXPECT_EQ(-1, StartPlayback(start, start, end + 1, 2));  // no such recording
  ASSERT_EQ(0, StartPlayback(start, start, end, 2));
  ASSERT_TRUE(WaitUntil([&] { return local.finished.load() == 1 && !Orvi_IsPlaying(); }, 30000));
  StopPlayback();

  std::lock_guard<std::mutex> guard(local.lock);
  ASSERT_EQ(50u, local.stamps.size());
  // Sync samples go as I-frames with their parameter sets; stamps in microseconds, rising.
  EXPECT_EQ(1u, local.types[0]);
  EXPECT_EQ(1u, local.types[25]);
  EXPECT_EQ(static_cast<uint64_t>(start) * 1000000, local.stamps[0]);
  // The second file's stamps restart from its own name, 10:00:10, so the gap between the
  // recordings is kept rather than closed up.
  EXPECT_EQ(static_cast<uint64_t>(Utc(2026, 12, 13, 10, 0, 10)) * 1000000, local.stamps[25]);
  // 40000 µs is one picture: 3600 / 90000 s.
  EXPECT_EQ(static_cast<uint64_t>(start) * 1000000 + 40000, local.stamps[1]);
  for (size_t i = 1; i < local.stamps.size(); ++i) EXPECT_LT(local.stamps[i - 1], local.stamps[i]) << i;
  EXPECT_EQ(50u * 640, local.audio_bytes);
  for (uint32_t codec : local.audio_codecs) EXPECT_EQ(129u, codec);  // 16-bit PCM
  // The day's end went to the app: operation 3 with {playback index, 3}.
  ASSERT_EQ(1u, local.replies.size());
  const std::vector<uint8_t>& reply = local.replies[0];
  ASSERT_EQ(28u, reply.size());
  EXPECT_EQ(0, memcmp(reply.data(), request, 8));
  EXPECT_EQ(1u, U32(reply.data() + 8));
  EXPECT_EQ(3, reply[12]);
  EXPECT_EQ(3, reply[14] | reply[15] << 8);
  EXPECT_EQ(8u, U32(reply.data() + 16));
  EXPECT_EQ(5u, U32(reply.data() + 20));
  EXPECT_EQ(3u, U32(reply.data() + 24));

  // ffprobe decodes every picture that was sent.
  root.WriteFile("/sink.h264", local.video);
  test_support::ProgramResult probe = test_support::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,nb_read_frames,width,height", "-of", "csv=p=0",
                                    root.Host("/sink.h264")},
                                   std::chrono::seconds(30));
  EXPECT_EQ(0, probe.status);
  // ffprobe ends its line with a newline, so the output is trimmed before comparing.
  EXPECT_EQ("h264,320,240,50", probe.output.substr(0, probe.output.find_last_not_of("\n") + 1));
  sink = nullptr;
}

// The recorder's start-up sweep leaves the day list only recordings that play:
// files a crash or a full card cut off before their index was written, and
// empty ones, are no longer offered.
TEST_F(OrviPlayback, AfterTheRecordersSweepTheDayListOffersOnlyRecordingsThatPlay) {
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  const std::string day = "/mnt/sdcard/DVR/20261213/";
  // A card node, a partition node and a mount line let the sweep see a mounted card.
  root.WriteFile("/dev/mmcblk0", "");
  root.WriteFile("/dev/mmcblk0p1", "");
  root.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
  root.WriteFile(day + ".keep", "");
  ASSERT_EQ(25, WriteRecording(root.Host(day + "100000_100002.mp4"), units, 0, 25));
  const std::string whole = root.ReadFile(day + "100000_100002.mp4");
  // Half of a valid file stands for a recording cut off before its index was written.
  root.WriteFile(day + "090000_090030.mp4", whole.substr(0, whole.size() / 2));  // cut off
  root.WriteFile(day + "080000_080030.mp4", "");                                 // nothing reached the card
  // The helper yields the listed count, or 0 when the call left no words.
  auto listed = [] {
    DayQuery q{0, 2026, 12, 13, nullptr, 0};
    SeekFileInfoByDate(&q);
    std::vector<uint32_t> words = Words(q);
    free(q.answer);
    return words.empty() ? 0u : words[0];
  };
  // Before the sweep, all three names are listed, since listing goes by name alone.
  ASSERT_EQ(3u, listed());

  // The sweep reports the two files it dealt with: the cut-off one is renamed with .unfinished,
  // and the empty one is removed.
  EXPECT_EQ(2, SweepUnfinishedRecordings());
  ASSERT_EQ(1u, listed());
  DayEntry entries[4];
  ASSERT_EQ(1, Orvi_DayTable(entries, 4));
  EXPECT_EQ(Utc(2026, 12, 13, 10, 0, 0), entries[0].start_utc);
  Mp4Header header;
  ASSERT_EQ(0, ReadMP4Header(entries[0].path.c_str(), &header));
  EXPECT_EQ(25u, header.video_samples);
  CloseMP4Header(&header);
  EXPECT_TRUE(root.Exists(day + "090000_090030.mp4.unfinished"));
  EXPECT_FALSE(root.Exists(day + "080000_080030.mp4"));
}

TEST_F(OrviPlayback, PlaybackStopsWhenTheSessionNoLongerPlays) {
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  root.WriteFile("/mnt/sdcard/DVR/20261213/.keep", "");
  ASSERT_EQ(25, WriteRecording(root.Host("/mnt/sdcard/DVR/20261213/100000_100002.mp4"), units, 0, 25));
  Sink local;
  // With no bits reported, playback must end on its own without the finish op ever being called.
  local.bits = 0;  // connected, not playing: every frame is refused (-6)
  ServeDay(&local);
  uint32_t start = Utc(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(0, StartPlayback(start, start, start + 2, 1));
  ASSERT_TRUE(WaitUntil([] { return !Orvi_IsPlaying(); }, 10000));
  StopPlayback();
  EXPECT_TRUE(local.stamps.empty());
  EXPECT_EQ(0, local.finished.load());
  sink = nullptr;
}

TEST_F(OrviPlayback, DownloadSendsTheRecordingsFileThenItsEnd) {
  std::string content(100000, '\0');
  // The pattern varies from byte to byte and drifts every 251 bytes, so a piece sent at the wrong
  // offset cannot match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  root.WriteFile("/mnt/sdcard/DVR/20261213/100000_100002.mp4", content);
  Sink local;
  ServeDay(&local);
  uint32_t start = Utc(2026, 12, 13, 10, 0, 0);
  // No recording starts one second after 10:00:00.
  EXPECT_EQ(-1, StartDownload(start + 1, 0, 2));  // no such recording
  uint8_t request[PB_CMD_HEADER_LEN] = {0x78, 0x56, 0x34, 0x12, 0x55, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 16, 0, 0, 0};
  // 0x55 is the request id that each piece header must carry at offset 24.
  ASSERT_EQ(0, orvi_ipc_download_begin(2, request, 0x55));
  ASSERT_EQ(0, StartDownload(start, start + 2, 2));
  // Client 3 has no download, so the stop fails and client 2's download goes on.
  EXPECT_EQ(-1, Orvi_DownloadControl(3, ORVI_DOWNLOAD_STOP));  // another client's download is not this one
  ASSERT_TRUE(WaitUntil([] { return !Orvi_IsDownloading(); }, 30000));
  EXPECT_EQ(0, Orvi_DownloadControl(2, ORVI_DOWNLOAD_STOP));

  std::lock_guard<std::mutex> guard(local.lock);
  // Pieces behind their headers: type 0, size, offset and file size as u64, the request id.
  std::string got;
  const std::string& dl = local.download;
  // The loop stops once less than a header remains. Each header's 64-bit offset must equal the
  // bytes collected so far, so pieces have to arrive in order with no gap or overlap.
  for (size_t at = 0; at + PB_DOWNLOAD_HEADER_LEN <= dl.size();) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(dl.data() + at);
    uint32_t size = U32(h + 4);
    EXPECT_EQ(0u, U32(h));
    EXPECT_EQ(got.size(), U32(h + 8) | static_cast<uint64_t>(U32(h + 12)) << 32);
    EXPECT_EQ(content.size(), U32(h + 16));
    EXPECT_EQ(0x55u, U32(h + 24));
    // An ASSERT here stops the loop before it appends past the end of the stream.
    ASSERT_LE(at + PB_DOWNLOAD_HEADER_LEN + size, dl.size());
    got.append(dl, at + PB_DOWNLOAD_HEADER_LEN, size);
    at += PB_DOWNLOAD_HEADER_LEN + size;
  }
  EXPECT_TRUE(got == content);
  // The end: operation 1 with {0, 1, 3}.
  ASSERT_EQ(1u, local.replies.size());
  const std::vector<uint8_t>& reply = local.replies[0];
  ASSERT_EQ(32u, reply.size());
  EXPECT_EQ(1, reply[14]);
  EXPECT_EQ(0u, U32(reply.data() + 20));
  EXPECT_EQ(1u, U32(reply.data() + 24));
  EXPECT_EQ(3u, U32(reply.data() + 28));
  sink = nullptr;
}

}  // namespace
