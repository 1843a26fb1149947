// The application layer without a link: the handler table's limit and the
// device's own entries in it, a received frame reaching the handler of its
// protocol, reports refused while offline, and a synchronous publication
// that does not wait when its send was refused.
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_handlers.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"

namespace {

int Handler(cJSON*) { return 0; }

const char kLocalKey[] = "LocalKey00000001";
sdktest::Counter& Handled() {
  static sdktest::Counter* counter = new sdktest::Counter;
  return *counter;
}
int CountingHandler(cJSON*) {
  Handled().Add();
  return 0;
}
int FailingHandler(cJSON*) { return -1; }

// A received frame as the broker hands it to the session's data callback.
void Receive(int32_t protocol, const char* data) {
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", kLocalKey, data, protocol, 1, uni_get_posix_time(), &frame, &len));
  __mqc_app_recv(frame, len);
  Free(frame);
}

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

// Frames that reach the link while an upgrade runs are dropped before they
// are even decrypted; the same frame is handled once the upgrade has ended.
TEST_F(MqcApp, CommandsAreDroppedWhileAnUpgradeRuns) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devapp0001", kLocalKey);
  mqc_guard_set(0);
  Handled().Reset();
  ASSERT_EQ(0, mqc_app_register_cb(77, CountingHandler));
  set_gw_ext_stat(3);
  sdktest::ClearLog();
  Receive(77, "{\"n\":1}");
  EXPECT_EQ(0, Handled().Get());
  EXPECT_TRUE(sdktest::LogHas("gateway at upgrade status"));
  set_gw_ext_stat(2);
  Receive(77, "{\"n\":1}");
  EXPECT_EQ(1, Handled().Get());
}

// A failed command is logged by its protocol and length: its text may carry
// a token or a password.
TEST_F(MqcApp, AFailedCommandIsLoggedWithoutItsText) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devapp0001", kLocalKey);
  mqc_guard_set(0);
  ASSERT_EQ(0, mqc_app_register_cb(78, FailingHandler));
  sdktest::ClearLog();
  Receive(78, "{\"token\":\"TopSecretToken42\"}");
  Receive(79, "{\"passwd\":\"NoHandlerSecret7\"}");
  Receive(78, "{\"token\":\"BrokenJsonSecret3\"");   // decrypts, but does not parse
  EXPECT_TRUE(sdktest::LogHas("parse error data is <"));
  EXPECT_FALSE(sdktest::LogHas("BrokenJsonSecret3"));
  EXPECT_TRUE(sdktest::LogHas("MQ Not Find 78 Or Handler Err"));
  EXPECT_TRUE(sdktest::LogHas("MQ Not Find 79 Or Handler Err"));
  EXPECT_TRUE(sdktest::LogHas("error: protocol 78, "));
  EXPECT_FALSE(sdktest::LogHas("TopSecretToken42"));
  EXPECT_FALSE(sdktest::LogHas("NoHandlerSecret7"));
}

// A firmware offer (protocol 15) reaches the upgrade handler through the
// table, which announces it and then reads the offer: here one without a
// firmware type, refused.
TEST_F(MqcApp, AnUpgradeOfferIsAnnouncedThenRead) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devmqc0015", kLocalKey);
  mqc_guard_set(0);
  mqc_app_register_handlers();
  sdktest::ClearLog();
  Receive(15, "{\"cid\":\"sub1\"}");
  EXPECT_TRUE(sdktest::LogHas("Rev Upgrade Cmd. Begin To Upgrade"));
  EXPECT_TRUE(sdktest::LogHas("get firmwareType fail"));
  orvi_ipc_mqtt_hooks_reset();
}

// The cloud's reset command: "reset_factory" in any letter case un-registers,
// every other type un-activates.
TEST_F(MqcApp, ResetFactoryIsMatchedWithoutRegardToCase) {
  struct Case {
    const char* type;
    bool factory;
  } cases[] = {
      {"reset_factory", true}, {"RESET_FACTORY", true}, {"Reset_Factory", true},
      {"reset", false},        {"reset_factory_x", false},
  };
  for (const Case& c : cases) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "protocol", 11);
    cJSON_AddStringToObject(root, "type", c.type);
    cJSON_AddObjectToObject(root, "data");
    sdktest::ClearLog();
    __mqc_proto_cb_RESET_11(root);
    cJSON_Delete(root);
    EXPECT_EQ(c.factory, sdktest::LogHas("cmd is reset factory, ungister")) << c.type;
    EXPECT_EQ(!c.factory, sdktest::LogHas("unactive")) << c.type;
  }
}

