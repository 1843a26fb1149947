// Storage configurations, the encrypted picture format and the upload
// addresses: required and optional keys, the picture size limit, a header
// whose length does not match the data, URLs per provider and kind, and URLs
// that do not fit.
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "sdk_test_env.h"

namespace {

const char kKey[] = "0123456789abcdef";

const char kConfig[] =
    R"({"ak":"AK","sk":"SK","expiration":"e","bucket":"b","endpoint":"s3.example","region":"r1",)"
    R"("provider":"s3","mode":"event","token":"tok","videoLongestTime":60,)"
    R"("pathConfig":{"mediaStor":"/m","log":"l/","detect":"d","face":"f"}})";

int Parse(const std::string& text, CloudStorageCfg* cfg, int detect = 0) {
  cJSON* root = cJSON_Parse(text.c_str());
  int ret = cloud_parse_storage_config(root, cfg, detect);
  cJSON_Delete(root);
  return ret;
}

// kConfig with one member replaced (or removed with an empty value).
std::string With(const std::string& name, const std::string& value) {
  cJSON* root = cJSON_Parse(kConfig);
  cJSON_DeleteItemFromObjectCaseSensitive(root, name.c_str());
  if (!value.empty()) cJSON_AddItemToObject(root, name.c_str(), cJSON_Parse(value.c_str()));
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

TEST(CloudStorageConfig, RequiredKeysAndDefaults) {
  sdktest::EnsureBase();
  sdktest::ClearLog();
  CloudStorageCfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  ASSERT_EQ(0, Parse(kConfig, &cfg));
  EXPECT_STREQ("AK", cfg.ak);
  EXPECT_STREQ("tok", cfg.token);
  EXPECT_STREQ("/m", cfg.media_path);
  EXPECT_STREQ("l/", cfg.log_path);
  EXPECT_EQ(60, cfg.video_longest_time);
  for (const auto& line : sdktest::LogLines()) {
    EXPECT_EQ(std::string::npos, line.find("tok")) << line;
    EXPECT_EQ(std::string::npos, line.find("SK")) << line;
  }
  const struct {
    std::string name;
    std::string value;
    int result;
    const char* log;
  } kCases[] = {
      {"token", "", CLOUD_ERR_VALUE, "fail to get value for key token"},
      {"token", "\"\"", CLOUD_ERR_VALUE, "invalid key value for key token"},
      {"token", "5", CLOUD_ERR_VALUE, "invalid key value for key token"},
      {"bucket", "", CLOUD_ERR_VALUE, "fail to get value for key bucket"},
      {"region", "7", CLOUD_ERR_VALUE, "invalid key value <not text> for key region"},
      {"endpoint", "\"" + std::string(200, 'e') + "\"", CLOUD_ERR_VALUE, "invalid key value <too long> for key"},
      {"videoLongestTime", "", 0, "fail to get value for key videoLongestTime"},
      {"errorCode", "\"EXPIRED\"", CLOUD_ERR_VALUE, "errorCode:EXPIRED"},
  };
  for (const auto& c : kCases) {
    sdktest::ClearLog();
    memset(&cfg, 0, sizeof(cfg));
    EXPECT_EQ(c.result, Parse(With(c.name, c.value), &cfg)) << c.name << c.value;
    EXPECT_TRUE(sdktest::LogHas(c.log)) << c.log;
    if (c.result == 0) {
      EXPECT_EQ(CLOUD_VIDEO_LONGEST_DEFAULT, cfg.video_longest_time);
    }
  }
  // The detection form reads msgType.
  memset(&cfg, 0, sizeof(cfg));
  ASSERT_EQ(0, Parse(With("msgType", "4"), &cfg, 1));
  EXPECT_EQ(4, cfg.msg_type);
  EXPECT_EQ(0, cfg.video_longest_time);
}

TEST(CloudStoragePicture, SizeLimitHeaderAndLengthCheck) {
  sdktest::EnsureBase();
  std::vector<uint8_t> pic(CLOUD_PIC_MAX + 1, 0x5A);
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  EXPECT_EQ(-2, cloud_encrypt_pic_with_random_iv(pic.data(), CLOUD_PIC_MAX + 1, &out, &out_len, kKey));
  EXPECT_TRUE(sdktest::LogHas("invalid size >= 307200-16-head size"));
  ASSERT_EQ(0, cloud_encrypt_pic_with_random_iv(pic.data(), CLOUD_PIC_MAX, &out, &out_len, kKey));
  EXPECT_EQ(307119u, static_cast<uint32_t>(CLOUD_PIC_MAX));
  EXPECT_EQ(CLOUD_PIC_HEAD_LEN + 307120u, out_len);
  EXPECT_EQ(1, out[0]);
  uint32_t len_field = out[20] | (out[21] << 8) | (out[22] << 16) | (static_cast<uint32_t>(out[23]) << 24);
  EXPECT_EQ(static_cast<uint32_t>(CLOUD_PIC_MAX), len_field);

  uint8_t* back = nullptr;
  uint32_t back_len = 0;
  ASSERT_EQ(0, cloud_decrypt_pic_with_random_iv(out, out_len, &back, &back_len, kKey));
  ASSERT_EQ(static_cast<uint32_t>(CLOUD_PIC_MAX), back_len);
  EXPECT_EQ(0, memcmp(back, pic.data(), back_len));
  Free(back);

  // A header that claims more or fewer bytes than the data holds is refused.
  for (uint32_t claimed : {static_cast<uint32_t>(CLOUD_PIC_MAX) + 1, out_len, 5u}) {
    std::vector<uint8_t> damaged(out, out + out_len);
    for (int i = 0; i < 4; ++i) damaged[20 + i] = static_cast<uint8_t>(claimed >> (8 * i));
    back = nullptr;
    EXPECT_EQ(-2, cloud_decrypt_pic_with_random_iv(damaged.data(), out_len, &back, &back_len, kKey)) << claimed;
    EXPECT_EQ(nullptr, back);
  }
  // Too short, wrong format.
  EXPECT_EQ(-2, cloud_decrypt_pic_with_random_iv(out, 70, &back, &back_len, kKey));
  out[0] = 2;
  EXPECT_EQ(-2, cloud_decrypt_pic_with_random_iv(out, out_len, &back, &back_len, kKey));
  out[0] = 1;
  // Another key: the format has no MAC, so one wrong key in 256 leaves a
  // last byte of 1, which passes the padding and length checks; what it
  // gives back is then not the picture.
  back = nullptr;
  if (cloud_decrypt_pic_with_random_iv(out, out_len, &back, &back_len, "fedcba9876543210") == 0) {
    ASSERT_NE(nullptr, back);
    EXPECT_NE(0, memcmp(back, pic.data(), std::min<size_t>(back_len, pic.size())));
    Free(back);
  }
  Free(out);
  EXPECT_EQ(-2, cloud_encrypt_pic_with_random_iv(nullptr, 4, &out, &out_len, kKey));
  EXPECT_EQ(CLOUD_ERR_VALUE, cloud_encrypt_pic_with_random_iv(pic.data(), 4, &out, &out_len, "short"));
}

TEST(CloudStorageUrl, PrefixPerKindProviderFormsAndBounds) {
  sdktest::EnsureBase();
  CloudStorageCfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  ASSERT_EQ(0, Parse(kConfig, &cfg));
  strcpy(cfg.preset_path, "p");
  const struct {
    int kind;
    const char* url;
  } kKinds[] = {{0, "https://b.s3.example/m/x y.jpg"}, {1, "https://b.s3.example/l/x y.jpg"},
                {2, "https://b.s3.example/d/x y.jpg"}, {3, "https://b.s3.example/p/x y.jpg"},
                {4, "https://b.s3.example/f/x y.jpg"}};
  char url[CLOUD_URL_MAX];
  for (const auto& k : kKinds) {
    ASSERT_EQ(0, cloud_storage_url("https", &cfg, k.kind, "x y.jpg", url, sizeof(url))) << k.kind;
    std::string expected = k.url;
    expected.replace(expected.find(' '), 1, "%20");
    EXPECT_EQ(expected, url);
  }
  EXPECT_EQ(-2, cloud_storage_url("https", &cfg, 5, "x", url, sizeof(url)));
  EXPECT_EQ(-2, cloud_storage_url("https", &cfg, 0, "", url, sizeof(url)));
  // Azure: access key + endpoint as host, the container, the token as query.
  strcpy(cfg.provider, "azure");
  strcpy(cfg.ak, "acct");
  strcpy(cfg.endpoint, ".blob.example");
  strcpy(cfg.token, "?sv=1&sig=x");
  ASSERT_EQ(0, cloud_storage_url("https", &cfg, 0, "o", url, sizeof(url)));
  EXPECT_STREQ("https://acct.blob.example/b/m/o?sv=1&sig=x", url);
  char host[64];
  ASSERT_EQ(0, cloud_storage_host(&cfg, host, sizeof(host)));
  EXPECT_STREQ("acct.blob.example", host);
  EXPECT_EQ(-2, cloud_storage_host(&cfg, host, 8));
  // An address that does not fit fails instead of being cut.
  EXPECT_EQ(-2, cloud_storage_url("https", &cfg, 0, "o", url, 20));
  std::string long_name(CLOUD_URL_MAX, 'n');
  EXPECT_EQ(-2, cloud_storage_url("https", &cfg, 0, long_name.c_str(), url, sizeof(url)));
  // Without a certificate source nothing is sent: refused before any connect.
  strcpy(cfg.provider, "s3");
  strcpy(cfg.endpoint, "s3.example");
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(CLOUD_ERR_UPLOAD, cloud_put_data_to_file("https", &cfg, 0, "o", data, 4, "media/av"));
  EXPECT_TRUE(sdktest::LogHas("upload refused"));
  EXPECT_EQ(-2, cloud_put_data_to_file("http", &cfg, 0, "o", data, 4, "media/av"));
}

}  // namespace
