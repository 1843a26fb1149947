// The activated gateway's calls to the cloud API against the API twin
// (tests/cloud/twin.py on 127.0.0.1, a certificate of the test's own CA):
// the description sync lists the device and each firmware attribute and
// uploads the skills; the construction configuration goes up as "config";
// the version sync and the reset-log upload pause longer after each failure.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "sdk_test_env.h"
#include "sdk_test_radio.h"
#include "sdk_test_servers.h"

namespace {

const char kDevId[] = "devsync0001";
const char kSecretKey[] = "secretsync000001";

sdktest::Counter& SkillUploads() {
  static sdktest::Counter* counter = new sdktest::Counter;
  return *counter;
}

// The body of the first request of the API in the twin's output, as JSON.
cJSON* RequestBody(sdktest::ChildProcess& twin, const std::string& api) {
  if (!twin.WaitOutput("\"api\": \"" + api + "\"", ScaledTestMs(20000))) return nullptr;
  size_t at = twin.output().find("\"api\": \"" + api + "\"");
  size_t start = twin.output().rfind('\n', at);
  size_t end = twin.output().find('\n', at);
  cJSON* record = cJSON_Parse(twin.output().substr(start + 1, end - start - 1).c_str());
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(record, "body");
  cJSON* parsed = cJSON_IsString(body) ? cJSON_Parse(body->valuestring) : nullptr;
  bool signed_ok = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(record, "signed"));
  cJSON_Delete(record);
  EXPECT_TRUE(signed_ok) << api;
  return parsed;
}

// An activated door on its router with the command link up, its API the
// twin's.
class GwSync : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::RegisterTestRadio();
    ASSERT_TRUE(sdktest::MakeTrustedLocalhost(pki_, "api"));
    port_ = sdktest::FreePort();
    ASSERT_TRUE(
        twin_.Start({"/usr/bin/python3", std::string(DOORPANEL_SOURCE_DIR) + "/tests/cloud/twin.py", "--pieces", "api",
                     "--cert", pki_.Path("api.pem"), "--key", pki_.Path("api.key"), "--bind", "127.0.0.1", "--api-port",
                     std::to_string(port_), "--ca", pki_.Path("ca.pem"), "--store-dir", dir_.path},
                    dir_.path + "twin.log", true, true));
    ASSERT_TRUE(twin_.WaitOutput("READY api", ScaledTestMs(20000)));
    ASSERT_TRUE(twin_.WriteInput(std::string("{\"cmd\": \"active\", \"devId\": \"") + kDevId + "\", \"secretKey\": \"" +
                                 kSecretKey + "\"}\n"));
    GwCntl* gw = get_gw_cntl();
    saved_if_ = gw->gw_if;
    saved_ai_ = gw->gw_ai;
    saved_wsm_ = gw->gw_wsm;
    saved_ext_ = get_gw_ext_stat();
    set_gw_ext_stat(2);
    gw->gw_wsm.nc_tp = 6;
    snprintf(gw->gw_if.id, sizeof(gw->gw_if.id), "%s", kDevId);
    UseApi(port_);
    snprintf(gw->gw_ai.key, sizeof(gw->gw_ai.key), "%s", kSecretKey);
    SkillUploads().Reset();
    orvi_ipc_skill_set_uploader([](const char*) {
      SkillUploads().Add();
      return 0;
    });
    gw_set_mqtt_online(1);  // the calls wait for the cloud
  }

  void TearDown() override {
    gw_set_mqtt_online(0);
    orvi_ipc_skill_set_uploader(nullptr);
    GwCntl* gw = get_gw_cntl();
    gw->gw_if = saved_if_;
    gw->gw_ai = saved_ai_;
    gw->gw_wsm = saved_wsm_;
    set_gw_ext_stat(saved_ext_);
    cloud_ca_clear();
  }

  // The API's address: the twin's port, or one where nothing listens.
  static void UseApi(uint16_t port) {
    GwCntl* gw = get_gw_cntl();
    snprintf(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), "https://localhost:%u/api", port);
  }

  sdktest::TempDir dir_{"sdksync"};
  sdktest::TestPki pki_{dir_.path};
  sdktest::ChildProcess twin_;
  uint16_t port_ = 0;
  GwDescInfo saved_if_;
  GwActvInfo saved_ai_;
  GwWorkState saved_wsm_;
  uint8_t saved_ext_ = 0;
};

