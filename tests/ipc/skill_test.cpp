// Device skills: the text the cloud gets, built from what modules set, and
// the upload's result handed back so that the caller can retry.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/streamer/streamer_skills.h"

namespace {

// Tests of the skill registry: skills are set through orvi_ipc_skill_enable, the JSON text built
// from them is read back, and uploads go through a recording uploader in place of the cloud. Each
// test starts from a reset registry, released ring buffers and two fresh ring buffers for channels
// 0 and 1, and the expected texts are compared byte for byte.
std::vector<std::string> uploads;
int upload_result = 0;

// Records each text handed to the uploader and returns upload_result, so a test can make an upload
// fail with any code and still see what was sent.
int KeepUpload(const char* text) {
  uploads.emplace_back(text);
  return upload_result;
}

class SkillTest : public ::testing::Test {
 protected:
  // Everything is released and reset first so that no skill, channel or recorded upload from an
  // earlier test leaks into this one.
  void SetUp() override {
    sdktest::EnsureBase();
    orvi_ipc_ring_buffer_release_all();
    orvi_ipc_skill_reset();
    uploads.clear();
    upload_result = 0;
    orvi_ipc_skill_set_uploader(KeepUpload);
    for (int c : {0, 1}) ASSERT_EQ(0, orvi_ipc_ring_buffer_init(c, 256, 15, 1, nullptr));
  }
  void TearDown() override {
    // Clearing the uploader leaves no pointer to KeepUpload behind once the test is over.
    orvi_ipc_skill_set_uploader(nullptr);
    orvi_ipc_skill_reset();
    orvi_ipc_ring_buffer_release_all();
  }
  // The ASSERT inside this void helper ends only the helper on a refusal; the calling test goes on
  // and fails at its end.
  static void Set(int skill, int value) { ASSERT_EQ(0, orvi_ipc_skill_enable(skill, &value)); }
};

TEST_F(SkillTest, TextHoldsTheSetSkillsInOrder) {
  struct Case {
    std::vector<std::pair<int, int>> set;
    const char* extra;
    std::string text;
  } cases[] = {
      // The P2P service alone, as the door station starts it.
      {{{ORVI_SKILL_WEBRTC, 51}, {ORVI_SKILL_P2P, 3}},
       nullptr,
       R"({"sdk_version":"4.8.10","webrtc":51,"p2p":3,"video_num":2})"},
      // A skill set back to 0 is left out; the order is the cloud's.
      {{{ORVI_SKILL_PX, 1}, {ORVI_SKILL_LOCAL_STORAGE, 1}, {ORVI_SKILL_AI_DETECT, 2}, {ORVI_SKILL_CLOUD_GW, 0}},
       nullptr,
       R"({"sdk_version":"4.8.10","aiDetect":2,"localStorage":1,"px":1,"video_num":2})"},
      {{{ORVI_SKILL_CLOUD_GW, 1}},
       R"("videos":[{"ch":0}],"audios":[])",
       R"({"sdk_version":"4.8.10","cloudGW":1,"video_num":2,"videos":[{"ch":0}],"audios":[]})"},
  };
  for (const Case& c : cases) {
    // Each case resets first, so skills from an earlier case, such as P2P from the first, do not
    // show up in the next.
    orvi_ipc_skill_reset();
    for (auto& s : c.set) Set(s.first, s.second);
    if (c.extra != nullptr) {
      ASSERT_EQ(0, orvi_ipc_skill_enable(ORVI_SKILL_EXTRA, c.extra));
    }
    char* text = orvi_ipc_skill_text();
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.text, text);
    // The caller owns the returned text and frees it with cJSON_free.
    cJSON_free(text);
  }
}

