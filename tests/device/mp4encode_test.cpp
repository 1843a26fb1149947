// MP4 recording: an alarm recording through the writer queue with the cached
// pictures in front, its tracks and durations (read by ffprobe, ffmpeg, faad
// and our reader), the video writers' rules, file names and day folders, the
// writer queue's message types, stops from other threads (and of a writer
// whose queue is gone) and a missing card.
#include "Media/mp4Encode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "AudioTestSupport.h"
#include "BoardFixture.h"
#include "Common/FileUtil.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "JoiningThread.h"
#include "Media/Audio.h"
#include "Media/GopCache.h"
#include "Media/StreamPump.h"
#include "Media/Video.h"
#include "MediaFixture.h"
#include "PrivateMounts.h"
#include "RunProgram.h"
#include "mi/mi_snr.h"
#include "mp4v2/mp4v2.h"
#include "platform/Clock.h"

namespace {
struct AccessUnit {
  std::vector<uint8_t> data;  // units behind 4-byte start codes, as the encoder gives them
  int nal_type;
  uint64_t pts;
};

constexpr uint64_t kPictureUs = 100000;  // 10 pictures a second

// Access units of an encoded test picture: parameter sets and slices only,
// an IDR every `gop` pictures.
std::vector<AccessUnit> EncodeStream(const TestRoot& root, bool h265, int pictures, int gop) {
  std::string path = root.Host(h265 ? "/stream.h265" : "/stream.h264");
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=160x96:rate=10",
                                   "-frames:v",
                                   std::to_string(pictures),
                                   "-threads",
                                   "1",
                                   "-bf",
                                   "0",
                                   "-g",
                                   std::to_string(gop),
                                   "-sc_threshold",
                                   "0",
                                   "-pix_fmt",
                                   "yuv420p"};
  const std::vector<std::string> h264_args = {
      "-c:v", "libx264", "-x264-params", "sliced-threads=0:slices=1:repeat-headers=1", "-f", "h264"};
  const std::vector<std::string> h265_args = {
      "-c:v",         "libx265",
      "-x265-params", "log-level=error:bframes=0:open-gop=0:scenecut=0:frame-threads=1:repeat-headers=1",
      "-f",           "hevc"};
  for (const std::string& arg : h265 ? h265_args : h264_args) argv.push_back(arg);
  argv.push_back(path);
  int status = -1;
  RunProgram(argv, &status, true);
  EXPECT_EQ(status, 0);
  std::string stream = root.ReadFile(h265 ? "/stream.h265" : "/stream.h264");
  std::vector<AccessUnit> units;
  AccessUnit pending{{}, 0, 0};
  for (const std::string& nal : test_support::SplitAnnexB(stream)) {
    if (nal.empty()) continue;
    std::vector<uint8_t> unit(4 + nal.size());
    unit[3] = 1;
    std::copy(nal.begin(), nal.end(), unit.begin() + 4);
    int type = h265 ? (unit[4] >> 1) & 0x3F : unit[4] & 0x1F;
    bool parameters = h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    bool slice = h265 ? type <= 21 : (type == 1 || type == 5);
    if (!parameters && !slice) continue;
    if (h265 && (type == 19 || type == 20)) {
      unit[4] = static_cast<uint8_t>((unit[4] & 0x81) | (19 << 1));  // the SoC marks every IDR as 19
      type = 19;
    }
    pending.data.insert(pending.data.end(), unit.begin(), unit.end());
    if (slice) {
      pending.nal_type = type;
      pending.pts = 5000000 + units.size() * kPictureUs;
      units.push_back(pending);
      pending = AccessUnit{{}, 0, 0};
    }
  }
  return units;
}

void IgnoreUnit(int, const uint8_t*, size_t) {}

// The pump with only the recorder behind it.
const StreamPumpConsumers kToRecorder = {
    IgnoreUnit,
    IgnoreUnit,
    IgnoreUnit,
    IgnoreUnit,
    MP4EncoderSendFrame,
    [](int, const MediaFrame*) { return 0; },
    [] { return 1; },
    IsMP4Recording,
    [] { return 0; },
    [](int, int) {},
};

void Pump(const AccessUnit& unit) {
  StreamPumpHandlePacket(
      1, VideoPacket{unit.data.data(), static_cast<uint32_t>(unit.data.size()), unit.pts, unit.nal_type});
}

