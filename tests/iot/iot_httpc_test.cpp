// The cloud HTTP API's signing and answer decoding: a known signature, signed
// answers built here with mbedtls, "e":false over TLS and over plain HTTP, a
// signature under another key, the error codes (a storage order's code also
// through the real post) and the size cap.
#include "orvi_iot_sdk/http_api/iot_httpc.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "sdk_test_env.h"
#include "sdk_test_http.h"
#include "sdk_test_servers.h"

namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return out;
}

// {"result": Base64(AES-ECB(key, plain)), "t": t, "sign": MD5(...)} as the cloud answers.
std::string SignedAnswer(const std::string& plain, const std::string& key, const std::string& sign_key, long t) {
  unsigned char aes_key[16] = {0};
  memcpy(aes_key, key.data(), std::min<size_t>(key.size(), 16));
  size_t pad = 16 - plain.size() % 16;
  std::vector<unsigned char> data(plain.begin(), plain.end());
  data.insert(data.end(), pad, static_cast<unsigned char>(pad));
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, aes_key, 128);
  for (size_t i = 0; i < data.size(); i += 16) mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, &data[i], &data[i]);
  mbedtls_aes_free(&aes);
  std::vector<unsigned char> b64(data.size() * 2 + 4);
  size_t b64_len = 0;
  mbedtls_base64_encode(b64.data(), b64.size(), &b64_len, data.data(), data.size());
  std::string result(reinterpret_cast<char*>(b64.data()), b64_len);
  std::string sign = Md5Hex("result=" + result + "||t=" + std::to_string(t) + "||" + sign_key);
  return "{\"result\":\"" + result + "\",\"t\":" + std::to_string(t) + ",\"sign\":\"" + sign + "\"}";
}

int Decode(const std::string& text, const char* key, int plain_http, std::string* result = nullptr, int storage = 0) {
  cJSON* out = nullptr;
  int ret = httpc_decode_answer(text.data(), text.size(), key, plain_http, storage, &out);
  if (ret == 0 && result != nullptr) {
    char* printed = cJSON_PrintUnformatted(out);
    *result = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(out);
  return ret;
}

TEST(IotHttpc, QuerySignatureOverSortedParameters) {
  const char* names[] = {"a", "et", "t", "uuid", "v"};
  const char* values[] = {"orvi.device.active", "1", "1700000000", "u1", "4.1"};
  char sign[33];
  httpc_sign_params(names, values, 5, "k", sign);
  EXPECT_STREQ(sign, "a94d28e3b534402fdef88fd0be525d90");
}

TEST(IotHttpc, AnswersAreVerifiedAndDecrypted) {
  sdktest::EnsureBase();
  const char* key = "0123456789abcdef";
  std::string result;
  ASSERT_EQ(0, Decode(SignedAnswer("{\"success\":true,\"result\":{\"devId\":\"d1\"},\"t\":1700000000}", key, key,
                                   1700000000),
                      key, 1, &result));
  EXPECT_EQ(result, "{\"devId\":\"d1\"}");
  // A key shorter than 16 bytes is padded with zeros.
  ASSERT_EQ(0, Decode(SignedAnswer("{\"success\":true,\"result\":1}", "short", "short", 5), "short", 0, &result));
  EXPECT_EQ(result, "1");

  // Signed with another key: refused, nothing decrypted.
  sdktest::ClearLog();
  EXPECT_EQ(-1, Decode(SignedAnswer("{\"success\":true,\"result\":{}}", key, "another-key-1234", 7), key, 0));
  EXPECT_TRUE(sdktest::LogHas("sign is not right"));
  EXPECT_FALSE(sdktest::LogHas("Decode Rev"));

  struct Case {
    const char* text;
    int plain_http;
    int result;
  } cases[] = {
      {"{\"e\":false,\"success\":true,\"result\":{}}", 0, 0},   // over verified TLS
      {"{\"e\":false,\"success\":true,\"result\":{}}", 1, -1},  // over plain HTTP only a failure counts
      {"{\"e\":false,\"success\":false,\"errorCode\":\"GATEWAY_NOT_EXISTS\"}", 1, -927},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"expire\",\"errorMsg\":\"x\"}", 0, -947},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"expire\"}", 0, -803},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"NOBODY_KNOWS_THIS\"}", 0, -933},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"dev_id_illegal\"}", 0, -946},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"DEVICE_ALREADY_BIND\"}", 0, -949},
      {"{\"e\":false,\"success\":false,\"errorCode\":\"API_OR_API_VERSION_WRONG\"}", 0, -948},
      {"{\"e\":false,\"success\":false}", 0, -803},
      {"{\"t\":1,\"result\":\"x\"}", 0, -803},  // no sign
      {"not json", 0, -802},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, Decode(c.text, key, c.plain_http)) << c.text;
  // The cap: an answer over 1 MiB is refused before it is parsed.
  std::string huge(HTTPC_ANSWER_MAX + 1, ' ');
  EXPECT_EQ(-918, Decode(huge, key, 0));
}

