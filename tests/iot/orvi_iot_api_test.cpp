// The IoT core's public interface through its header: the entries that
// forward to the store, the serializer, the command link, the log and the
// gateway; the sub-device entries this build refuses; the three further
// forms of the device initialisation; and the gateway's address lookup.
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"
#include "sdk_test_env.h"
#include "sdk_test_radio.h"
#include "sdk_test_servers.h"

namespace {

// Every test runs with a freshly reset gateway record.
class OrviIotApi : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    // The initialisation forms start the gateway record, which stays
    // started (and takes any later form as done) until it is reset.
    gw_cntl_reset_for_test();
  }
  // Resets again, so later suites do not find a record started by an initialisation form here.
  void TearDown() override { gw_cntl_reset_for_test(); }
};

// The log is cleared before each call, so each check sees only the line written by that call. The
// two entries that return pointers are mapped to -1 when they return null.
TEST_F(OrviIotApi, SubDeviceEntriesAreRefusedWithTheirLogLine) {
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"upgrade_dev_notify", [] { return orvi_iot_upgrade_dev_notify("d1", "1.0.0", 0); }},
      {"gw_bind_dev_attr", [] { return orvi_iot_gw_bind_dev_attr("d1", "pk", "1.0.0", 0); }},
      {"gw_subdevice_update_versions", [] { return orvi_iot_gw_subdevice_update_versions("d1", "1.0.0"); }},
      {"gw_unbind_dev", [] { return orvi_iot_gw_unbind_dev("d1"); }},
      {"dev_online_stat_update", [] { return orvi_iot_dev_online_stat_update("d1", 1); }},
      {"sys_mag_hb_init", [] { return orvi_iot_sys_mag_hb_init(nullptr); }},
      {"set_dev_hb_timeout_cfg", [] { return orvi_iot_set_dev_hb_timeout_cfg("d1", 60); }},
      {"fresh_dev_hb", [] { return orvi_iot_fresh_dev_hb("d1"); }},
      {"get_dev_if", [] { return orvi_iot_get_dev_if("d1") == nullptr ? -1 : 0; }},
      {"dev_traversal", [] {
         void* it = nullptr;
         return orvi_iot_dev_traversal(&it) == nullptr ? -1 : 0;
       }},
  };
  for (const Case& c : cases) {
    sdktest::ClearLog();
    EXPECT_EQ(-1, c.call()) << c.name;
    EXPECT_TRUE(sdktest::LogHas("ENABLE_SUBDEVICE is not enabled when build")) << c.name;
  }
}

// All nine calls run while the array is built, before any check. Each needs only its own missing
// or malformed argument to be refused with -2, such as the version "one" or an attribute version
// "x". The vector holding the bad attribute lives to the end of its call's full expression.
TEST_F(OrviIotApi, TheFurtherInitialisationFormsNeedCallbacksProductKeyAndVersion) {
  GatewayCallbacks cbs{};
  GwFwAttribute attr{1, "1.0.0"};
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"typed, no callbacks", orvi_iot_wf_dev_init_typed(0, 0, nullptr, "pk", "1.0.0", "1.0.0")},
      {"typed, no product key", orvi_iot_wf_dev_init_typed(0, 0, &cbs, nullptr, "1.0.0", "1.0.0")},
      {"typed, no device version", orvi_iot_wf_dev_init_typed(0, 0, &cbs, "pk", "1.0.0", nullptr)},
      {"typed, bad version", orvi_iot_wf_dev_init_typed(0, 0, &cbs, "pk", "1.0.0", "one")},
      {"gateway, no callbacks", orvi_iot_wf_gw_init(0, 0, nullptr, &cbs, "pk", "1.0.0", &attr, 1)},
      {"gateway, no version", orvi_iot_wf_gw_init(0, 0, &cbs, &cbs, "pk", nullptr, &attr, 1)},
      {"sub-devices, no product key", orvi_iot_wf_gw_dev_init(0, 0, &cbs, &cbs, nullptr, "1.0.0", &attr, 1)},
      {"sub-devices, bad attribute", orvi_iot_wf_gw_dev_init(0, 0, &cbs, &cbs, "pk", "1.0.0",
                                                              std::vector<GwFwAttribute>{{1, "x"}}.data(), 1)},
      {"soc, no callbacks", orvi_iot_wf_soc_dev_init(0, 0, nullptr, "pk", "1.0.0")},
  };
  for (const Case& c : cases) EXPECT_EQ(-2, c.result) << c.name;
}