TEST_F(SkillTest, RefusalsAndLimits) {
  int value = 1;
  EXPECT_EQ(-2, orvi_ipc_skill_enable(10, &value));
  EXPECT_EQ(-2, orvi_ipc_skill_enable(-1, &value));
  EXPECT_EQ(-2, orvi_ipc_skill_enable(ORVI_SKILL_P2P, nullptr));
  // Extra text that is not JSON members cannot slip quotes into the object.
  ASSERT_EQ(0, orvi_ipc_skill_enable(ORVI_SKILL_EXTRA, "\"a\":1}, {\"b\""));
  // Once the extra text is refused as members, no text is built and the upload returns -2 without
  // calling the uploader.
  EXPECT_EQ(nullptr, orvi_ipc_skill_text());
  EXPECT_EQ(-2, orvi_ipc_upload_skills());
  EXPECT_TRUE(uploads.empty());
  // Under 512 characters, but past 1024 bytes once escaped as a string
  // value (each escaped quote inside becomes four bytes): refused whole.
  std::string quotes;
  // 250 backslash-quote pairs are 500 characters; with the 5 before and the 1 after, big is 506
  // characters.
  for (int i = 0; i < 250; ++i) quotes += "\\\"";
  std::string big = "\"q\":\"" + quotes + "\"";
  ASSERT_LE(big.size(), static_cast<size_t>(ORVI_SKILL_EXTRA_MAX));
  ASSERT_EQ(0, orvi_ipc_skill_enable(ORVI_SKILL_EXTRA, big.c_str()));
  EXPECT_EQ(nullptr, orvi_ipc_skill_text());
  EXPECT_TRUE(sdktest::LogHas("skill buf is not enough"));
  // Half of it fits.
  std::string half = "\"q\":\"" + quotes.substr(0, 200) + "\"";
  ASSERT_EQ(0, orvi_ipc_skill_enable(ORVI_SKILL_EXTRA, half.c_str()));
  char* text = orvi_ipc_skill_text();
  ASSERT_NE(nullptr, text);
  cJSON_free(text);
}

TEST_F(SkillTest, UploadReturnsTheResultSoTheCallerCanRetry) {
  Set(ORVI_SKILL_WEBRTC, 51);
  // A failed upload changes nothing registered: the retry sends the same text and succeeds.
  upload_result = -906;
  EXPECT_EQ(-906, orvi_ipc_upload_skills());
  upload_result = 0;
  EXPECT_EQ(0, orvi_ipc_upload_skills());
  ASSERT_EQ(2u, uploads.size());
  EXPECT_EQ(uploads[0], uploads[1]);
  EXPECT_EQ(R"({"sdk_version":"4.8.10","webrtc":51,"video_num":2})", uploads[1]);
}

TEST_F(SkillTest, TheCloudStreamerRegistersItsStreams) {
  MediaInfo media{};
  // Channels 0 and 1 give the two video entries, channel 9 the single audio entry, in that order.
  media.channel_enable[0] = media.channel_enable[1] = media.channel_enable[9] = 1;
  media.video_codec[0] = media.video_codec[1] = ORVI_IPC_CODEC_VIDEO_H265;
  media.video_freq[0] = media.video_freq[1] = 90000;
  media.video_width[0] = 1280, media.video_height[0] = 720;
  media.video_width[1] = 640, media.video_height[1] = 360;
  media.audio_codec[9] = 101, media.audio_sample[9] = 8000, media.audio_databits[9] = 16;
  Set(ORVI_SKILL_WEBRTC, 51);
  Set(ORVI_SKILL_P2P, 3);
  ASSERT_EQ(0, FillCloudGwSkills(&media));
  ASSERT_EQ(0, orvi_ipc_upload_skills());
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ(R"({"sdk_version":"4.8.10","cloudGW":1,"webrtc":51,"p2p":3,"video_num":2,"videos":[)"
            R"({"streamType":2,"codecType":4,"sampleRate":90000,"profileId":"","width":1280,"height":720},)"
            R"({"streamType":4,"codecType":4,"sampleRate":90000,"width":640,"height":360}],)"
            R"("audios":[{"codecType":101,"sampleRate":8000,"dataBit":16,"channels":1}]})",
            uploads[0]);
  // Without media nothing is filled and -1 comes back.
  EXPECT_EQ(-1, FillCloudGwSkills(nullptr));
}

}  // namespace
