// The application layer without a link: the handler table's limit and the
// device's own entries in it, a received frame reaching the handler of its
// protocol, reports refused while offline, and a synchronous publication
// that does not wait when its send was refused.
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"

namespace {

int Handler(cJSON*) { return 0; }

class MqcApp : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    mqc_app_release();
  }
  void TearDown() override { mqc_app_release(); }
};

TEST_F(MqcApp, TheTwentyFirstHandlerIsRefused) {
  for (uint32_t i = 0; i < MQC_HANDLER_MAX; ++i) EXPECT_EQ(0, mqc_app_register_cb(100 + i, Handler)) << i;
  EXPECT_EQ(-2, mqc_app_register_cb(5, Handler));
  mqc_app_release();
  EXPECT_EQ(0, mqc_app_register_cb(5, Handler));
}

// This layer's nine handlers and the camera layer's seven take 16 entries.
TEST_F(MqcApp, TheDevicesHandlersTakeSixteenEntries) {
  mqc_app_register_handlers();
  for (uint32_t i = 0; i < MQC_HANDLER_MAX - 16; ++i) EXPECT_EQ(0, mqc_app_register_cb(900 + i, Handler)) << i;
  EXPECT_EQ(-2, mqc_app_register_cb(999, Handler));
  // The camera layer installed the moto bus's hook.
  orvi_ipc_mqtt_hooks_reset();
}

std::vector<std::string>& Seen() {
  static std::vector<std::string>* seen = new std::vector<std::string>;
  return *seen;
}

int Recording(cJSON* root) {
  char* text = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "data"));
  Seen().emplace_back(text);
  cJSON_free(text);
  return 0;
}

TEST_F(MqcApp, AFrameReachesTheHandlerOfItsProtocolOnly) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devmqc0001", "LocalKey00000009");
  mqc_guard_set(0);
  Seen().clear();
  ASSERT_EQ(0, mqc_app_register_cb(777, Recording));
  for (int protocol : {777, 778}) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", "LocalKey00000009", "{\"x\":1}", protocol, 1, uni_get_posix_time(), &frame, &len));
    mqc_app_handle_frame(frame, len);
    Free(frame);
  }
  EXPECT_EQ(std::vector<std::string>{"{\"x\":1}"}, Seen());
}

TEST_F(MqcApp, ReportsWhileOfflineAreRefusedAtOnce) {
  const uint8_t text[] = "x";
  auto start = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"prot", mqc_prot_data_rept(4, "{}")},
      {"ext", mqc_prot_data_rept_ext(4, "{}", 1, 5, nullptr, nullptr)},
      {"topic", mqc_send_mqtt_msg_with_topic("t", 4, "{}")},
      {"bell", mqc_door_bell_press_generic("doorbell", 1, "jpeg")},
      {"answer", mqc_door_bell_answer("{}")},
      {"progress", mqc_upgd_progress_rept_v41(50, 0, nullptr)},
      {"custom", mqc_custom_pub_async(text, 1, "t", 1, 5, nullptr, nullptr)},
      // Refused: returns without waiting for its 30 s.
      {"sync qos 1", mqc_custom_pub_sync(text, 1, "t", 1, 30)},
      {"sync qos 0", mqc_custom_pub_sync(text, 1, "t", 0, 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(MQC_ERR_OFFLINE, c.result) << c.what;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(-2, mqc_upgd_progress_rept_v41(101, 0, nullptr));
  EXPECT_EQ(-2, mqc_door_bell_answer(std::string(128, 'a').c_str()));
  EXPECT_EQ(0, mqc_get_conn_stat());
  EXPECT_EQ(-1, mqc_get_mqtt_socket_fd());
}

TEST_F(MqcApp, StartIsRefusedBeforeActivationAndWithoutABroker) {
  GwCntl* gw = get_gw_cntl();
  GwWorkState saved_wsm = gw->gw_wsm;
  GwActvInfo saved_ai = gw->gw_ai;
  gw->gw_wsm.stat = GW_STAT_REGISTERED;
  EXPECT_EQ(-1, mqc_app_init(0));
  gw->gw_wsm.stat = GW_STAT_ACTIVATED;
  gw->gw_ai.mq_url[0] = '\0';
  gw->gw_ai.mqs_url[0] = '\0';
  EXPECT_EQ(-1, mqc_app_init(0));
  EXPECT_TRUE(sdktest::LogHas("mqtt url is null"));
  gw->gw_wsm = saved_wsm;
  gw->gw_ai = saved_ai;
}

}  // namespace
