// The upgrade module's pieces that need no server: the type table, the
// percentage in 64-bit arithmetic, the file HMAC against Python's hmac, the
// offer's fields and the job's argument checks. The download itself runs
// end to end against the twin's file server (tests/cloud/test_upgrade.py).
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

namespace {

TEST(GwUpgrade, TypeTableBothWays) {
  const int cloud[] = {1, 2, 3, 4, 0};
  for (int local = 0; local < 5; ++local) EXPECT_EQ(cloud[local], tp_chg_get(local)) << local;
  for (int bad : {-1, 5, 9, 255}) EXPECT_EQ(-1, tp_chg_get(bad)) << bad;
  const struct {
    int value, local;
  } reverse[] = {{0, 0}, {9, 1}, {3, 2}, {4, 3}, {1, 4}, {2, -1}, {5, -1}, {10, -1}, {-1, -1}};
  for (const auto& r : reverse) EXPECT_EQ(r.local, tp_chg_local(r.value)) << r.value;
}

TEST(GwUpgrade, PercentInSixtyFourBitsHeldAt98) {
  const struct {
    uint32_t offset, total, percent;
  } cases[] = {
      {0, 1000, 0},
      {500, 999, 50},
      {50000000, 100000000, 49},            // offset x 100 overflows 32 bits
      {4000000000u, 4294967295u, 93},
      {999, 1000, 98},                      // 99 held at 98
      {4294967295u, 4294967295u, 98},
  };
  for (const auto& c : cases) EXPECT_EQ(c.percent, gw_upgrade_percent(c.offset, c.total)) << c.offset;
}

std::string PythonHmac(const std::string& digest_hex, const std::string& key) {
  std::string command = "python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[2].encode(), "
                        "sys.argv[1].encode(), hashlib.sha256).hexdigest().upper())' " +
                        digest_hex + " " + key;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[128] = "";
  if (fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string out = line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(GwUpgrade, FileHmacMatchesPythonsHmac) {
  const std::string keys[] = {"0123456789abcdef", "k", std::string(100, 'z')};  // long keys are hashed first
  for (const std::string& key : keys) {
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 37 + key.size());
    char hex[65];
    for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    char out[FW_HMAC_LEN + 1];
    gw_upgrade_file_hmac(digest, key.c_str(), out);
    EXPECT_EQ(PythonHmac(hex, key), std::string(out)) << key;
  }
}

TEST(GwUpgrade, OfferFieldsAreCheckedAndHttpsPreferred) {
  const std::string hmac(64, 'A');
  const struct {
    std::string json;
    int need_type, cloud_type, result;
    const char* url;
    uint32_t size;
    uint8_t local;
  } cases[] = {
      {"{\"url\":\"http://f/x\",\"size\":100,\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 1, 0, "http://f/x",
       100, 4},
      {"{\"url\":\"http://f/x\",\"httpsUrl\":\"https://f/x?t=1\",\"size\":\"2048\",\"hmac\":\"" + hmac +
           "\",\"version\":\"1.2.3\"}",
       0, 0, 0, "https://f/x?t=1", 2048, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\",\"type\":9}", 1, 0, 0, "u", 1, 1},
      {"{\"size\":100,\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},       // no url
      {"{\"url\":\"u\",\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},       // no size
      {"{\"url\":\"u\",\"size\":1,\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},                      // no hmac
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\"}", 0, 0, -803, "", 0, 0},                  // no version
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 2, -803, "", 0, 0},  // type 2 unknown
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 1, 0, -803, "", 0, 0},  // no "type"
      {"{\"url\":\"u\",\"size\":\"12x\",\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":0,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"ABC\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"" + std::string(21, '1') + "\"}", 0, 0,
       -803, "", 0, 0},
  };
  for (const auto& c : cases) {
    cJSON* json = cJSON_Parse(c.json.c_str());
    ASSERT_NE(nullptr, json) << c.json;
    FwUpgradeInfo fw;
    EXPECT_EQ(c.result, gw_upgrade_parse_offer(json, c.need_type, c.cloud_type, &fw)) << c.json;
    if (c.result == 0) {
      EXPECT_STREQ(c.url, fw.fw_url);
      EXPECT_EQ(c.size, fw.file_size);
      EXPECT_EQ(c.local, fw.tp);
      EXPECT_EQ(hmac, fw.fw_hmac);
    }
    cJSON_Delete(json);
  }
}

int NoData(const FwUpgradeInfo*, uint32_t, uint32_t, const uint8_t*, uint32_t, void*) { return 0; }
void NoNotify(const FwUpgradeInfo*, int, void*) {}

TEST(GwUpgrade, JobNeedsItsInformationCallbacksAndAKnownType) {
  FwUpgradeInfo fw{};
  snprintf(fw.fw_url, sizeof(fw.fw_url), "%s", "https://files.orvi.example/fw.bin");
  fw.file_size = 10;
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, nullptr, NoData, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, nullptr, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, NoData, nullptr, nullptr, 0, 0));
  fw.tp = 5;
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, NoData, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(0, gw_upgrade_running());
}

TEST(GwUpgrade, VersionReportNeedsTheStartedGatewayAndAVersion) {
  gw_cntl_reset_for_test();
  EXPECT_EQ(-1, gw_update_version(0, "1.2.3"));  // the gateway layer is not started
}

}  // namespace
