// The P2P password and parameters against a cloud played by the test: a
// new password has the two-letter, six-hex-digit form and is reported before
// it is stored; 20 refused reports give -1; the connect hook's extended
// states; parameters fetched again for a type other than "4"; a reset
// empties all three keys; nothing secret reaches the log.
#include "orvi_ipc_sdk/transfer/p2p_auth.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/transfer/packager.h"
#include "sdk_temp_store.h"
#include "sdk_test_env.h"

namespace {

std::string Read(const char* key) {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  if (kvs_read(key, &value, &len) != 0) return "#absent";
  std::string out(reinterpret_cast<char*>(value), strnlen(reinterpret_cast<char*>(value), len));
  kvs_free_data(value);
  return out;
}
void Write(const char* key, const std::string& text) {
  ASSERT_EQ(0, kvs_write(key, reinterpret_cast<const uint8_t*>(text.c_str()), static_cast<uint32_t>(text.size() + 1)));
}

// The cloud: reports refused while refusals remain; each report records
// what the store held for "p2p_pwd" at that moment.
struct Cloud {
  int refusals = 0;
  std::vector<std::string> reports;
  std::vector<std::string> stored_at_report;
  int config_gets = 0;
  int config_refusals = 0;
  std::string config = R"({"p2pId":"p2p-77","initStr":"INITSECRET","p2pKey":"KEYSECRET","wakeupServerList":["a","b","c","d"]})";
} cloud;

int Report(const char* password) {
  cloud.reports.push_back(password);
  cloud.stored_at_report.push_back(Read("p2p_pwd"));
  if (cloud.refusals > 0) {
    --cloud.refusals;
    return -930;
  }
  return 0;
}
int ConfigGet(int type, cJSON** result) {
  ++cloud.config_gets;
  EXPECT_EQ(4, type);
  if (cloud.config_refusals > 0) {
    --cloud.config_refusals;
    return -1;
  }
  *result = cJSON_Parse(cloud.config.c_str());
  return 0;
}
const P2pAuthCloudOps kCloudOps = {Report, ConfigGet};

class P2pAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    const uint8_t key[16] = {5};
    dir_ = sdktest::OpenTempStore("/tmp/p2pauth", key);
    ASSERT_FALSE(dir_.empty());
    cloud = Cloud();
    p2p_auth_set_cloud_ops(&kCloudOps);
    const P2pAuthTiming no_pauses = {0, 0, 0, 0, 0, nullptr};
    p2p_auth_set_timing(&no_pauses);
    p2p_auth_reset();
    saved_ext_ = get_gw_ext_stat();
  }
  void TearDown() override {
    p2p_auth_set_cloud_ops(nullptr);
    p2p_auth_set_timing(nullptr);
    p2p_auth_reset();
    set_gw_ext_stat(saved_ext_);
    sdktest::CloseTempStore(dir_);
  }
  static void ExpectNoSecretsLogged() {
    for (const auto& line : sdktest::LogLines()) {
      for (const auto& pw : cloud.reports) EXPECT_EQ(std::string::npos, line.find(pw)) << line;
      EXPECT_EQ(std::string::npos, line.find("INITSECRET")) << line;
      EXPECT_EQ(std::string::npos, line.find("KEYSECRET")) << line;
    }
  }

  std::string dir_;
  uint8_t saved_ext_ = 0;
};

TEST_F(P2pAuth, ANewPasswordIsReportedBeforeItIsStoredAndRefusalsAreRetried) {
  const std::regex form("^[a-z]{2}[0-9a-f]{6}$");
  cloud.refusals = 2;
  char pw[9];
  ASSERT_EQ(0, orvi_ipc_p2p_get_pw(pw));
  ASSERT_EQ(3u, cloud.reports.size());
  for (size_t i = 0; i < cloud.reports.size(); ++i) {
    EXPECT_TRUE(std::regex_match(cloud.reports[i], form)) << cloud.reports[i];
    EXPECT_EQ("#absent", cloud.stored_at_report[i]);  // nothing stored before the cloud took it
  }
  EXPECT_EQ(cloud.reports.back(), pw);
  EXPECT_EQ(cloud.reports.back(), Read("p2p_pwd"));
  EXPECT_TRUE(sdktest::LogHas("passwd update failed [2]"));
  // Stored: read back without a report.
  char again[9];
  ASSERT_EQ(0, orvi_ipc_p2p_get_pw(again));
  EXPECT_STREQ(pw, again);
  EXPECT_EQ(3u, cloud.reports.size());
  // The local record.
  strcpy(get_gw_cntl()->gw_ai.lckey, "LocalKeyOfGw0001");
  P2pLocalAuth local;
  ASSERT_EQ(0, orvi_ipc_get_p2p_auth(&local));
  EXPECT_STREQ("admin", local.user);
  EXPECT_STREQ(pw, local.password);
  EXPECT_STREQ("LocalKeyOfGw0001", local.local_key);
  EXPECT_EQ(-2, orvi_ipc_get_p2p_auth(nullptr));
  ExpectNoSecretsLogged();
}

