// The media key record of cloud event storage and the texts it sends: a
// stored key whose MD5 does not match is announced as "0000" and replaced by
// the cloud's, short keys are refused, the record's log line hides the key;
// the start notice's media description, the end notice and the event JSON
// with its parsed source id.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/cloud_storage/cs_json.h"
#include "orvi_ipc_sdk/cloud_storage/cs_key.h"
#include "sdk_temp_store.h"
#include "sdk_test_env.h"

namespace {

// Each test gets SetUp's cleared log and a store opened under /tmp/cskey with a 16-byte key, and
// TearDown closes that store, so LogHas and LogLines see only lines written from this test's setup
// onward.
class CsKey : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    const uint8_t key[16] = {9};
    dir_ = sdktest::OpenTempStore("/tmp/cskey", key);
    // An empty directory name means the store could not be opened, and the failed assertion ends
    // SetUp so the test body does not run.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    sdktest::CloseTempStore(dir_);
  }
  // The caller owns the parsed tree and must cJSON_Delete it; cJSON_Parse gives null on malformed
  // text.
  static cJSON* Answer(const char* text) { return cJSON_Parse(text); }
  std::string dir_;
};

TEST_F(CsKey, AStoredKeyIsCheckedAndReplacedByTheCloudsKey) {
  CsKeyState state{};
  // With no record stored, the check returns nonzero, fills md5 with the "0000" placeholder that
  // is announced to the cloud, and leaves valid false.
  EXPECT_NE(0, __check_md5_encrypt_key(&state));   // nothing stored
  EXPECT_STREQ("0000", state.md5);
  EXPECT_FALSE(state.valid);

  // "needUpdate" with a key of 16 to 64 characters: its first 16 are taken.
  cJSON* answer = Answer(R"({"needUpdate":1,"encryptKey":"MediaKey16Chars!and-more"})");
  // The 24-character key is within the 16 to 64 bound, so only "MediaKey16Chars!" is kept, and the
  // return of 1 reports that a new key was taken.
  EXPECT_EQ(1, cs_take_new_key(answer, &state));
  cJSON_Delete(answer);
  EXPECT_TRUE(state.valid);
  EXPECT_EQ(0, memcmp(state.key, "MediaKey16Chars!", 16));
  char md5[33];
  // The expected MD5 text is computed over the same 16 bytes into 33 bytes, which is 32 characters
  // plus the terminator, the same length the hand-built record uses below.
  cs_md5_text(reinterpret_cast<const uint8_t*>("MediaKey16Chars!"), 16, md5);
  EXPECT_STREQ(md5, state.md5);
  EXPECT_TRUE(sdktest::LogHas("write buf:"));
  // The save is logged as "write buf:", but no log line may contain even the key's first ten
  // characters.
  for (const auto& line : sdktest::LogLines()) EXPECT_EQ(std::string::npos, line.find("MediaKey16")) << line;

  // A zeroed state reads the key back from the store, which shows the record outlived the state
  // that wrote it.
  CsKeyState again{};
  ASSERT_EQ(0, __check_md5_encrypt_key(&again));
  EXPECT_EQ(0, memcmp(again.key, "MediaKey16Chars!", 16));
  EXPECT_STREQ(md5, again.md5);

  // A record whose MD5 text does not match its key counts as no key.
  char bad_md5[33] = "00000000000000000000000000000000";
  int32_t md5_len = 32;
  uint8_t key[16];
  memcpy(key, "MediaKey16Chars!", 16);
  int32_t key_len = 16;
  // The record uses the field names and types the reader expects, and only md5_value differs from
  // the key's real MD5, so the -1 below comes from the MD5 check alone.
  WsDbField fields[] = {{"md5_value", WS_DB_TEXT, bad_md5, sizeof(bad_md5)},
                        {"md5_len", WS_DB_INT32, &md5_len, sizeof(md5_len)},
                        {"encrypt_key_value", WS_DB_BINARY, key, sizeof(key)},
                        {"encrypt_key_len", WS_DB_INT32, &key_len, sizeof(key_len)}};
  ASSERT_EQ(0, __ov_db_serialize_save(CS_KEY_RECORD, fields, 4));
  EXPECT_EQ(-1, __check_md5_encrypt_key(&again));
  EXPECT_STREQ("0000", again.md5);
  EXPECT_TRUE(sdktest::LogHas("MD5 check failed!"));

  // needUpdate 0 or false returns 0 and takes nothing, even when an encryptKey is present; a
  // missing flag, a missing key, a 15-character key or a non-string key each return -1.
  const struct {
    const char* answer;
    int result;
  } kAnswers[] = {
      {R"({"needUpdate":0})", 0},
      {R"({"needUpdate":false,"encryptKey":"x"})", 0},
      {R"({})", -1},
      {R"({"needUpdate":1})", -1},
      {R"({"needUpdate":1,"encryptKey":"short15chars..."})", -1},
      {R"({"needUpdate":1,"encryptKey":7})", -1},
  };
  for (const auto& c : kAnswers) {
    cJSON* a = Answer(c.answer);
    CsKeyState s{};
    EXPECT_EQ(c.result, cs_take_new_key(a, &s)) << c.answer;
    cJSON_Delete(a);
  }
  // A 65-character key is one over the upper bound and is refused with -1, even though state
  // already holds a valid key.
  cJSON* too_long = cJSON_CreateObject();
  cJSON_AddNumberToObject(too_long, "needUpdate", 1);
  cJSON_AddStringToObject(too_long, "encryptKey", std::string(65, 'k').c_str());
  EXPECT_EQ(-1, cs_take_new_key(too_long, &state));
  cJSON_Delete(too_long);
}

