// The command link end to end in one process, without TLS: mosquitto on
// 127.0.0.1:1883 (the test's own network namespace), the application layer
// started on an activated record, and a second session in the cloud's role
// that publishes framed commands and reads the device's reports. Without TLS
// a replayed frame, a stale command and a sequence number that does not grow
// are dropped; the commands between them are handled.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_radio.h"

namespace {

const char kDevId[] = "devlink0001";
const char kLocalKey[] = "LocalKey00000001";

struct Seen {
  sdktest::Counter handled, reports;
  std::mutex mutex;
  std::vector<std::string> texts;
};
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}

int CountHandler(cJSON*) {
  S().handled.Add();
  return 0;
}

// The cloud's side: every report decoded with the device's key.
void OnReport(uint8_t* data, uint32_t len) {
  char* json = nullptr;
  if (com_parse(COM_CHANNEL_MQTT, "2.2", kLocalKey, data, len, &json) == 0) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().texts.emplace_back(json);
    Free(json);
  }
  S().reports.Add();
}

class MqcLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_EQ(0, cmmod_init());
    sdktest::RegisterTestRadio();
    mqc_app_release();
    S().handled.Reset();
    S().reports.Reset();
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    sdktest::ActivateForLink(kDevId, kLocalKey);
    ASSERT_TRUE(broker_.Start("", "", 1883));
  }
  void TearDown() override {
    mqc_app_release();
    if (cloud_ != nullptr && mqtt_client_quit(cloud_) == 0) mqtt_client_release(cloud_);
  }

  void Command(int32_t protocol, const char* data, int32_t serial, uint32_t t) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", kLocalKey, data, protocol, serial, t, &frame, &len));
    Publish(frame, len);
    Free(frame);
  }
  void Publish(const uint8_t* frame, uint32_t len) {
    ASSERT_EQ(0, mqtt_publish_async(cloud_, (std::string("smart/device/in/") + kDevId).c_str(), 0, frame, len, 0,
                                    nullptr, nullptr));
  }

  sdktest::Mosquitto broker_{"unused", "unused"};
  MqttClient* cloud_ = nullptr;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
};

TEST_F(MqcLink, WithoutTlsReplayedStaleAndOutOfOrderCommandsAreDropped) {
  ASSERT_EQ(0, mqc_app_init(0));
  ASSERT_EQ(0, mqc_app_register_cb(77, CountHandler));
  ASSERT_TRUE(sdktest::ConnectCloudSide(kDevId, OnReport, &cloud_));

  uint32_t now = uni_get_posix_time();
  uint8_t* first = nullptr;
  uint32_t first_len = 0;
  ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", kLocalKey, "{\"n\":1}", 77, 100, now, &first, &first_len));
  Publish(first, first_len);
  ASSERT_TRUE(S().handled.WaitAtLeast(1, 5000));
  Publish(first, first_len);                       // the same frame again
  Free(first);
  Command(77, "{\"n\":2}", 101, now - 400);        // stale
  Command(77, "{\"n\":3}", 99, now);               // a number below the last one
  Command(77, "{\"n\":4}", 102, now);              // handled
  ASSERT_TRUE(S().handled.WaitAtLeast(2, 5000));
  Command(22, "{\"reqType\":\"sigQry\"}", 103, now);
  ASSERT_TRUE(S().reports.WaitAtLeast(1, 5000));
  EXPECT_EQ(2, S().handled.Get());
  EXPECT_TRUE(sdktest::LogHas("pcmcd check fails"));
  EXPECT_TRUE(sdktest::LogHas("cmd_time:"));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    ASSERT_EQ(1u, S().texts.size());
    EXPECT_NE(std::string::npos, S().texts[0].find("\"protocol\":23"));
    EXPECT_NE(std::string::npos, S().texts[0].find("\"data\":{\"reqType\":\"sigQry\",\"data\":{\"signal\":100}}"))
        << S().texts[0];
  }
}

}  // namespace
