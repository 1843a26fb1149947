// The camera layer's log line upload: a line whose JSON form exceeds 5120
// bytes is dropped before any post, argument checks, and the skill texts.
#include "orvi_iot_sdk/http_api/httpc_ipc.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "sdk_test_env.h"

namespace {

class HttpcIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    ASSERT_EQ(0, httpc_ipc_log_up_init());
    // No cloud address: a post that goes out fails at once with -2.
    GwCntl* gw = get_gw_cntl();
    gw->gw_ai.hs_url[0] = '\0';
    gw->gw_ai.h_url[0] = '\0';
  }
};

TEST_F(HttpcIpcTest, ALineWhoseJsonExceedsTheBufferIsNotSent) {
  // 3000 quotes fit the 5120-byte line but double when escaped.
  std::string quotes(3000, '"');
  EXPECT_EQ(-1, httpc_ipc_log_up(HTTPC_IPC_LOG_KIND_P2P, "a.c", 1, "%s%s", quotes.c_str(), "x"));
  EXPECT_TRUE(sdktest::LogHas("dropped"));
  sdktest::ClearLog();
  // A short line goes to the post (which has nowhere to go here).
  EXPECT_EQ(-2, httpc_ipc_log_up(HTTPC_IPC_LOG_KIND_IPC, "dir\\sub\\file.c", 7, "short %d", 1));
  EXPECT_FALSE(sdktest::LogHas("dropped"));
  EXPECT_EQ(-2, httpc_ipc_log_up(3, "a.c", 1, "x"));
  EXPECT_EQ(-2, httpc_ipc_log_up(HTTPC_IPC_LOG_KIND_IPC, "a.c", 1, nullptr));
}

TEST_F(HttpcIpcTest, ArgumentChecksAndSkillTexts) {
  cJSON* result = nullptr;
  EXPECT_EQ(-2, httpc_ipc_p2p_cfg_get_v20(nullptr, 1, &result));
  EXPECT_TRUE(sdktest::LogHas("gw_id is null"));
  EXPECT_EQ(-2, httpc_ipc_p2p_cfg_get_v20("d", 1, nullptr));
  EXPECT_TRUE(sdktest::LogHas("result is null"));
  EXPECT_EQ(-2, httpc_ipc_preset_set("d", 3, "m", &result));
  EXPECT_EQ(-2, httpc_ipc_cloud_storage_event_notify_v10("d", 0, "not json", &result));
  EXPECT_EQ(-2, httpc_ipc_cloud_storage_event_notify_v10("d", 3, "{}", &result));

  char* text = httpc_ipc_skill_param(2);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ(R"({"type":4,"skill":{"localStorage":1,"cloudStorage":1,"webrtc":3,"video_num":2,"sdk_version":"4.8.10"}})",
               text);
  cJSON_free(text);
  cJSON* answer = cJSON_Parse(R"({"skillResult":{"p2pId":"p2p-1"}})");
  char id[16];
  EXPECT_EQ(0, httpc_ipc_skill_result(answer, id, sizeof(id)));
  EXPECT_STREQ("p2p-1", id);
  EXPECT_EQ(-1, httpc_ipc_skill_result(answer, id, 3));
  cJSON_Delete(answer);
  EXPECT_EQ(-1, httpc_ipc_skill_result(nullptr, id, sizeof(id)));
  EXPECT_TRUE(sdktest::LogHas("no skill_result return"));
}

}  // namespace