void SetClock(int year, int month, int day, int hour, int minute, int second) {
  struct tm calendar {};
  calendar.tm_year = year - 1900;
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  struct timeval tv {
    timegm(&calendar), 0
  };
  Plat_SetClock(&tv);
}

struct RecordBoard : BoardFixture {
  LogLines log;
  explicit RecordBoard(int codec_setting = 0) {
    root.WriteFile("/dev/mmcblk0", "");
    root.WriteFile("/dev/mmcblk0p1", "");
    root.WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n");
    root.WriteFile("/sim/sdcard.ini", "capacity_kb=8388608\n");
    root.WriteFile("/mnt/sdcard/.keep", "");
    SetVideoEncodeType(codec_setting);
    StreamPumpSetConsumers(&kToRecorder);
    SetClock(2024, 5, 6, 10, 30, 0);
  }
  // The writer thread a case started ends with the case, before its root
  // goes: nothing of it (its start-up sweep included) reads the next case's.
  ~RecordBoard() {
    AudioUnInit();
    MP4WriterStop();
    MP4RecordStop();
    StreamPumpSetConsumers(nullptr);
  }
  // The recordings of a day folder.
  std::vector<std::string> Files(const std::string& day) const {
    std::vector<std::string> names;
    DIR* dir = opendir(root.Host("/mnt/sdcard/DVR/" + day).c_str());
    while (struct dirent* entry = dir ? readdir(dir) : nullptr)
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    if (dir) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

double ProbeValue(const std::string& probe, const std::string& stream_type, const std::string& key) {
  // "-show_entries stream=codec_type,...": one block per stream in order.
  std::regex block("codec_type=" + stream_type + "[\\s\\S]*?" + key + "=([0-9.]+)");
  std::smatch match;
  if (!std::regex_search(probe, match, block)) return -1;
  return atof(match[1].str().c_str());
}
}  // namespace

TEST(Mp4Record, AnAlarmRecordingHoldsTheCachedPicturesAndTheMicrophone) {
  RecordBoard board;
  std::vector<AccessUnit> units = EncodeStream(board.root, false, 56, 20);
  ASSERT_EQ(units.size(), 56u);
  // The encoding may take seconds on a loaded machine: the clock starts after it.
  SetClock(2024, 5, 6, 10, 30, 0);
  ASSERT_EQ(MP4WriterStart(), 0);
  AudioInit();
  // 46 pictures cached: the previous group (20..39) and the current one (40..45), 2.5 s.
  for (size_t i = 0; i < 46; ++i) Pump(units[i]);
  ASSERT_EQ(AlarmRecordTrigger(), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_RECORD), 6000u);
  ASSERT_TRUE(WaitUntil([] { return IsMP4Recording() == 1; }, 3000));
  EXPECT_TRUE(board.log.Mentions("PreRecordTime = 2500 AACFrameCnt = 19 PCMFrameCnt = 62"));
  EXPECT_TRUE(board.log.Mentions("MP4 File Path: /mnt/sdcard/DVR/20240506"));
  // A second alarm within the minute starts nothing.
  EXPECT_EQ(AlarmRecordTrigger(), -1);
  // One more second of pictures at the camera's pace, and the microphone meanwhile.
  for (size_t i = 46; i < 56; ++i) {
    Pump(units[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Timer 7 runs out.
  StartTimeTask(TIMER_RECORD, 1);
  TimeTaskTick();
  EXPECT_EQ(IsMP4Recording(), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_RECORD));

  std::vector<std::string> files = board.Files("20240506");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("103000_1030[0-5][0-9]\\.mp4"))) << files[0];
  std::string path = board.root.Host("/mnt/sdcard/DVR/20240506/" + files[0]);
  int status = -1;
  std::string probe = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,codec_tag_string,sample_rate,channels,duration", "-of",
                                  "default=noprint_wrappers=1", path},
                                 &status);
  ASSERT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_tag_string=priv"), std::string::npos) << probe;
  EXPECT_NEAR(ProbeValue(probe, "video", "duration"), 3.5, 0.01) << probe;
  EXPECT_NEAR(ProbeValue(probe, "audio", "duration"), 3.5, 0.5) << probe;
  EXPECT_EQ(ProbeValue(probe, "audio", "sample_rate"), 8000);
  EXPECT_EQ(ProbeValue(probe, "audio", "channels"), 1);
  std::string errors = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &status, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");

  // Our reader: the pictures from the first cached key frame on, the silent
  // lead and the captured PCM.
  MP4FileHandle file = MP4Read(path.c_str());
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  MP4TrackId pcm = MP4FindTrackId(file, 0, "priv", 0);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, video), 36u);
  EXPECT_EQ(MP4GetTrackDuration(file, video), 35u * 9000u);
  bool sync = false;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(MP4ReadSample(file, video, 1, &bytes, &size, nullptr, nullptr, nullptr, &sync));
  EXPECT_TRUE(sync);
  MP4Free(bytes);
  EXPECT_GT(MP4GetTrackNumberOfSamples(file, pcm), 62u + 15u);
  MP4Close(file, 0);

  // The AAC track decodes with faad: the silent lead, then the microphone's tone.
  std::string adts = board.root.Host("/audio.aac");
  RunProgram({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "adts", adts}, &status, true);
  ASSERT_EQ(status, 0);
  std::string wav_path = board.root.Host("/audio.wav");
  if (!HaveProgram("faad")) GTEST_SKIP() << "no faad program";
  RunProgram({"faad", "-q", "-o", wav_path, adts}, &status, true);
  ASSERT_EQ(status, 0);
  std::string wav = board.root.ReadFile("/audio.wav");
  ASSERT_GT(wav.size(), 44u);
  const auto* header = reinterpret_cast<const uint8_t*>(wav.data());
  unsigned channels = header[22], rate = header[24] | header[25] << 8;
  std::vector<int16_t> first;
  const auto* all = reinterpret_cast<const int16_t*>(wav.data() + 44);
  for (size_t i = 0; i + channels <= (wav.size() - 44) / 2; i += channels) first.push_back(all[i]);
  double seconds = static_cast<double>(first.size()) / rate;
  EXPECT_NEAR(seconds, 3.5, 0.6);
  // The lead is silent; the end holds the 1000 Hz tone the microphone hears.
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + rate, [](int16_t s) { return std::abs(s) < 50; }));
  size_t tail = rate / 4;
  EXPECT_NEAR(ToneHz(first.data() + first.size() - tail - rate / 8, tail, rate), 1000.0, 30.0);
}