TEST_F(OrviIotApi, TheStoreAndTheSerializerThroughThePublicEntries) {
  sdktest::TempDir dir{"sdkapi"};
  const uint8_t key[16] = {7};
  ASSERT_EQ(0, kvs_init(dir.path.c_str(), key, 16));
  const uint8_t value[] = "stored value";
  ASSERT_EQ(0, orvi_iot_kv_write("api_key", value, sizeof(value)));
  uint8_t* read = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, orvi_iot_kv_read("api_key", &read, &len));
  // `sizeof(value)` counts the terminating NUL, so 13 bytes are written and read back.
  EXPECT_EQ(sizeof(value), len);
  EXPECT_EQ(0, memcmp(value, read, len));
  EXPECT_EQ(0, orvi_iot_kv_free(read));
  // A missing key gives -901, and a null key name gives -2.
  EXPECT_EQ(-901, orvi_iot_kv_read("no such key", &read, &len));
  EXPECT_EQ(-2, orvi_iot_kv_write(nullptr, value, 1));
  kvs_uninit();

  int32_t number = -5;
  char text[8] = "ab\"c";
  // The text field is sized to the whole 8-byte buffer, and the JSON output escapes the quote
  // inside it. After both fields are zeroed, deserializing restores them from that output.
  WsDbField fields[] = {{"n", WS_DB_INT32, &number, sizeof(number)}, {"t", WS_DB_TEXT, text, sizeof(text)}};
  char* out = nullptr;
  uint32_t out_len = 0;
  ASSERT_EQ(0, orvi_iot_serialize(fields, 2, &out, &out_len));
  EXPECT_STREQ("{\"n\":-5,\"t\":\"ab\\\"c\"}", out);
  number = 0;
  memset(text, 0, sizeof(text));
  EXPECT_EQ(0, orvi_iot_deserialize(out, fields, 2));
  EXPECT_EQ(-5, number);
  EXPECT_STREQ("ab\"c", text);
  Free(out);
  // Input that is not JSON is refused with -802.
  EXPECT_EQ(-802, orvi_iot_deserialize("not json", fields, 2));
}

// The user output can be called while the test reads the collected lines, so both sides take this
// lock.
std::mutex g_user_lines_lock;
std::vector<std::string> g_user_lines;
void UserOutput(const char* line) {
  std::lock_guard<std::mutex> lock(g_user_lines_lock);
  g_user_lines.emplace_back(line);
}

TEST_F(OrviIotApi, LogSettingsReachTheLogManager) {
  ASSERT_EQ(0, orvi_iot_set_log_usr_output(UserOutput));
  EXPECT_EQ(-2, orvi_iot_set_log_usr_output(nullptr));
  ASSERT_EQ(0, orvi_iot_set_log_ms_stamp(1));
  PR_NOTICE("a line for the user output");
  ASSERT_EQ(0, orvi_iot_set_log_ms_stamp(0));
  // Removes the user output under the name "usr_output", so later log lines do not land in
  // `g_user_lines`.
  uni_log_del_output("usr_output");
  std::lock_guard<std::mutex> lock(g_user_lines_lock);
  ASSERT_FALSE(g_user_lines.empty());
  const std::string& line = g_user_lines.back();
  EXPECT_NE(std::string::npos, line.find("a line for the user output"));
  // "[MM-DD hh:mm:ss:ms ..." with the milliseconds.
  int mon, day, h, m, sec, ms;
  // With the millisecond stamp on, the line begins with six numbers; without it, sscanf would
  // match fewer than six.
  EXPECT_EQ(6, sscanf(line.c_str(), "[%d-%d %d:%d:%d:%d", &mon, &day, &h, &m, &sec, &ms)) << line;
}

// A body that is not a JSON object, or a null API name, is refused with -2 before any request, and
// `result` stays null.
TEST_F(OrviIotApi, CallsOfTheCallersOwnAreRefusedWithoutAnObjectBody) {
  cJSON* result = nullptr;
  EXPECT_EQ(-2, orvi_iot_httpc_common_post("orvi.device.x", "1.0", nullptr, "not json", nullptr, &result));
  EXPECT_EQ(-2, orvi_iot_httpc_common_post("orvi.device.x", "1.0", nullptr, "[1]", nullptr, &result));
  EXPECT_EQ(-2, orvi_iot_httpc_common_post(nullptr, "1.0", nullptr, "{}", nullptr, &result));
  EXPECT_EQ(-2, orvi_iot_httpc_common_post_simple("orvi.device.x", "1.0", nullptr, "{\"a\":1}", 4, nullptr, &result));
  EXPECT_EQ(nullptr, result);
}

