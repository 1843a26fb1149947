// The MP4 layer: files written with H.264 or H.265, AAC and "priv" tracks that
// ffprobe and ffmpeg read, our reader on our files and on ffmpeg's, and
// malformed files refused without harm.
#include "mp4v2/mp4v2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MediaFixture.h"
#include "RunProgram.h"
#include "TestRoot.h"

namespace {
using Bytes = std::vector<uint8_t>;

// NAL units of an Annex B stream, without their start codes.
std::vector<Bytes> SplitNals(const std::string& stream) {
  // Empty pieces, such as any before the first start code, are dropped.
  std::vector<Bytes> units;
  for (const std::string& nal : test_support::SplitAnnexB(stream)) {
    if (!nal.empty()) units.emplace_back(nal.begin(), nal.end());
  }
  return units;
}

std::string Encode(const TestRoot& root, const std::string& codec, const std::string& name) {
  // Runs ffmpeg on its test pattern, 320 x 180 at 10 fps for 2 s, i.e. 20 pictures, into a raw
  // elementary stream under the test root and returns that file's bytes; a nonzero exit fails the
  // test but the file is still read.
  bool h265 = codec == "libx265";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10"};
  // One slice a picture, no B pictures, a key picture every 10.
  for (const char* arg :
       {"-t", "2", "-threads", "1", "-bf", "0", "-g", "10", "-sc_threshold", "0", "-pix_fmt", "yuv420p"})
    argv.push_back(arg);
  argv.push_back("-c:v");
  argv.push_back(codec);
  // The encoder-specific options repeat the same intent: no B pictures, no scene-cut keys and one
  // thread, so keys come exactly every 10 pictures.
  argv.push_back(h265 ? "-x265-params" : "-x264-params");
  argv.push_back(h265 ? "log-level=error:bframes=0:open-gop=0:scenecut=0:frame-threads=1"
                      : "sliced-threads=0:slices=1");
  argv.push_back("-f");
  argv.push_back(h265 ? "hevc" : "h264");
  argv.push_back(root.Host("/" + name));
  int status = -1;
  RunProgram(argv, &status, true);
  EXPECT_EQ(status, 0);
  return root.ReadFile("/" + name);
}

// What WriteRecording put in: the exact video sample bytes and the first SPS, to compare with what
// the reader returns.
struct Written {
  std::vector<Bytes> samples;  // video samples as written (with length fields)
  Bytes first_sps;
};

// Writes a recording like the door station's: AAC, "priv" PCM and video at 10 fps for 2 s.
Written WriteRecording(const std::string& path, const std::vector<Bytes>& nals, bool h265) {
  Written written;
  // Tracks are added as AAC, then "priv", then video when the first parameter set appears; this
  // order makes the "priv" track index 1 among all tracks, which the reader test relies on.
  MP4FileHandle file = MP4CreateEx(path.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
  EXPECT_NE(file, MP4_INVALID_FILE_HANDLE);
  EXPECT_TRUE(MP4SetTimeScale(file, 90000));
  // AAC at 8000 Hz with 1024-sample frames; the "priv" track uses the same 8000 time scale.
  MP4TrackId aac = MP4AddAudioTrack(file, 8000, 1024, MP4_MPEG4_AUDIO_TYPE);
  MP4SetAudioProfileLevel(file, 2);
  const uint8_t config[2] = {0x15, 0x88};
  EXPECT_TRUE(MP4SetTrackESConfiguration(file, aac, config, 2));
  MP4TrackId pcm = MP4AddTrack(file, "priv", 8000);
  EXPECT_NE(aac, MP4_INVALID_TRACK_ID);
  EXPECT_NE(pcm, MP4_INVALID_TRACK_ID);
  MP4TrackId video = MP4_INVALID_TRACK_ID;
  const uint8_t silent_aac[6] = {0x00, 0xC8, 0x00, 0x80, 0x23, 0x80};
  Bytes silence(640, 0);
  for (const Bytes& nal : nals) {
    int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    bool parameter = h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    if (parameter) {
      if (video == MP4_INVALID_TRACK_ID) {
        // The video track uses a 90000 time scale with 9000 per sample, 100 ms at 10 fps; for
        // H.264, bytes 1 to 3 of that first parameter set go in as profile and level fields.
        video = h265 ? MP4AddH265VideoTrack(file, 90000, 9000, 320, 180, 3)
                     : MP4AddH264VideoTrack(file, 90000, 9000, 320, 180, nal[1], nal[2], nal[3], 3);
        MP4SetVideoProfileLevel(file, 15);
      }
      // Every parameter set met is handed to the track, not only the first.
      if (h265 && type == 32) MP4AddH265VideoParameterSet(file, video, nal.data(), static_cast<uint16_t>(nal.size()));
      if (h265 && type == 33)
        MP4AddH265SequenceParameterSet(file, video, nal.data(), static_cast<uint16_t>(nal.size()));
      if (h265 && type == 34) MP4AddH265PictureParameterSet(file, video, nal.data(), static_cast<uint16_t>(nal.size()));
      if (!h265 && type == 7)
        MP4AddH264SequenceParameterSet(file, video, nal.data(), static_cast<uint16_t>(nal.size()));
      if (!h265 && type == 8) MP4AddH264PictureParameterSet(file, video, nal.data(), static_cast<uint16_t>(nal.size()));
      // The first SPS is kept for comparison with the one the reader returns.
      if (written.first_sps.empty() && (h265 ? type == 33 : type == 7)) written.first_sps = nal;
      continue;
    }
    // Only slices become samples, H.264 types 1 and 5 and H.265 types up to 21; other units such
    // as SEI are skipped, as are slices seen before any parameter set.
    bool slice = h265 ? type <= 21 : (type == 1 || type == 5);
    if (!slice || video == MP4_INVALID_TRACK_ID) continue;
    // Only IDR slices are written as sync samples.
    bool idr = h265 ? (type == 19 || type == 20) : type == 5;
    Bytes sample(4 + nal.size());
    uint32_t length = static_cast<uint32_t>(nal.size());
    // Each sample is the NAL unit behind a 4-byte big-endian length: a 300-byte unit gets 00 00 01
    // 2C.
    for (int i = 0; i < 4; ++i) sample[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    memcpy(sample.data() + 4, nal.data(), nal.size());
    EXPECT_TRUE(
        MP4WriteSample(file, video, sample.data(), static_cast<uint32_t>(sample.size()), MP4_INVALID_DURATION, 0, idr));
    // PCM frames are 640 bytes lasting 320 ticks, 40 ms at 8000 Hz; 2 after an odd and 3 after an
    // even picture count give 50 frames for 20 pictures, 2 s in all.
    written.samples.push_back(sample);
    // 100 ms of audio per picture: 2.5 PCM frames, and AAC frames as they fill.
    for (int i = 0; i < (written.samples.size() % 2 ? 2 : 3); ++i)
      EXPECT_TRUE(MP4WriteSample(file, pcm, silence.data(), 640, 320, 0, true));
  }
  // 15 AAC frames of 1024 samples last 1.92 s, short of the 2 s of video.
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(MP4WriteSample(file, aac, silent_aac, 6, MP4_INVALID_DURATION, 0, true));
  MP4Close(file, 0);
  return written;
}

std::string Probe(const std::string& path, int* status) {
  // Prints one key=value line per field without section wrappers, so callers search the text for
  // whole pairs; status receives the exit code.
  return RunProgram({"ffprobe", "-v", "error", "-show_entries",
                     "stream=codec_type,codec_name,codec_tag_string,sample_rate,channels,width,height,duration,nb_"
                     "frames:format=duration",
                     "-of", "default=noprint_wrappers=1", path},
                    status);
}

// The parameter selects H.265 when true and H.264 when false.
class Mp4v2Codec : public ::testing::TestWithParam<bool> {};
}  // namespace

TEST_P(Mp4v2Codec, RecordingReadsBackWithFfprobeFfmpegAndOurReader) {
  bool h265 = GetParam();
  TestRoot root;
  std::vector<Bytes> nals = SplitNals(Encode(root, h265 ? "libx265" : "libx264", "in.es"));
  ASSERT_GT(nals.size(), 20u);
  std::string path = root.Host("/out.mp4");
  Written written = WriteRecording(path, nals, h265);
  // Twenty pictures of one slice each make 20 samples.
  ASSERT_EQ(written.samples.size(), 20u);

  int status = -1;
  std::string probe = Probe(path, &status);
  ASSERT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find(h265 ? "codec_name=hevc" : "codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_frames=20"), std::string::npos) << probe;
  EXPECT_NE(probe.find("duration=2.000000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_type=data"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_tag_string=priv"), std::string::npos) << probe;
  // Decoding the video track to nowhere must succeed with no error output.
  std::string errors =
      RunProgram({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "null", "-"}, &status, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");

  MP4FileHandle file = MP4Read(path.c_str());
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetTimeScale(file), 90000u);
  EXPECT_EQ(MP4GetNumberOfTracks(file, nullptr, 0), 3u);
  EXPECT_EQ(MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE, 0), 1u);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  MP4TrackId pcm = MP4FindTrackId(file, 1, nullptr, 0);
  MP4TrackId aac = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
  EXPECT_STREQ(MP4GetTrackType(file, pcm), "priv");
  EXPECT_STREQ(MP4GetTrackMediaDataName(file, video), h265 ? "hvc1" : "avc1");
  EXPECT_EQ(MP4GetTrackVideoWidth(file, video), 320);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, video), 20u);
  // 20 samples of 9000 ticks; the "priv" track's 50 frames of 320 ticks make 16000, also 2 s at
  // 8000 Hz.
  EXPECT_EQ(MP4GetTrackDuration(file, video), 20u * 9000u);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, pcm), 50u);
  EXPECT_EQ(MP4GetTrackDuration(file, pcm), 50u * 320u);
  EXPECT_EQ(MP4GetTrackTimeScale(file, aac), 8000u);
  // The movie duration is that of the longest track, 2 s in the 90000 movie scale.
  EXPECT_EQ(MP4GetDuration(file), 180000u);
  uint8_t* config = nullptr;
  uint32_t config_size = 0;
  ASSERT_TRUE(MP4GetTrackESConfiguration(file, aac, &config, &config_size));
  EXPECT_EQ(Bytes(config, config + config_size), (Bytes{0x15, 0x88}));
  MP4Free(config);

  uint8_t **sps = nullptr, **pps = nullptr, **vps = nullptr;
  uint32_t *sps_sizes = nullptr, *pps_sizes = nullptr, *vps_sizes = nullptr;
  // Each header query succeeds only on its own codec's track.
  EXPECT_EQ(MP4GetTrackH264SeqPictHeaders(file, video, &sps, &sps_sizes, &pps, &pps_sizes), !h265);
  if (!h265) {
    ASSERT_NE(sps[0], nullptr);
    EXPECT_EQ(Bytes(sps[0], sps[0] + sps_sizes[0]), written.first_sps);
    // The SPS list ends with a null entry after the single stored SPS.
    EXPECT_EQ(sps[1], nullptr);
    EXPECT_NE(pps[0], nullptr);
    MP4FreeH264SeqPictHeaders(sps, sps_sizes, pps, pps_sizes);
  }
  EXPECT_EQ(MP4GetTrackH265SeqPictHeaders(file, video, &vps, &vps_sizes, &sps, &sps_sizes, &pps, &pps_sizes), h265);
  if (h265) {
    ASSERT_NE(vps[0], nullptr);
    ASSERT_NE(sps[0], nullptr);
    EXPECT_EQ(Bytes(sps[0], sps[0] + sps_sizes[0]), written.first_sps);
    MP4FreeH265SeqPictHeaders(vps, vps_sizes, sps, sps_sizes, pps, pps_sizes);
  }
  for (MP4SampleId id = 1; id <= 20; ++id) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Timestamp start = 0;
    MP4Duration duration = 0;
    bool sync = false;
    ASSERT_TRUE(MP4ReadSample(file, video, id, &bytes, &size, &start, &duration, nullptr, &sync));
    EXPECT_EQ(Bytes(bytes, bytes + size), written.samples[id - 1]) << id;
    EXPECT_EQ(start, (id - 1) * 9000u);
    EXPECT_EQ(duration, 9000u);
    // Keys come every 10 pictures, so only samples 1 and 11 are sync samples.
    EXPECT_EQ(sync, id == 1 || id == 11) << id;
    MP4Free(bytes);
  }
  // Reading sample 1 into a 4-byte caller buffer must fail rather than overrun it; sample 21 does
  // not exist.
  uint8_t small[4];
  uint8_t* into = small;
  uint32_t room = sizeof(small);
  EXPECT_FALSE(MP4ReadSample(file, video, 1, &into, &room, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(MP4ReadSample(file, video, 21, &into, &room, nullptr, nullptr, nullptr, nullptr));
  MP4Close(file, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4v2Codec, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "H265" : "H264"; });

TEST(Mp4v2, ReadsFilesOfFfmpeg) {
  TestRoot root;
  std::string path = root.Host("/ffmpeg.mp4");
  int status = -1;
  // One second at 10 fps with sine audio at 8000 Hz, +faststart putting the index in front of the
  // media.
  RunProgram({"ffmpeg",    "-v",         "error", "-y",
              "-f",        "lavfi",      "-i",    "testsrc=size=160x90:rate=10",
              "-f",        "lavfi",      "-i",    "sine=frequency=1000:sample_rate=8000",
              "-t",        "1",          "-c:v",  "libx264",
              "-bf",       "0",          "-c:a",  "aac",
              "-movflags", "+faststart", path},
             &status, true);
  ASSERT_EQ(status, 0);
  MP4FileHandle file = MP4Read(path.c_str());
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  MP4TrackId video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
  MP4TrackId audio = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
  ASSERT_NE(video, MP4_INVALID_TRACK_ID);
  ASSERT_NE(audio, MP4_INVALID_TRACK_ID);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(file, video), 10u);
  EXPECT_EQ(MP4GetTrackVideoHeight(file, video), 90);
  uint8_t **sps = nullptr, **pps = nullptr;
  uint32_t *sps_sizes = nullptr, *pps_sizes = nullptr;
  ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(file, video, &sps, &sps_sizes, &pps, &pps_sizes));
  EXPECT_EQ(sps[0][0] & 0x1F, 7);
  MP4FreeH264SeqPictHeaders(sps, sps_sizes, pps, pps_sizes);
  uint8_t* config = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(MP4GetTrackESConfiguration(file, audio, &config, &size));
  // The 4-bit sampling frequency index spans the low 3 bits of byte 0 and the top bit of byte 1.
  EXPECT_EQ((config[0] & 7) << 1 | config[1] >> 7, 11);  // 8000 Hz
  MP4Free(config);
  // Every sample reads, and the first picture is a key frame.
  for (MP4SampleId id = 1; id <= MP4GetTrackNumberOfSamples(file, audio); ++id) {
    // Sample ids start at 1, so the loop runs up to the count inclusive; size is reused from the
    // configuration read.
    uint8_t* bytes = nullptr;
    ASSERT_TRUE(MP4ReadSample(file, audio, id, &bytes, &size, nullptr, nullptr, nullptr, nullptr));
    MP4Free(bytes);
  }
  bool sync = false;
  uint8_t* bytes = nullptr;
  ASSERT_TRUE(MP4ReadSample(file, video, 1, &bytes, &size, nullptr, nullptr, nullptr, &sync));
  EXPECT_TRUE(sync);
  MP4Free(bytes);
  MP4Close(file, 0);
}