TEST_F(P2pAuth, TwentyRefusedReportsGiveMinusOneAndStoreNothing) {
  cloud.refusals = 1000;
  char pw[9];
  EXPECT_EQ(-1, orvi_ipc_p2p_get_pw(pw));
  EXPECT_EQ(20u, cloud.reports.size());
  EXPECT_EQ("#absent", Read("p2p_pwd"));
  EXPECT_TRUE(sdktest::LogHas("p2p passwd update failed"));
  EXPECT_EQ(-930, orvi_ipc_p2p_update_pw("ab123456"));
  ExpectNoSecretsLogged();
}

TEST_F(P2pAuth, TheConnectHookReportsOnceAndCountsFailures) {
  // Refused 21 times: the 21st failure sets the extended state 7.
  cloud.refusals = 21;
  set_gw_ext_stat(GW_EXT_NORMAL);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(-1, iot_permit_mqtt_connect_cb()) << i;
  EXPECT_EQ(GW_EXT_NORMAL, get_gw_ext_stat());
  EXPECT_EQ(-1, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(GW_EXT_OTHER, get_gw_ext_stat());
  // Taken: stored, state 2, and from then on no further report.
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(GW_EXT_NORMAL, get_gw_ext_stat());
  EXPECT_EQ(22u, cloud.reports.size());
  EXPECT_EQ(cloud.reports.back(), Read("p2p_pwd"));
  EXPECT_EQ("#absent", cloud.stored_at_report.back());
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(22u, cloud.reports.size());
  // A stored password needs no report.
  p2p_auth_reset();
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(22u, cloud.reports.size());
  ExpectNoSecretsLogged();
}

TEST_F(P2pAuth, ParametersAreFetchedUnlessStoredForTypeFour) {
  struct Case {
    const char* info;  // null: absent
    const char* type;
    int fetches;
  } cases[] = {
      {nullptr, nullptr, 1},
      {"{\"p2pId\":\"old\"}", "4", 0},
      {"{\"p2pId\":\"old\"}", "mqtt_p2p", 1},
      {"{\"p2pId\":\"old\"}", "2", 1},
      {"", "4", 1},
      {"{\"p2pId\":\"old\"}", "", 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, kvs_delete("p2p_auth_info"));
    ASSERT_EQ(0, kvs_delete("p2p_type"));
    if (c.info != nullptr) Write("p2p_auth_info", c.info);
    if (c.type != nullptr) Write("p2p_type", c.type);
    cloud.config_gets = 0;
    cloud.config_refusals = c.fetches > 0 ? 5 : 0;  // refused five times first
    EXPECT_EQ(0, orvi_ipc_check_p2p_auth_update());
    EXPECT_EQ(c.fetches > 0 ? 6 : 0, cloud.config_gets) << (c.type != nullptr ? c.type : "(none)");
    EXPECT_EQ("4", Read("p2p_type"));
  }
  EXPECT_TRUE(sdktest::LogHas("get p2p auth retry cnt[5]"));
  EXPECT_TRUE(sdktest::LogHas("no need update p2p_auth_info from service"));
  // The fetched parameters, parsed.
  P2pAuthParam param;
  memset(&param, 0, sizeof(param));
  ASSERT_EQ(0, orvi_ipc_p2p_get_auth_param(&param));
  EXPECT_STREQ("p2p-77", param.p2p_id);
  EXPECT_STREQ("INITSECRET", param.init_str);
  EXPECT_STREQ("KEYSECRET", param.p2p_key);
  EXPECT_STREQ("a", param.wakeup_servers[0]);
  EXPECT_STREQ("c", param.wakeup_servers[2]);
  EXPECT_EQ(2u, param.type);
  char id[8];
  ASSERT_EQ(0, orvi_ipc_p2p_get_id(id, sizeof(id)));
  EXPECT_STREQ("p2p-77", id);
  EXPECT_EQ(-2, orvi_ipc_p2p_get_auth_param(nullptr));
  Write("p2p_auth_info", "not json");
  EXPECT_EQ(-802, orvi_ipc_p2p_get_auth_param(&param));
  ASSERT_EQ(0, kvs_delete("p2p_auth_info"));
  EXPECT_EQ(-1, orvi_ipc_p2p_get_auth_param(&param));
  ExpectNoSecretsLogged();
}

// The numbers N of the log lines holding `before` N `after`, in order.
std::vector<uint32_t> LoggedNumbers(const std::string& before) {
  std::vector<uint32_t> numbers;
  for (const auto& line : sdktest::LogLines()) {
    size_t at = line.find(before);
    if (at != std::string::npos)
      numbers.push_back(static_cast<uint32_t>(strtoul(line.c_str() + at + before.size(), nullptr, 10)));
  }
  return numbers;
}

// A cloud that keeps refusing the parameters is asked again after pauses
// that double up to their bound, each logged once with its length.
TEST_F(P2pAuth, RefusedParameterFetchesArePausedLongerEachTime) {
  const P2pAuthTiming timing = {0, 5, 40, 0, 0, nullptr};
  p2p_auth_set_timing(&timing);
  cloud.config_refusals = 7;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, orvi_ipc_check_p2p_auth_update());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(8, cloud.config_gets);
  std::vector<uint32_t> waits = LoggedNumbers("], again in ");
  EXPECT_EQ((std::vector<uint32_t>{5, 10, 20, 40, 40, 40, 40}), waits);
  EXPECT_TRUE(sdktest::LogHas("get p2p auth retry cnt[7], again in 40 ms"));
  EXPECT_GE(took, std::chrono::milliseconds(195));  // it did wait them out
  EXPECT_EQ("4", Read("p2p_type"));
}