TEST(Mp4Record, AnH265RecordingTakesThePictureTimeFromTheSensor) {
  RecordBoard board(1);
  std::vector<AccessUnit> units = EncodeStream(board.root, true, 20, 10);
  ASSERT_EQ(units.size(), 20u);
  for (size_t i = 0; i < 15; ++i) Pump(units[i]);
  ASSERT_EQ(MP4RecordStart(), 0);
  for (size_t i = 15; i < 20; ++i) {
    MP4RecordWriteFrame(kMP4FrameH265, units[i].data.data(), static_cast<uint32_t>(units[i].data.size()), units[i].pts);
  }
  MP4RecordStop();
  std::vector<std::string> files = board.Files("20240506");
  ASSERT_EQ(files.size(), 1u);
  std::string path = board.root.Host("/mnt/sdcard/DVR/20240506/" + files[0]);
  MP4FileHandle file = MP4Read(path.c_str());
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  EXPECT_STREQ(MP4GetTrackMediaDataName(file, video), "hvc1");
  // The cached groups (0..9 and 10..14), then 15..19, each for the time of
  // a picture at the sensor's rate.
  MI_U32 fps = 0;
  if (MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps) != MI_SUCCESS || fps == 0) fps = 25;
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, video), 20u);
  EXPECT_EQ(MP4GetTrackDuration(file, video), 20u * (90000u / fps));
  uint8_t **vps = nullptr, **sps = nullptr, **pps = nullptr;
  uint32_t *vps_sizes = nullptr, *sps_sizes = nullptr, *pps_sizes = nullptr;
  ASSERT_TRUE(MP4GetTrackH265SeqPictHeaders(file, video, &vps, &vps_sizes, &sps, &sps_sizes, &pps, &pps_sizes));
  EXPECT_EQ((vps[0][0] >> 1) & 0x3F, 32);
  MP4FreeH265SeqPictHeaders(vps, vps_sizes, sps, sps_sizes, pps, pps_sizes);
  MP4Close(file, 0);
  int status = -1;
  std::string errors = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &status, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
}