TEST(Mp4v2, MalformedFilesAreRefused) {
  TestRoot root;
  std::vector<Bytes> nals = SplitNals(Encode(root, "libx264", "in.h264"));
  std::string good = root.Host("/good.mp4");
  WriteRecording(good, nals, false);
  std::string file = root.ReadFile("/good.mp4");
  // The offset of the "moov" type; its box begins 4 bytes earlier with the size field.
  size_t moov = file.find("moov");
  ASSERT_NE(moov, std::string::npos);
  // Cuts step 997 bytes through the media before "moov" and 13 bytes from there on; every cut file
  // must be refused.
  std::string bad = root.Host("/bad.mp4");
  // Every cut inside the header boxes, and byte changes all over "moov":
  // refused or read, never read outside what is there.
  for (size_t cut = 0; cut < file.size(); cut += cut < moov ? 997 : 13) {
    root.WriteFile("/bad.mp4", file.substr(0, cut));
    MP4FileHandle handle = MP4Read(bad.c_str());
    EXPECT_EQ(handle, MP4_INVALID_FILE_HANDLE) << cut;
    MP4Close(handle, 0);
  }
  int opened = 0;
  // From the moov box's size field on, every seventh byte is flipped with 0xA5; a file that still
  // opens has every sample of every track read, and a sample that fails to read is allowed.
  for (size_t at = moov - 4; at < file.size(); at += 7) {
    std::string changed = file;
    changed[at] = static_cast<char>(changed[at] ^ 0xA5);
    root.WriteFile("/bad.mp4", changed);
    MP4FileHandle handle = MP4Read(bad.c_str());
    if (handle != MP4_INVALID_FILE_HANDLE) {
      ++opened;
      for (uint32_t t = 0; t < MP4GetNumberOfTracks(handle, nullptr, 0); ++t) {
        MP4TrackId track = MP4FindTrackId(handle, static_cast<uint16_t>(t), nullptr, 0);
        for (MP4SampleId id = 1; id <= MP4GetTrackNumberOfSamples(handle, track); ++id) {
          uint8_t* bytes = nullptr;
          uint32_t size = 0;
          if (MP4ReadSample(handle, track, id, &bytes, &size, nullptr, nullptr, nullptr, nullptr)) MP4Free(bytes);
        }
      }
      MP4Close(handle, 0);
    }
  }
  EXPECT_GT(opened, 0);  // a changed value that is still consistent reads
  EXPECT_EQ(MP4Read(root.Host("/missing.mp4").c_str()), MP4_INVALID_FILE_HANDLE);
  // Creating a file in a folder that does not exist fails.
  EXPECT_EQ(MP4CreateEx(root.Host("/no/such/folder.mp4").c_str(), 0, 1, 1, nullptr, 0, nullptr, 0),
            MP4_INVALID_FILE_HANDLE);
}