// A summer-time table from the cloud is stored and takes effect at once; a
// text longer than the record's field is ignored.
TEST_F(MqcApp, ASummerTimeTableTakesEffectAtOnce) {
  char tmpl[] = "/tmp/mqcsummer.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const uint8_t key[16] = {5};
  ASSERT_EQ(0, ws_db_init(tmpl, key, 16));
  sdktest::SavedGwRecord saved;
  uni_set_summer_time_table(nullptr, 0);
  uint32_t now = uni_get_posix_time();
  ASSERT_EQ(0, uni_is_summer_time(now));
  auto command = [](const std::string& table) {
    cJSON* root = cJSON_Parse(("{\"protocol\":41,\"t\":1,\"data\":{\"dstIntervals\":" + table + "}}").c_str());
    int ret = __mqc_proto_cb_SUMMER_TABLE_41(root);
    cJSON_Delete(root);
    return ret;
  };
  std::string table = "[[0," + std::to_string(now + 3600) + "]]";
  EXPECT_EQ(0, command(table));
  EXPECT_EQ(1, uni_is_summer_time(now));
  EXPECT_EQ(table, get_gw_cntl()->gw_ai.s_time_z);
  GwActvInfo stored;
  ASSERT_EQ(0, wd_gw_actv_if_read(&stored));
  EXPECT_EQ(table, stored.s_time_z);
  // 257 characters: neither stored nor loaded.
  std::string longer = "[[12345,2]";
  for (int i = 0; i < 41; ++i) longer += ",[1,2]";
  longer += "]";
  ASSERT_EQ(257u, longer.size());
  EXPECT_EQ(0, command(longer));
  EXPECT_EQ(table, get_gw_cntl()->gw_ai.s_time_z);
  EXPECT_EQ(1, uni_is_summer_time(now));
  uni_set_summer_time_table(nullptr, 0);
  kvs_uninit();
  std::filesystem::remove_all(tmpl);
}

// The low-power helpers' packets, and their refusals.
TEST_F(MqcApp, LowPowerPacketsAndTheirRefusals) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devapp0001", kLocalKey);
  uint32_t crc = uni_crc32(reinterpret_cast<const uint8_t*>(kLocalKey), strlen(kLocalKey));
  uint8_t buf[16] = {0};
  uint32_t size = sizeof(buf);
  ASSERT_EQ(0, mqc_get_wakeup_data(buf, &size));
  const uint8_t wakeup[] = {0x30, 0x07, 0x00, 0x01, 0x77, static_cast<uint8_t>(crc >> 24),
                            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                            static_cast<uint8_t>(crc)};
  ASSERT_EQ(sizeof(wakeup), size);
  EXPECT_EQ(0, memcmp(wakeup, buf, size));
  size = sizeof(buf);
  ASSERT_EQ(0, mqc_get_heartbeat_data(buf, &size));
  ASSERT_EQ(2u, size);
  EXPECT_EQ(0xF0, buf[0]);
  EXPECT_EQ(0x00, buf[1]);

  uint32_t eight = 8, one = 1;
  EXPECT_EQ(-2, mqc_get_wakeup_data(buf, &eight));
  EXPECT_TRUE(sdktest::LogHas("the size of arr is too small  8 < 9"));
  EXPECT_EQ(-2, mqc_get_heartbeat_data(buf, &one));
  EXPECT_TRUE(sdktest::LogHas("the size of arr is too small  1 < 2"));
  EXPECT_EQ(-2, mqc_get_wakeup_data(nullptr, &size));
  EXPECT_EQ(-2, mqc_get_heartbeat_data(buf, nullptr));
  EXPECT_EQ(MQC_ERR_OFFLINE, mqc_book_wakeup_topic());
}

}  // namespace
