// The application layer without a link: the handler table's limit, reports
// refused while offline, and a synchronous publication that does not wait
// when its send was refused.
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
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