TEST(Mp4v2, RecordingsPastFourGiBRead) {
  // A long recording on the card passes 2 and 4 GiB: the reader finds the
  // index behind that much media and keeps the file's size whole. Here the
  // media is a sparse 5 GiB box in front of a small recording.
  TestRoot root;
  std::string small = root.Host("/small.mp4");
  MP4FileHandle file = MP4CreateEx(small.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  ASSERT_TRUE(MP4SetTimeScale(file, 90000));
  MP4TrackId aac = MP4AddAudioTrack(file, 8000, 1024, MP4_MPEG4_AUDIO_TYPE);
  const uint8_t config[2] = {0x15, 0x88};
  ASSERT_TRUE(MP4SetTrackESConfiguration(file, aac, config, 2));
  const uint8_t silent_aac[6] = {0x00, 0xC8, 0x00, 0x80, 0x23, 0x80};
  // 20 AAC frames of 1024 samples at 8000 Hz: 2.56 s.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(MP4WriteSample(file, aac, silent_aac, 6, MP4_INVALID_DURATION, 0, true));
  MP4Close(file, 0);
  std::string recording = root.ReadFile("/small.mp4");

  // 5 GiB, past both 2^31 and 2^32.
  const uint64_t gap = 5ull << 30;
  std::string big = root.Host("/big.mp4");
  int fd = open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // A size field of 1 means a 64-bit size follows the type; here it is the full 5 GiB, so the free
  // box ends exactly where the recording is written.
  uint8_t free_box[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  for (int i = 0; i < 8; ++i) free_box[8 + i] = static_cast<uint8_t>(gap >> (56 - 8 * i));
  ASSERT_EQ(pwrite(fd, free_box, sizeof(free_box), 0), static_cast<ssize_t>(sizeof(free_box)));
  // Writing at offset 5 GiB leaves a hole before it, so the file takes little space where sparse
  // files are supported.
  ASSERT_EQ(pwrite(fd, recording.data(), recording.size(), static_cast<off_t>(gap)),
            static_cast<ssize_t>(recording.size()));
  close(fd);

  MP4FileHandle read = MP4Read(big.c_str());
  ASSERT_NE(read, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetNumberOfTracks(read, nullptr, 0), 1u);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(read, MP4FindTrackId(read, 0, nullptr, 0)), 20u);
  // 20 * 1024 = 20480 samples at 8000 Hz are 2.56 s, 230400 in the 90000 movie scale.
  EXPECT_EQ(MP4GetDuration(read), 20u * 1024u * 90000u / 8000u);
  MP4Close(read, 0);
}

TEST(Mp4v2, DurationsRescaleWithoutOverflow) {
  // Two samples of the longest duration at 4 ticks a second, read in a movie
  // time scale of 2^32 - 1: the product of duration and scale passes 64 bits
  // on the way, the result does not.
  TestRoot root;
  std::string path = root.Host("/long.mp4");
  MP4FileHandle file = MP4CreateEx(path.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
  ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
  ASSERT_TRUE(MP4SetTimeScale(file, 0xFFFFFFFFu));
  // Time scale 4 and a fixed sample duration of 2^32 - 1 ticks.
  MP4TrackId track = MP4AddAudioTrack(file, 4, 0xFFFFFFFFu, MP4_MPEG4_AUDIO_TYPE);
  const uint8_t sample[2] = {1, 2};
  ASSERT_TRUE(MP4WriteSample(file, track, sample, 2, MP4_INVALID_DURATION, 0, true));
  // 2 * (2^32 - 1)^2 is about 3.7 * 10^19, beyond 2^64; divided by 4 it is 2^63 - 2^32 + 0.5,
  // which rounds up to the value checked below.
  ASSERT_TRUE(MP4WriteSample(file, track, sample, 2, MP4_INVALID_DURATION, 0, true));
  // (2 * (2^32 - 1)) * (2^32 - 1) / 4, rounded.
  EXPECT_EQ(MP4GetDuration(file), 9223372032559808513ull);
  MP4Close(file, 0);
}