TEST(Mp4Record, H264WriterRules) {
  RecordBoard board;
  std::vector<AccessUnit> units = EncodeStream(board.root, false, 6, 10);
  ASSERT_EQ(units.size(), 6u);
  ASSERT_EQ(MP4RecordStart(), 0);  // nothing cached
  EXPECT_TRUE(board.log.Mentions("PreRecordTime = 0 AACFrameCnt = 0 PCMFrameCnt = 0"));
  // The IDR's units, found as the pump finds them.
  NalInfo nal;
  ASSERT_EQ(ParseH264Nal(units[0].data.data(), static_cast<uint32_t>(units[0].data.size()), &nal), 0);
  auto write = [](const uint8_t* data, uint32_t length, uint64_t pts) {
    MP4RecordWriteFrame(kMP4FrameH264, data, length, pts);
  };
  static const uint8_t kPcm[640] = {};
  // Before the parameter sets: a picture and PCM are dropped; a PPS alone waits for its SPS.
  write(units[1].data.data(), static_cast<uint32_t>(units[1].data.size()), 0);
  MP4RecordWriteFrame(kMP4FramePCM, kPcm, sizeof(kPcm), 0);
  write(nal.pps, nal.pps_length, 0);
  write(nal.sps, nal.sps_length, 1000000);
  write(nal.pps, nal.pps_length, 1000000);
  MP4RecordWriteFrame(kMP4FramePCM, kPcm, sizeof(kPcm), 0);
  // Picture durations from the PTS gaps; more than a second apart takes the
  // nominal 3600, no gap gives 0.
  const struct {
    uint64_t pts;
    uint32_t duration;
  } pictures[] = {{1000000, 0}, {1040000, 3600}, {1140000, 9000}, {3140000, 3600}, {3140000, 0}};
  write(nal.idr, nal.idr_length, pictures[0].pts);
  for (size_t i = 1; i < 5; ++i)
    write(units[i].data.data(), static_cast<uint32_t>(units[i].data.size()), pictures[i].pts);
  // Units the writer does not take: type 0 and above 8.
  const uint8_t kOther[] = {0, 0, 0, 1, 0x06, 0x05, 0x01};
  write(kOther, sizeof(kOther), 4000000);
  write(kOther, 3, 4000000);
  MP4RecordWriteFrame(kMP4FrameAAC, kOther, 7, 0);  // a bare ADTS header
  MP4RecordStop();

  std::vector<std::string> files = board.Files("20240506");
  ASSERT_EQ(files.size(), 1u);
  MP4FileHandle file = MP4Read(board.root.Host("/mnt/sdcard/DVR/20240506/" + files[0]).c_str());
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  ASSERT_EQ(MP4GetTrackNumberOfSamples(file, video), 5u);
  EXPECT_EQ(MP4GetTrackVideoWidth(file, video), 1280);
  for (MP4SampleId id = 1; id <= 5; ++id) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Duration duration = 0;
    bool sync = false;
    ASSERT_TRUE(MP4ReadSample(file, video, id, &bytes, &size, nullptr, &duration, nullptr, &sync));
    EXPECT_EQ(duration, pictures[id - 1].duration) << id;
    EXPECT_EQ(sync, id == 1) << id;
    // The start code became the unit's length.
    EXPECT_EQ(static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]), size - 4);
    MP4Free(bytes);
  }
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, MP4FindTrackId(file, 0, "priv", 0)), 1u);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0)), 0u);
  MP4Close(file, 0);
}

namespace {
// The one recording of the test day: its single video track is of the codec
// (the sample entry's name), has `samples` pictures and decodes without an
// error. The track's first parameter set is returned.
std::string CheckOneVideoTrack(const RecordBoard& board, const char* sample_entry, uint32_t samples) {
  std::vector<std::string> files = board.Files("20240506");
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return "";
  std::string path = board.root.Host("/mnt/sdcard/DVR/20240506/" + files[0]);
  MP4FileHandle file = MP4Read(path.c_str());
  EXPECT_NE(file, MP4_INVALID_FILE_HANDLE);
  if (file == MP4_INVALID_FILE_HANDLE) return "";
  EXPECT_EQ(MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE, 0), 1u);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  EXPECT_STREQ(MP4GetTrackMediaDataName(file, video), sample_entry);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, video), samples);
  std::string first_set;
  if (strcmp(sample_entry, "hvc1") == 0) {
    uint8_t **vps = nullptr, **sps = nullptr, **pps = nullptr;
    uint32_t *vps_sizes = nullptr, *sps_sizes = nullptr, *pps_sizes = nullptr;
    if (MP4GetTrackH265SeqPictHeaders(file, video, &vps, &vps_sizes, &sps, &sps_sizes, &pps, &pps_sizes)) {
      if (vps != nullptr && vps[0] != nullptr) first_set.assign(reinterpret_cast<char*>(vps[0]), vps_sizes[0]);
      MP4FreeH265SeqPictHeaders(vps, vps_sizes, sps, sps_sizes, pps, pps_sizes);
    }
  }
  MP4Close(file, 0);
  int status = -1;
  std::string errors = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &status, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  return first_set;
}