std::string Take(char* text) {
  std::string out = text != nullptr ? text : "<null>";
  Free(text);
  return out;
}

TEST(CsJson, NoticesAndEventsParseWithTheirMembers) {
  sdktest::EnsureBase();
  MediaInfo media{};
  media.video_codec[0] = 2;
  media.video_fps[0] = 25;
  media.video_width[0] = 1280;
  media.video_height[0] = 720;
  media.audio_codec[9] = 101;
  media.audio_sample[9] = 8000;
  media.audio_databits[9] = 16;
  EXPECT_EQ(R"({"startTime":1700000000,"payloadInfo":"{\"v\":1,\"vType\":\"2\",\"vFps\":25,\"vWide\":1280,)"
            R"(\"vHigh\":720}","mtu":10,"enKeyMd5":"0000"})",
            Take(cs_start_notice(&media, 1700000000, 10, "0000")));
  media.channel_enable[9] = 1;
  cJSON* root = cJSON_Parse(Take(cs_start_notice(&media, 1, 10, "0000")).c_str());
  ASSERT_NE(nullptr, root);
  cJSON* payload = cJSON_Parse(cJSON_GetObjectItem(root, "payloadInfo")->valuestring);
  ASSERT_NE(nullptr, payload);
  EXPECT_STREQ("101", cJSON_GetObjectItem(payload, "aType")->valuestring);
  EXPECT_EQ(8000, cJSON_GetObjectItem(payload, "aSampling")->valueint);
  EXPECT_EQ(16, cJSON_GetObjectItem(payload, "aBitwide")->valueint);
  EXPECT_EQ(0, cJSON_GetObjectItem(payload, "aChannels")->valueint);
  cJSON_Delete(payload);
  cJSON_Delete(root);

  EXPECT_EQ(R"({"startTime":5,"endTime":9})", Take(cs_end_notice(5, 9)));
  EXPECT_EQ(R"({"v":2,"startTime":5,"endTime":9,"eventType":1})", Take(cs_event_json(5, 9, 1, nullptr)));
  EXPECT_EQ(R"({"v":2,"startTime":5,"endTime":9,"eventType":2,"sourceId":{"rule":"r\"1","n":[1,2]}})",
            Take(cs_event_json(5, 9, 2, R"({"rule":"r\"1","n":[1,2]})")));
  for (const char* bad : {"{\"a\":", "x", "{} {}", ""}) EXPECT_EQ(nullptr, cs_event_json(5, 9, 2, bad)) << bad;
}

}  // namespace