TEST_F(GwSync, TheDescriptionSyncListsTheAttributesAndUploadsTheSkills) {
  GwCntl* gw = get_gw_cntl();
  sdktest::ChildProcess& twin = twin_;
  snprintf(gw->gw_if.pv, sizeof(gw->gw_if.pv), "%s", "2.2");
  snprintf(gw->gw_if.bv, sizeof(gw->gw_if.bv), "%s", "30.01");
  snprintf(gw->gw_if.swv, sizeof(gw->gw_if.swv), "%s", "1.2.3");
  snprintf(gw->gw_if.cadv, sizeof(gw->gw_if.cadv), "%s", "1.0.1");
  snprintf(gw->gw_if.cdv, sizeof(gw->gw_if.cdv), "%s", "1.0.0");
  gw->gw_if.attr_num = 2;
  gw->gw_if.attr[0].tp = 3;
  snprintf(gw->gw_if.attr[0].ver, sizeof(gw->gw_if.attr[0].ver), "%s", "2.0.0");
  gw->gw_if.attr[1].tp = 4;
  snprintf(gw->gw_if.attr[1].ver, sizeof(gw->gw_if.attr[1].ver), "%s", "2.0.1");
  gw->gw_if.sync = 1;

  __tmm_gw_if_sync_cb(nullptr);
  cJSON* body = RequestBody(twin, "orvi.device.versions.update");
  ASSERT_NE(nullptr, body);
  const cJSON* versions = cJSON_GetObjectItemCaseSensitive(body, "versions");
  ASSERT_TRUE(cJSON_IsString(versions));
  cJSON* list = cJSON_Parse(versions->valuestring);
  ASSERT_EQ(3, cJSON_GetArraySize(list)) << versions->valuestring;
  const cJSON* self = cJSON_GetArrayItem(list, 0);
  EXPECT_EQ(9, cJSON_GetObjectItem(self, "type")->valueint);
  EXPECT_STREQ("1.2.3", cJSON_GetObjectItem(self, "softVer")->valuestring);
  EXPECT_STREQ("2.2", cJSON_GetObjectItem(self, "protocolVer")->valuestring);
  const cJSON* second = cJSON_GetArrayItem(list, 2);
  EXPECT_EQ(4, cJSON_GetObjectItem(second, "type")->valueint);
  EXPECT_STREQ("2.0.1", cJSON_GetObjectItem(second, "softVer")->valuestring);
  cJSON_Delete(list);
  cJSON_Delete(body);
  EXPECT_EQ(1, SkillUploads().Get());
  EXPECT_EQ(0u, gw->gw_if.sync);

  ASSERT_EQ(0, http_gw_construction_config_upload("{\"floors\":3}"));
  body = RequestBody(twin, "orvi.device.construction.config.upload");
  ASSERT_NE(nullptr, body);
  EXPECT_STREQ("{\"floors\":3}", cJSON_GetObjectItem(body, "config")->valuestring);
  cJSON_Delete(body);
}

// The pauses logged after `before`, in order.
std::vector<uint32_t> LoggedWaits(const std::string& before) {
  std::vector<uint32_t> waits;
  for (const auto& line : sdktest::LogLines()) {
    size_t at = line.find(before);
    size_t again = at != std::string::npos ? line.find(", again in ", at) : std::string::npos;
    if (again != std::string::npos)
      waits.push_back(static_cast<uint32_t>(strtoul(line.c_str() + again + 11, nullptr, 10)));
  }
  return waits;
}

// The version sync and the reset-log upload are tried until the cloud takes
// them: each failure in a row doubles the pause before the next try, up to a
// minute, and a success starts the count again. The pause is read from the
// gateway's retry timer itself (a timer message of the test's own in its
// slot, run by the system timer), not only from the log line.
TEST_F(GwSync, FailedReportsArePausedLongerEachTime) {
  struct Case {
    const char* api;
    void (*timer)(TmMsg*);
    GwTimer retry;
    const char* log;
    std::vector<uint32_t> waits;
  } cases[] = {
      {"orvi.device.versions.update",
       __tmm_gw_if_sync_cb,
       GW_TM_IF_SYNC,
       "http_gw_update_version_v41 error:",
       {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
      {"nexo.online.debug.log",
       __gw_rst_log__cb,
       GW_TM_RST_LOG,
       "http_put_rst_log err:",
       {5000, 10000, 20000, 40000, 60000, 60000}},
  };
  ASSERT_EQ(0, cmmod_init());
  const uint16_t nobody = sdktest::FreePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    // The slot gets back what it held, also when an assertion ends the case.
    struct RetryTimer {
      GwTimer slot;
      TmMsg* saved;
      TmMsg* tm = nullptr;
      ~RetryTimer() {
        cmmod_stop_tm_msg(tm);
        cmmod_release_tm_msg(tm);
        get_gw_cntl()->tm[slot] = saved;
      }
      uint32_t Interval() const {
        uint32_t ms = 0;
        EXPECT_EQ(0, sys_get_timer_interval(tm->timer_id, &ms));
        return ms;
      }
    } retry{c.retry, get_gw_cntl()->tm[c.retry]};
    ASSERT_EQ(0, cmmod_cr_tm_msg_hand([](TmMsg*) {}, nullptr, &retry.tm));
    get_gw_cntl()->tm[c.retry] = retry.tm;
    get_gw_cntl()->gw_if.sync = 1;
    UseApi(nobody);
    sdktest::ClearLog();
    std::vector<uint32_t> started;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      c.timer(nullptr);
      started.push_back(retry.Interval());
    }
    EXPECT_EQ(c.waits, started);
    EXPECT_EQ(c.waits, LoggedWaits(c.log));
    // Taken by the cloud; the next failure waits the shortest pause again.
    UseApi(port_);
    c.timer(nullptr);
    ASSERT_TRUE(twin_.WaitOutput("\"api\": \"" + std::string(c.api) + "\"", ScaledTestMs(20000)));
    UseApi(nobody);
    sdktest::ClearLog();
    c.timer(nullptr);
    EXPECT_EQ(c.waits[0], retry.Interval());
    EXPECT_EQ((std::vector<uint32_t>{c.waits[0]}), LoggedWaits(c.log));
  }
}

}  // namespace