// The first unit of an access unit, without its start code.
std::string FirstUnit(const AccessUnit& unit) {
  const std::string bytes(unit.data.begin(), unit.data.end());
  const size_t next = bytes.find(std::string("\0\0\0\1", 4), 4);
  return bytes.substr(4, next == std::string::npos ? std::string::npos : next - 4);
}
}  // namespace

// A codec change rebuilds the encoder after the setting changed, and the
// stream pump's cache holds a group of the old codec until the new encoder's
// second key picture. A recording that starts meanwhile writes its cached
// pictures as the codec they are of: before the rebuild the old codec's, as
// a track of that codec; after it only the new codec's (an old H.264 slice
// written as H.265 reads as a VPS and spoils the track).
TEST(Mp4Record, ARecordingDuringACodecChangeStartsWithPicturesOfOneCodec) {
  struct Case {
    bool rebuilt;  // the new encoder made its first pictures
    const char* sample_entry;
    uint32_t samples;
  };
  for (const Case& test : {Case{false, "avc1", 15}, Case{true, "hvc1", 5}}) {
    RecordBoard board(0);
    GopCacheResetForTest();
    std::vector<AccessUnit> h264 = EncodeStream(board.root, false, 15, 10);
    std::vector<AccessUnit> h265 = EncodeStream(board.root, true, 5, 10);
    ASSERT_EQ(h264.size(), 15u);
    ASSERT_EQ(h265.size(), 5u);
    for (const AccessUnit& unit : h264) Pump(unit);
    SetVideoEncodeType(1);
    if (test.rebuilt) {
      for (const AccessUnit& unit : h265) Pump(unit);
    }
    ASSERT_EQ(MP4RecordStart(), 0);
    MP4RecordStop();
    const std::string vps = CheckOneVideoTrack(board, test.sample_entry, test.samples);
    if (test.rebuilt) {
      EXPECT_EQ(vps, FirstUnit(h265[0])) << "the track's VPS is the new stream's";
    }
  }
  GopCacheResetForTest();
}

// A recording that runs while the codec changes keeps the codec it started
// with: pictures of the new encoder stay out of it (they would add a second,
// broken video track).
TEST(Mp4Record, ARunningRecordingKeepsItsCodecAcrossAChange) {
  RecordBoard board(0);
  std::vector<AccessUnit> h264 = EncodeStream(board.root, false, 15, 20);  // one group
  std::vector<AccessUnit> h265 = EncodeStream(board.root, true, 5, 10);
  ASSERT_EQ(h264.size(), 15u);
  ASSERT_EQ(h265.size(), 5u);
  for (size_t i = 0; i < 10; ++i) Pump(h264[i]);
  ASSERT_EQ(MP4RecordStart(), 0);
  for (size_t i = 10; i < 15; ++i)
    MP4RecordWriteFrame(kMP4FrameH264, h264[i].data.data(), static_cast<uint32_t>(h264[i].data.size()), h264[i].pts);
  for (const AccessUnit& unit : h265)
    MP4RecordWriteFrame(kMP4FrameH265, unit.data.data(), static_cast<uint32_t>(unit.data.size()), unit.pts);
  MP4RecordStop();
  CheckOneVideoTrack(board, "avc1", 15);
  EXPECT_TRUE(board.log.Mentions("pictures of another codec left out of the recording"));
}

