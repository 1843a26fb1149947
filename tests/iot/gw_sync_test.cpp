// The activated gateway's calls to the cloud API against the API twin
// (tests/cloud/twin.py on 127.0.0.1, a certificate of the test's own CA):
// the description sync lists the device and each firmware attribute and
// uploads the skills; the construction configuration goes up as "config".
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "sdk_test_env.h"
#include "sdk_test_radio.h"
#include "sdk_test_servers.h"
#include "WaitUntil.h"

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

TEST(GwSync, TheDescriptionSyncListsTheAttributesAndUploadsTheSkills) {
  sdktest::EnsureBase();
  sdktest::RegisterTestRadio();
  sdktest::TempDir dir{"sdksync"};
  sdktest::TestPki pki{dir.path};
  ASSERT_TRUE(sdktest::MakeTrustedLocalhost(pki, "api"));
  uint16_t port = sdktest::FreePort();
  sdktest::ChildProcess twin;
  ASSERT_TRUE(twin.Start({"/usr/bin/python3", std::string(DOORPANEL_SOURCE_DIR) + "/tests/cloud/twin.py", "--pieces",
                          "api", "--cert", pki.Path("api.pem"), "--key", pki.Path("api.key"), "--bind", "127.0.0.1",
                          "--api-port", std::to_string(port), "--ca", pki.Path("ca.pem"), "--store-dir", dir.path},
                         dir.path + "twin.log", true, true));
  ASSERT_TRUE(twin.WaitOutput("READY api", ScaledTestMs(20000)));
  ASSERT_TRUE(twin.WriteInput(std::string("{\"cmd\": \"active\", \"devId\": \"") + kDevId + "\", \"secretKey\": \"" +
                              kSecretKey + "\"}\n"));

  GwCntl* gw = get_gw_cntl();
  GwDescInfo saved_if = gw->gw_if;
  GwActvInfo saved_ai = gw->gw_ai;
  GwWorkState saved_wsm = gw->gw_wsm;
  uint8_t saved_ext = get_gw_ext_stat();
  // A door on its router with the command link up: the cloud is reachable.
  set_gw_ext_stat(2);
  gw->gw_wsm.nc_tp = 6;
  snprintf(gw->gw_if.id, sizeof(gw->gw_if.id), "%s", kDevId);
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
  snprintf(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), "https://localhost:%u/api", port);
  snprintf(gw->gw_ai.key, sizeof(gw->gw_ai.key), "%s", kSecretKey);
  SkillUploads().Reset();
  orvi_ipc_skill_set_uploader([](const char*) {
    SkillUploads().Add();
    return 0;
  });
  gw_set_mqtt_online(1);  // the sync waits for the cloud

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

  gw_set_mqtt_online(0);
  orvi_ipc_skill_set_uploader(nullptr);
  gw->gw_if = saved_if;
  gw->gw_ai = saved_ai;
  gw->gw_wsm = saved_wsm;
  set_gw_ext_stat(saved_ext);
  cloud_ca_clear();
}

}  // namespace