// A verified answer sets the clock with its time only when that is a posix
// time the clock can hold; the answer itself still counts.
TEST(IotHttpc, AnswerTimeOutsideThePosixRangeLeavesTheClock) {
  sdktest::EnsureBase();
  uni_time_reset();
  const char* key = "0123456789abcdef";
  for (const char* t : {"-5", "4294967296", "1e13", "-1e300"}) {
    std::string plain = std::string("{\"success\":true,\"result\":1,\"t\":") + t + "}";
    EXPECT_EQ(0, Decode(SignedAnswer(plain, key, key, 9), key, 1)) << t;
    EXPECT_LT(uni_get_posix_time(), 1000u) << t;
  }
  EXPECT_EQ(0, Decode(SignedAnswer("{\"success\":true,\"result\":1,\"t\":4000000000}", key, key, 9), key, 1));
  EXPECT_GE(uni_get_posix_time(), 4000000000u);
  uni_time_reset();
}

TEST(IotHttpc, ErrorTable) {
  struct Case {
    const char* code;
    int has_msg;
    int result;          // for any call
    int storage_result;  // for a storage call
  } cases[] = {
      {"REMOTE_API_RUN_UNKNOW_FAILED", 0, -2006, -2006},
      {"DEVICE_REMOVED", 0, -2007, -2007},
      {"signature error", 0, -2008, -2008},
      {"DEVICE_HAS_RESET_FACTORY", 0, -947, -947},
      {"EXPIRE", 1, -947, -947},
      {"EXPIRE", 0, -803, -803},
      {"API_OR_API_VERSION_WRONG", 0, -948, -948},
      {"unknown", 1, -933, -933},
      // A storage order that ran out or never was: only the storage calls know it.
      {"ORDER_EXPIRED", 0, -933, -2002},
      {"CAMERA_STORAGE_ORDER_UNNORMAL", 0, -933, -2002},
      {"CAMERA_STORAGE_ORDER_NOT_EXISTED", 1, -933, -2002},
      {"ORDER_NOT_EXISTED", 0, -933, -2002},
      {"order_expired", 0, -933, -2002},
      {"ORDER_EXPIRED_NOW", 0, -933, -933},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, httpc_map_error(c.code, c.has_msg, 0)) << c.code;
    EXPECT_EQ(c.storage_result, httpc_map_error(c.code, c.has_msg, 1)) << c.code;
  }
  // A signed answer of a storage call carries the code through the decoder.
  const char* key = "0123456789abcdef";
  std::string expired = SignedAnswer("{\"success\":false,\"errorCode\":\"ORDER_EXPIRED\"}", key, key, 9);
  EXPECT_EQ(-2002, Decode(expired, key, 0, nullptr, 1));
  EXPECT_EQ(-933, Decode(expired, key, 0, nullptr, 0));

  struct Api {
    const char* name;
    int storage;
  } apis[] = {
      {"orvi.device.storage.config.get", 1},
      {"orvi.device.ipc.storage.config.get", 1},
      {"orvi.device.ipc.storage.secret.get", 1},
      {"orvi.device.ipc.media.storage.notify.upload.start", 1},
      {"orvi.device.ipc.media.storage.notify.upload.stop", 1},
      {"orvi.device.ipc.media.storage.report.event", 1},
      {"orvi.device.active", 0},
      {"orvi.device.restriction.config.get", 0},
      {"orvi.device.ipc.p2p.config.get", 0},
      {"orvi.device.storage.config.get.x", 0},
      {nullptr, 0},
  };
  for (const Api& a : apis) EXPECT_EQ(a.storage, httpc_is_storage_api(a.name)) << (a.name ? a.name : "null");
}

// Through the real post: a storage order's code in a signed answer means
// -2002 to the storage calls only; any other call keeps the generic -933.
TEST(IotHttpc, AnOrderCodeThroughThePostMeansExpiredOnlyToStorageCalls) {
  sdktest::EnsureBase();
  const char* key = "0123456789abcdef";
  const std::string answer = SignedAnswer("{\"success\":false,\"errorCode\":\"ORDER_EXPIRED\"}", key, key, 9);
  struct Case {
    const char* api;
    int result;
  } cases[] = {
      {"orvi.device.restriction.config.get", -933},
      {"orvi.device.upgrade.get", -933},
      {"orvi.device.storage.config.get", -2002},
  };
  for (const Case& c : cases) {
    sdktest::ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(answer.size()) + "\r\n\r\n" + answer});
    ASSERT_TRUE(server.ok());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api";
    cJSON* result = nullptr;
    EXPECT_EQ(c.result,
              __iot_common_post(url.c_str(), c.api, "1.0", nullptr, key, "devhttp0001", nullptr, nullptr, &result))
        << c.api;
    EXPECT_EQ(nullptr, result);
    cJSON_Delete(result);
    // The answer came to the call it names.
    EXPECT_NE(std::string::npos, server.Request().find(std::string("a=") + c.api + "&")) << c.api;
  }
}