TEST(Mp4Record, ClosedNamesAndDayFolders) {
  RecordBoard board;
  struct Case {
    int start[6];
    int end[6];
    const char* day;
    const char* name;
  };
  const Case cases[] = {
      {{2024, 5, 6, 10, 30, 0}, {2024, 5, 6, 10, 31, 7}, "20240506", "103000_103107.mp4"},
      // Past midnight: the folder of the start day.
      {{2024, 5, 6, 23, 59, 59}, {2024, 5, 7, 0, 0, 5}, "20240506", "235959_000005.mp4"},
      {{2024, 12, 31, 8, 0, 0}, {2024, 12, 31, 8, 1, 0}, "20241231", "080000_080100.mp4"},
  };
  for (const Case& c : cases) {
    SetClock(c.start[0], c.start[1], c.start[2], c.start[3], c.start[4], c.start[5]);
    ASSERT_EQ(MP4RecordStart(), 0);
    EXPECT_TRUE(board.root.Exists(std::string("/mnt/sdcard/DVR/") + c.day + "/" + std::string(c.name, 6) + ".mp4"));
    // A start while recording does nothing.
    EXPECT_EQ(MP4RecordStart(), 0);
    SetClock(c.end[0], c.end[1], c.end[2], c.end[3], c.end[4], c.end[5]);
    MP4RecordStop();
    EXPECT_TRUE(board.root.Exists(std::string("/mnt/sdcard/DVR/") + c.day + "/" + c.name)) << c.name;
    EXPECT_FALSE(board.root.Exists(std::string("/mnt/sdcard/DVR/") + c.day + "/" + std::string(c.name, 6) + ".mp4"));
  }
  EXPECT_EQ(board.Files("20240506").size(), 2u);
  EXPECT_EQ(board.Files("20240507").size(), 0u);
}

TEST(Mp4Record, TheWriterTakesOnlyItsOwnMessages) {
  RecordBoard board;
  ASSERT_EQ(MP4WriterStart(), 0);
  ASSERT_TRUE(WaitUntil([] { return QueueMode(kMP4WriterQueueId) == 0666; }, 2000));
  int queue = msgget(Plat_Ftok(kMP4WriterQueueId), 0);
  // A web command (type 1024) stays for the web command reader.
  struct {
    long type;
    char text[256];
  } web{1024, "web command"};
  ASSERT_EQ(msgsnd(queue, &web, sizeof(web.text), 0), 0);
  // A frame message that this process did not post is dropped, its pointer untouched.
  struct {
    long type;
    uint8_t text[100];
  } foreign{kMP4WriterMsgType, {}};
  foreign.text[0] = 2;
  uint8_t* bogus = reinterpret_cast<uint8_t*>(0x1234);
  memcpy(foreign.text + 8, &bogus, sizeof(bogus));
  foreign.text[16] = 16;
  ASSERT_EQ(msgsnd(queue, &foreign, sizeof(foreign.text), 0), 0);
  EXPECT_TRUE(WaitUntil([&board] { return board.log.Mentions("writer frame message not posted here"); }, 2000));
  // Start and stop messages, as the alarm and the web process would post them.
  ASSERT_EQ(MP4Encoder_SendStartMsg(), 0);
  ASSERT_TRUE(WaitUntil([] { return IsMP4Recording() == 1; }, 2000));
  ASSERT_EQ(MP4Encoder_SendStopMsg(), 0);
  ASSERT_TRUE(WaitUntil([] { return IsMP4Recording() == 0; }, 2000));
  EXPECT_EQ(board.Files("20240506").size(), 1u);
  decltype(web) taken{};
  ASSERT_EQ(msgrcv(queue, &taken, sizeof(taken.text), 1024, IPC_NOWAIT), static_cast<ssize_t>(sizeof(taken.text)));
  EXPECT_STREQ(taken.text, "web command");
}

