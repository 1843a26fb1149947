// The IoT core's base services: once they are up, the JSON library
// allocates through the SDK allocator (its small blocks from the SDK's
// pools), and what it prints is released with cJSON_free. The product
// identity given at start: the same one again writes nothing; any change
// (the AP password alone included) rewrites it, clears the work state and
// deletes every sub-device record.
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "sdk_temp_store.h"
#include "sdk_test_env.h"

namespace {

uint32_t FreePoolBlocks() {
  uint32_t total = 0, size = 0, count = 0, free_cnt = 0;
  for (uint32_t i = 0; mem_pool_partition_info(i, &size, &count, &free_cnt) == 0; ++i) total += free_cnt;
  return total;
}

// The hooks stay for the rest of the process, as they do in the program.
TEST(OrviIotInit, JsonAllocatesThroughTheSdkAllocator) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, adapter_platform_init());
  uint32_t before = FreePoolBlocks();
  ASSERT_GT(before, 4u);
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "k", "v");
  EXPECT_LT(FreePoolBlocks(), before);
  char* text = cJSON_PrintUnformatted(obj);
  EXPECT_STREQ("{\"k\":\"v\"}", text);
  cJSON_free(text);
  cJSON_Delete(obj);
  EXPECT_EQ(before, FreePoolBlocks());
}

class ProdInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    dir_ = sdktest::OpenTempStore("/tmp/prodinfo", key);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    sdktest::CloseTempStore(dir_);
  }
  // The stored state a started door has: its identity, an activated work
  // state and two sub-devices.
  static void Stored(const GwProdInfo& identity) {
    ASSERT_EQ(0, orvi_iot_set_gw_prod_info(&identity));
    GwWorkState wsm;
    memset(&wsm, 0, sizeof(wsm));
    wsm.stat = 2;
    strcpy(wsm.token, "12345678");
    strcpy(wsm.region, "EU");
    ASSERT_EQ(0, wd_gw_wsm_write(&wsm));
    for (const char* id : {"sub-one", "sub-two"}) {
      DevDescIf d;
      memset(&d, 0, sizeof(d));
      strcpy(d.id, id);
      d.bind = 1;
      ASSERT_EQ(0, wd_dev_if_write(&d));
    }
  }
  static int SubDevices() {
    uint32_t index = 0;
    DevDescIf d;
    int n = 0;
    while (wd_dev_if_read(&index, &d) == 0) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(ProdInfo, AChangedIdentityStartsTheDeviceOverAndTheSameOneWritesNothing) {
  const GwProdInfo first = {"uuid0001", "AuthKey0001", "door-ap", "ap-pass-1"};
  const std::string long_uuid = "uuid0001uuid0001uuid0001uXYZ";  // cut at 25: "uuid0001uuid0001uuid0001u"
  struct Case {
    const char* what;
    GwProdInfo identity;
    int result;
    bool starts_over;  // gw_bi rewritten, gw_wsm cleared, no sub-device left
  } cases[] = {
      {"the same identity", first, 0, false},
      {"only the AP password", {"uuid0001", "AuthKey0001", "door-ap", "ap-pass-2"}, 0, true},
      {"only the AP SSID", {"uuid0001", "AuthKey0001", "door-ap2", "ap-pass-1"}, 0, true},
      {"no AP credentials", {"uuid0001", "AuthKey0001", nullptr, nullptr}, 0, true},
      {"another auth key", {"uuid0001", "AuthKey0002", "door-ap", "ap-pass-1"}, 0, true},
      {"another uuid", {"uuid0002", "AuthKey0001", "door-ap", "ap-pass-1"}, 0, true},
      {"no uuid", {nullptr, "AuthKey0001", "door-ap", "ap-pass-1"}, -2, false},
      {"an empty auth key", {"uuid0001", "", "door-ap", "ap-pass-1"}, -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stored(first);
    ASSERT_EQ(2, SubDevices());
    EXPECT_EQ(c.result, orvi_iot_set_gw_prod_info(&c.identity));
    const GwProdInfo& now = c.starts_over ? c.identity : first;
    GwBaseInfo bi;
    ASSERT_EQ(0, wd_gw_base_if_read(&bi));
    EXPECT_STREQ(now.uuid, bi.uuid);
    EXPECT_STREQ(now.auth_key, bi.auth_key);
    EXPECT_STREQ(now.ap_ssid != nullptr ? now.ap_ssid : "", bi.ap_ssid);
    EXPECT_STREQ(now.ap_passwd != nullptr ? now.ap_passwd : "", bi.ap_passwd);
    GwWorkState wsm;
    ASSERT_EQ(0, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(c.starts_over ? 0 : 2, wsm.stat);
    EXPECT_STREQ(c.starts_over ? "" : "12345678", wsm.token);
    EXPECT_EQ(c.starts_over ? 0 : 2, SubDevices());
  }
  // A uuid longer than its field counts as its first 25 characters.
  const GwProdInfo cut = {long_uuid.c_str(), "AuthKey0001", "door-ap", "ap-pass-1"};
  Stored(cut);
  GwBaseInfo bi;
  ASSERT_EQ(0, wd_gw_base_if_read(&bi));
  EXPECT_EQ(long_uuid.substr(0, 25), bi.uuid);
  const GwProdInfo same_cut = {"uuid0001uuid0001uuid0001u", "AuthKey0001", "door-ap", "ap-pass-1"};
  EXPECT_EQ(0, orvi_iot_set_gw_prod_info(&same_cut));
  EXPECT_EQ(2, SubDevices());
}

}  // namespace