uint64_t held_ms = 0;
uint64_t HeldClock() { return held_ms; }

// The MQTT task asks the connect hook before every step, and every second
// while the network is down: after a refused report the hook reports again
// only once its pause is over, a pause that doubles up to its bound.
TEST_F(P2pAuth, TheConnectHookPausesLongerAfterEachRefusedReport) {
  const P2pAuthTiming timing = {0, 0, 0, 1000, 4000, HeldClock};
  p2p_auth_set_timing(&timing);
  cloud.refusals = 1000;
  std::vector<uint64_t> reported_at;
  for (held_ms = 0; held_ms <= 15000; held_ms += 100) {
    size_t before = cloud.reports.size();
    EXPECT_EQ(-1, iot_permit_mqtt_connect_cb()) << held_ms;
    if (cloud.reports.size() > before) reported_at.push_back(held_ms);
  }
  EXPECT_EQ((std::vector<uint64_t>{0, 1000, 3000, 7000, 11000, 15000}), reported_at);
  EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 4000, 4000, 4000}), LoggedNumbers(", next report in "));
  EXPECT_EQ("#absent", Read("p2p_pwd"));
  // Taken at the next report: stored, and the pause is over for good.
  cloud.refusals = 0;
  held_ms = 18999;
  EXPECT_EQ(-1, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(6u, cloud.reports.size());
  held_ms = 19000;
  EXPECT_EQ(0, iot_permit_mqtt_connect_cb());
  EXPECT_EQ(7u, cloud.reports.size());
  EXPECT_EQ(cloud.reports.back(), Read("p2p_pwd"));
  ExpectNoSecretsLogged();
}

TEST_F(P2pAuth, AResetEmptiesAllThreeKeys) {
  char pw[9];
  ASSERT_EQ(0, orvi_ipc_p2p_get_pw(pw));
  ASSERT_EQ(0, orvi_ipc_check_p2p_auth_update());
  ASSERT_NE("", Read("p2p_auth_info"));
  iot_gw_reset_cb();
  EXPECT_EQ("", Read("p2p_pwd"));
  EXPECT_EQ("", Read("p2p_auth_info"));
  EXPECT_EQ("", Read("p2p_type"));
  // The next start makes a new password and fetches the parameters again.
  char next[9];
  ASSERT_EQ(0, orvi_ipc_p2p_get_pw(next));
  EXPECT_EQ(2u, cloud.reports.size());
  cloud.config_gets = 0;
  ASSERT_EQ(0, orvi_ipc_check_p2p_auth_update());
  EXPECT_EQ(1, cloud.config_gets);
}

TEST_F(P2pAuth, ThePackagerPacksNothing) {
  Packager* p = GetPackagerInstance(7, 9);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(p, GetPackagerInstance(1, 2));
  EXPECT_EQ(7u, p->conf[0]);
  EXPECT_EQ(9u, p->conf[1]);
  uint8_t out[4];
  uint32_t out_len = sizeof(out);
  EXPECT_EQ(-3, p->Pack(out, 1, out, &out_len));
}

}  // namespace