TEST_F(OrviIotApi, CommandLinkExtrasForwardAndRefuseWhileOffline) {
  // Both calls return -916 because the command link was never started.
  EXPECT_EQ(-916, orvi_iot_mqc_prot_data_rept(4, "{}"));
  EXPECT_EQ(-916, orvi_iot_send_mqtt_msg_with_topic("t", 4, "{}"));
  // Fills the MQC_HANDLER_MAX slots; the next registration is refused with -2. Releasing the link
  // afterwards empties the table for later tests.
  for (uint32_t i = 0; i < MQC_HANDLER_MAX; ++i) {
    EXPECT_EQ(0, orvi_iot_mqc_app_register_cb(500 + i, [](cJSON*) { return 0; })) << i;
  }
  EXPECT_EQ(-2, orvi_iot_mqc_app_register_cb(600, [](cJSON*) { return 0; }));
  mqc_app_release();
}

TEST_F(OrviIotApi, CertificatesParseFromPem) {
  sdktest::TempDir dir{"sdkapipki"};
  sdktest::TestPki pki{dir.path};
  ASSERT_TRUE(pki.MakeCa("ca", "Test CA"));
  std::string pem = pki.Read("ca.pem");
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // The length includes the string's NUL, which mbedtls needs to accept PEM input. "garbage" is 8
  // bytes for the same reason.
  EXPECT_EQ(0, orvi_iot_x509_crt_parse(&chain, reinterpret_cast<const uint8_t*>(pem.c_str()), pem.size() + 1));
  EXPECT_NE(nullptr, chain.raw.p);
  EXPECT_NE(0, orvi_iot_x509_crt_parse(&chain, reinterpret_cast<const uint8_t*>("garbage"), 8));
  EXPECT_EQ(-2, orvi_iot_x509_crt_parse(&chain, nullptr, 8));
  mbedtls_x509_crt_free(&chain);
}

// Mode 2 sets start_mode 0, mode 3 sets 1, and modes 1 and 4 are refused. Because start_mode is
// preset to 9, a refused call can be seen to leave it untouched.
TEST_F(OrviIotApi, UnactivationWithACustomModeChoosesTheFirstProvisioningMethod) {
  GwCntl* gw = get_gw_cntl();
  uint8_t saved = gw->start_mode;
  struct Case {
    int mode;
    int start_mode;  // -1: refused, unchanged
  } cases[] = {{2, 0}, {3, 1}, {1, -1}, {4, -1}};
  for (const Case& c : cases) {
    gw->start_mode = 9;
    sdktest::ClearLog();
    int ret = iot_wf_gw_unactive_custom_mode(c.mode);
    EXPECT_TRUE(sdktest::LogHas("gw unactive with specific mode:" + std::to_string(c.mode)));
    if (c.start_mode < 0) {
      EXPECT_EQ(-1, ret) << c.mode;
      EXPECT_EQ(9, gw->start_mode) << c.mode;
      EXPECT_TRUE(sdktest::LogHas("only support ap first/smart first"));
    } else {
      EXPECT_EQ(c.start_mode, gw->start_mode) << c.mode;
    }
  }
  gw->start_mode = saved;
}

// The gateway's address: the access point's while the radio is in
// access-point mode, else the station's.
TEST_F(OrviIotApi, TheGatewayAddressFollowsTheWorkMode) {
  // Static, so the capture-free lambdas, which must convert to plain function pointers, can read
  // it.
  static int mode = WF_MODE_STATION;
  // Only the first two slots are filled; the second reports the current `mode` as the work mode.
  static const WfAdapterOps adapter = {
      [](int) { return 0; },
      [](int* m) {
        *m = mode;
        return 0;
      },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  static const WfRadioOps radio = {
      nullptr, nullptr, nullptr, nullptr, nullptr,
      [](int m, NwIp* ip) {
        // Gives the first address when asked with mode 1 and the second otherwise. Station and
        // station-plus-AP modes both receive the second.
        snprintf(ip->ip, sizeof(ip->ip), "%s", m == 1 ? "192.168.0.1" : "10.1.2.3");
        return 0;
      },
      nullptr,
  };
  wf_adapter_register(&adapter);
  wf_radio_register(&radio);
  struct Case {
    int mode;
    const char* ip;
  } cases[] = {{WF_MODE_STATION, "10.1.2.3"}, {WF_MODE_AP, "192.168.0.1"}, {WF_MODE_STATION_AP, "10.1.2.3"}};
  for (const Case& c : cases) {
    mode = c.mode;
    NwIp ip{};
    EXPECT_EQ(0, gw_get_ip(&ip)) << c.mode;
    EXPECT_STREQ(c.ip, ip.ip) << c.mode;
  }
  EXPECT_EQ(-2, gw_get_ip(nullptr));
  // Unregisters these fakes and puts the shared test radio back for the tests that follow.
  wf_radio_register(nullptr);
  wf_adapter_register(nullptr);
  sdktest::RegisterTestRadio();
}

}  // namespace