// A writer whose queue is removed under it (by another process, or with the
// device's root) is still waited for, so that nothing of it runs on after the
// stop: here it is held in its start-up sweep at the card's device node, a
// pipe that opens once the test opens its other end.
TEST(Mp4Record, AStopWaitsForAWriterWhoseQueueIsGone) {
  RecordBoard board;
  const std::string card = board.root.Host("/dev/mmcblk0");
  ASSERT_EQ(unlink(card.c_str()), 0);
  ASSERT_EQ(mkfifo(card.c_str(), 0600), 0);
  ASSERT_EQ(MP4WriterStart(), 0);
  ASSERT_EQ(msgctl(msgget(Plat_Ftok(kMP4WriterQueueId), 0), IPC_RMID, nullptr), 0);
  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped] {
    MP4WriterStop();
    stopped = true;
  });
  EXPECT_FALSE(WaitUntil([&stopped] { return stopped.load(); }, 200)) << "returned while the writer was held";
  int other_end = open(card.c_str(), O_WRONLY | O_CLOEXEC);  // the sweep goes on
  if (other_end >= 0) close(other_end);
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(Mp4Record, StopsFromOtherThreadsWhileTheWriterWrites) {
  RecordBoard board;
  std::vector<AccessUnit> units = EncodeStream(board.root, false, 30, 10);
  ASSERT_EQ(MP4WriterStart(), 0);
  std::atomic<bool> feeding{true};
  test_support::JoiningThread pump(
      [&units, &feeding] {
        for (size_t i = 0; feeding; i = (i + 1) % units.size()) {
          AccessUnit unit = units[i];
          unit.pts = 5000000 + i * kPictureUs;
          Pump(unit);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      },
      [&feeding] { feeding = false; });
  for (int round = 0; round < 5; ++round) {
    SetClock(2024, 5, 6, 11, round, 0);
    ASSERT_EQ(MP4Encoder_SendStartMsg(), 0);
    ASSERT_TRUE(WaitUntil([] { return IsMP4Recording() == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetClock(2024, 5, 6, 11, round, 30);
    // The timer's stop and the writer's own stop meet: the lock stays usable.
    std::thread stopper(MP4RecordStop);
    MP4Encoder_SendStopMsg();
    MP4RecordStop();
    stopper.join();
    EXPECT_EQ(IsMP4Recording(), 0);
  }
  std::vector<std::string> files = board.Files("20240506");
  ASSERT_EQ(files.size(), 5u);
  for (const std::string& name : files) {
    EXPECT_TRUE(std::regex_match(name, std::regex("110[0-4]00_110[0-4]30\\.mp4"))) << name;
    MP4FileHandle file = MP4Read(board.root.Host("/mnt/sdcard/DVR/20240506/" + name).c_str());
    EXPECT_NE(file, MP4_INVALID_FILE_HANDLE) << name;
    MP4Close(file, 0);
  }
}

TEST(Mp4Record, WithoutACardNothingStartsAndAStopOnlyLetsGoOfTheFile) {
  RecordBoard board;
  ASSERT_EQ(MP4RecordStart(), 0);
  unlink(board.root.Host("/dev/mmcblk0").c_str());
  EXPECT_EQ(AlarmRecordTrigger(), -1);
  MP4RecordStop();
  EXPECT_EQ(IsMP4Recording(), 0);
  EXPECT_EQ(board.Files("20240506"), std::vector<std::string>{"103000.mp4"});
  EXPECT_EQ(AlarmRecordTrigger(), -1);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_RECORD));
  // Without a card the free-space keeper refuses, and so does the start.
  EXPECT_EQ(MP4RecordStart(), -1);
  EXPECT_TRUE(board.log.Mentions("free size error"));
}

// What the last run left half-written is set aside or removed at the writer's
// start, so that every "hhmmss_hhmmss.mp4" a playback list offers plays.
TEST(Mp4Record, TheStartUpSweepLeavesOnlyWholeRecordingsUnderTheirNames) {
  RecordBoard board;
  std::vector<AccessUnit> units = EncodeStream(board.root, false, 10, 10);
  for (const AccessUnit& unit : units) Pump(unit);
  SetClock(2024, 5, 6, 10, 30, 0);
  ASSERT_EQ(MP4RecordStart(), 0);
  SetClock(2024, 5, 6, 10, 30, 10);
  MP4RecordStop();
  const std::string day = "/mnt/sdcard/DVR/20240506/";
  const std::string whole = board.root.ReadFile(day + "103000_103010.mp4");
  ASSERT_GT(whole.size(), 1000u);
  struct Case {
    const char* folder;
    const char* name;
    std::string content;
    const char* left;  // the name the file has afterwards, "" when it is gone
  } cases[] = {
      {"20240506", "090000_090100.mp4", whole.substr(0, whole.size() - 100), "090000_090100.mp4.unfinished"},
      {"20240506", "091000_091030.mp4", whole + "abc", "091000_091030.mp4.unfinished"},
      {"20240506", "091500.mp4", whole.substr(0, 2000), "091500.mp4.unfinished"},  // killed while recording
      {"20240506", "092000.mp4", whole, "092000.mp4.unfinished"},
      {"20240505", "080000_080010.mp4", "", ""},  // nothing reached the card
      {"20240505", "081500.mp4", "", ""},
      {"20240505", "082000_082030.mp4", whole, "082000_082030.mp4"},
      {"20240505", "notes.txt", "x", "notes.txt"},  // not a recording of ours
      {"20240505", "083000_083030.mp4.bak", "", "083000_083030.mp4.bak"},
      {"2024050", "090000_090100.mp4", "", "090000_090100.mp4"},  // not a day folder
  };
  auto path = [](const char* folder, const char* name) {
    return std::string("/mnt/sdcard/DVR/") + folder + "/" + name;
  };
  for (const Case& c : cases) board.root.WriteFile(path(c.folder, c.name), c.content);
  // A link is never followed nor moved.
  ASSERT_EQ(symlink(board.root.Host(day + "090000_090100.mp4").c_str(),
                    board.root.Host("/mnt/sdcard/DVR/20240505/084000_084010.mp4").c_str()),
            0);

  EXPECT_EQ(SweepUnfinishedRecordings(), 6);
  for (const Case& c : cases) {
    bool kept = strcmp(c.name, c.left) == 0;
    EXPECT_EQ(board.root.Exists(path(c.folder, c.name)), kept) << c.name;
    if (!kept && c.left[0] != '\0') {
      EXPECT_TRUE(board.root.Exists(path(c.folder, c.left))) << c.name;
    }
    if (c.left[0] == '\0') {
      EXPECT_FALSE(board.root.Exists(path(c.folder, c.name) + ".unfinished")) << c.name;
    }
  }
  EXPECT_EQ(board.Files("20240505"),
            (std::vector<std::string>{"082000_082030.mp4", "083000_083030.mp4.bak", "084000_084010.mp4", "notes.txt"}));
  EXPECT_TRUE(board.log.Mentions("recording without its index set aside as " + day + "091500.mp4.unfinished"));
  EXPECT_TRUE(board.log.Mentions("empty recording /mnt/sdcard/DVR/20240505/081500.mp4 removed"));

  // The recording being written is left alone.
  SetClock(2024, 5, 6, 11, 0, 0);
  ASSERT_EQ(MP4RecordStart(), 0);
  EXPECT_EQ(SweepUnfinishedRecordings(), 0);
  EXPECT_TRUE(board.root.Exists(day + "110000.mp4"));
  MP4RecordStop();
}

// A card that is full, or fills while recording, never leaves a file under
// the closed name: an empty one is removed, a cut-off one set aside.
TEST(Mp4Record, AFullCardLeavesNoRecordingUnderAClosedName) {
  if (!InPrivateMounts()) return;
  RecordBoard board;
  std::vector<AccessUnit> units = EncodeStream(board.root, false, 30, 10);
  SmallFileSystem card(board.root.Host("/mnt/sdcard"), 192);
  ASSERT_TRUE(card.mounted());
  ASSERT_EQ(MP4WriterStart(), 0);
  struct Case {
    bool full_from_the_start;
    int minute;
    const char* left;  // what the day folder holds afterwards: nothing, or one file of this form
  } cases[] = {
      {true, 0, nullptr},
      {false, 1, "110100_1101[3-5][0-9]\\.mp4\\.unfinished"},
  };
  for (const Case& c : cases) {
    RemoveDeviceTree("/mnt/sdcard/DVR");
    RemoveDeviceTree("/mnt/sdcard/filler");
    if (c.full_from_the_start) {
      ASSERT_EQ(FillFileSystem(board.root.Host("/mnt/sdcard"), false), 0);
    }
    SetClock(2024, 5, 6, 11, c.minute, 0);
    ASSERT_EQ(MP4Encoder_SendStartMsg(), 0);
    ASSERT_TRUE(WaitUntil([] { return IsMP4Recording() == 1; }, 3000)) << c.minute;
    SetClock(2024, 5, 6, 11, c.minute, 30);
    // Pictures until the card refuses one and the writer ends the file.
    for (size_t i = 0; IsMP4Recording() == 1 && i < 20000; ++i) {
      AccessUnit unit = units[i % units.size()];
      unit.pts = 5000000 + i * kPictureUs;
      Pump(unit);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(IsMP4Recording(), 0) << c.minute;
    EXPECT_TRUE(board.log.Mentions("MP4WriteSample failed")) << c.minute;
    MP4RecordStop();
    std::vector<std::string> files = board.Files("20240506");
    if (c.left == nullptr) {
      EXPECT_TRUE(files.empty()) << files[0];
      continue;
    }
    ASSERT_EQ(files.size(), 1u) << c.minute;
    EXPECT_TRUE(std::regex_match(files[0], std::regex(c.left))) << files[0];
    EXPECT_GT(board.root.ReadFile("/mnt/sdcard/DVR/20240506/" + files[0]).size(), 0u) << files[0];
  }
  MP4WriterStop();
}