// The built-in endpoints: the pair an activated device falls back to per
// region, the first-app set, each a setting whose file value wins.
TEST(IotHttpc, BuiltInEndpoints) {
  sdktest::EnsureBase();
  char tmpl[] = "/tmp/cloudconf.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/";
  ASSERT_EQ(0, cloud_conf_load(dir.c_str()));  // no file: the defaults
  struct Case {
    const char* region;
    const char* api;
    const char* media;
  } cases[] = {
      {"AY", "https://api-ay.orvi.example/api", "mqm-ay.orvi.example"},
      {"AZ", "https://api-az.orvi.example/api", "mqm-az.orvi.example"},
      {"EU", "https://api-eu.orvi.example/api", "mqm-eu.orvi.example"},
      {"UE", "https://api-other.orvi.example/api", "mqm-other.orvi.example"},
      {"WE", "https://api-other.orvi.example/api", "mqm-other.orvi.example"},
      {"", "https://api-other.orvi.example/api", "mqm-other.orvi.example"},
      {nullptr, "https://api-other.orvi.example/api", "mqm-other.orvi.example"},
  };
  for (const Case& c : cases) {
    CloudRegionPair pair = cloud_conf_region_fallback(c.region);
    EXPECT_STREQ(c.api, pair.api) << (c.region ? c.region : "null");
    EXPECT_STREQ(c.media, pair.media_mqtt) << (c.region ? c.region : "null");
  }
  EXPECT_STREQ("https://cfg-az.orvi.example/api", cloud_conf_region_url("XX"));

  {
    std::ofstream file(dir + CLOUD_CONF_FILE);
    file << "[Endpoints]\napi_EU = https://eu.cloud.test/api\nfirst_app_mqtt=mq.first.test\n";
  }
  ASSERT_EQ(0, cloud_conf_load(dir.c_str()));
  EXPECT_STREQ("https://eu.cloud.test/api", cloud_conf_region_fallback("EU").api);
  EXPECT_STREQ("mqm-eu.orvi.example", cloud_conf_region_fallback("EU").media_mqtt);

  // The first-app set goes into gw_ai without a request.
  GwActvInfo& ai = get_gw_cntl()->gw_ai;
  GwActvInfo saved = ai;
  memset(&ai, 0, sizeof(ai));
  ASSERT_EQ(0, http_gw_set_first_app_urls());
  EXPECT_STREQ("https://api-fa.orvi.example/api", ai.hs_url);
  EXPECT_STREQ("https://api-fa.orvi.example/api", ai.h_url);
  EXPECT_STREQ("mq.first.test", ai.mq_url);
  EXPECT_STREQ("mq.first.test", ai.mqs_url);
  EXPECT_STREQ("+08:00", ai.time_z);
  ai = saved;
  std::filesystem::remove_all(dir);
  ASSERT_EQ(0, cloud_conf_load(dir.c_str()));
}

// A picture by GET from Python's file server: whole into a buffer that holds
// it; refused when the buffer is smaller (after both tries) or the file is
// missing.
TEST(IotHttpc, APictureIsDownloadedIntoTheCallersBuffer) {
  sdktest::EnsureBase();
  sdktest::TempDir dir{"sdkpic"};
  std::string picture;
  for (int i = 0; i < 20000; ++i) picture += static_cast<char>(i * 7);
  sdktest::WriteText(dir.path + "snap.jpg", picture);
  uint16_t port = sdktest::FreePort();
  sdktest::ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path,
                            std::to_string(port)},
                           dir.path + "server.log", false, false));
  ASSERT_TRUE(sdktest::WaitAccepting(port, &server));
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  std::vector<uint8_t> buf(32768);
  HttpcPicRecv recv{buf.data(), static_cast<uint32_t>(buf.size()), 0};
  ASSERT_EQ(0, httpc_get_pic((base + "snap.jpg").c_str(), &recv));
  ASSERT_EQ(picture.size(), recv.len);
  EXPECT_EQ(0, memcmp(picture.data(), buf.data(), recv.len));

  HttpcPicRecv small{buf.data(), 1000, 0};
  EXPECT_EQ(HTTPC_ERR_TOO_LONG, httpc_get_pic((base + "snap.jpg").c_str(), &small));
  EXPECT_EQ(0u, small.len);
  EXPECT_EQ(HTTPC_ERR_READ, httpc_get_pic((base + "none.jpg").c_str(), &recv));
  EXPECT_EQ(-2, httpc_get_pic(nullptr, &recv));
}

}  // namespace
