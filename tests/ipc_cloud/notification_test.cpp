// Notification messages and addresses without a cloud: percent-encoding, the
// message JSON forms (files, the empty list, the caller's extra members),
// bounded keys and paths, and signed addresses whose log form hides the
// credentials. The uploads and the re-signed address against the storage
// twin are tests/cloud/test_notify.py's.
#include "orvi_ipc_sdk/notification/ipc_notification.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "sdk_test_env.h"

namespace {

// SetUp resets the module, then fills the shared configuration with fixed credentials under
// notify_mutex and marks it inited, so no test fetches one; the token's '/', '+' and '=' exercise
// percent-encoding in signed addresses.
class Notification : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    notification_reset();
    std::lock_guard<std::mutex> guard(notify_mutex);
    CloudStorageCfg& cfg = g_notification_ctl.cfg;
    strcpy(cfg.ak, "AKIDEXAMPLE");
    strcpy(cfg.sk, "SecretKeyNeverLogged");
    strcpy(cfg.token, "Token/With+Specials==");
    strcpy(cfg.bucket, "media");
    strcpy(cfg.endpoint, "s3.orvi.example");
    strcpy(cfg.region, "eu-test-1");
    strcpy(cfg.provider, "s3");
    strcpy(cfg.detect_path, "detect");
    g_notification_ctl.inited = 1;
  }
  void TearDown() override { notification_reset(); }

  // Sets the path of the last uploaded object, which __message_pack pairs with each key and
  // notification_snapshot_address signs; snprintf cuts it to the field's size.
  static void SetLastObject(const std::string& path) {
    std::lock_guard<std::mutex> guard(notify_mutex);
    snprintf(g_notification_ctl.last_object, sizeof(g_notification_ctl.last_object), "%s", path.c_str());
  }

  // Copies a returned heap string and frees it with the pool's Free; null becomes "<null>", so a
  // failed render shows up in the assertion instead of crashing.
  static std::string Take(char* text) {
    std::string out = text != nullptr ? text : "<null>";
    Free(text);
    return out;
  }
};

// Letters, digits and ~ - . _ pass unchanged; every other byte becomes %XX with uppercase hex, so
// "\xff" gives "%FF", and an empty input gives an empty output.
TEST_F(Notification, UrlEncodingKeepsUnreservedAndEscapesTheRest) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"a b", "a%20b"}, {"x/y", "x%2Fy"}, {"~-._", "~-._"}, {"A+z=", "A%2Bz%3D"}, {"\xff", "%FF"}, {"", ""},
  };
  char out[32];
  for (const auto& c : kCases) {
    ASSERT_EQ(0, __url_encode(out, c.in, sizeof(out))) << c.in;
    EXPECT_STREQ(c.out, out);
  }
  // "a%20b" needs 6 bytes with the terminator.
  EXPECT_EQ(-1, __url_encode(out, "a b", 5));
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, __url_encode(out, "a b", 6));
  EXPECT_EQ(-1, __url_encode(out, "a", 0));
}

TEST_F(Notification, MessageFormsNameEachFileAndTheBucket) {
  NotifyMessage* msg = notification_message_malloc(2);
  ASSERT_NE(nullptr, msg);
  // Before any file is packed, the bucket renders as empty even though cfg.bucket is "media";
  // after packing it shows "media".
  EXPECT_EQ(R"({"v":"3.0","bucket":"","files":[]})", Take(notification_message_render_with_time(msg, 0)));
  SetLastObject("/detect/1700000000.jpeg");
  // Each pack pairs the key given with the last object path set just before it.
  ASSERT_EQ(0, __message_pack("1700000000.jpeg", msg));
  SetLastObject("/detect/1700000000.media");
  ASSERT_EQ(0, __message_pack("0123456789abcdef", msg));
  // The two slots are already used, so a third pack is refused.
  EXPECT_NE(0, __message_pack("third", msg));   // capacity 2
  EXPECT_EQ(R"({"v":"3.0","bucket":"media","files":[["/detect/1700000000.jpeg","1700000000.jpeg"],)"
            R"(["/detect/1700000000.media","0123456789abcdef"]]})",
            Take(notification_message_render_with_time(msg, 0)));
  // With the log flag set to 1, each key becomes "***" and the paths stay.
  EXPECT_EQ(R"({"v":"3.0","bucket":"media","files":[["/detect/1700000000.jpeg","***"],)"
            R"(["/detect/1700000000.media","***"]]})",
            Take(notification_message_render_with_time(msg, 1)));
  // The generic form: the caller's members between the bucket and "cmd".
  EXPECT_EQ(R"({"v":"3.0","bucket":"media","ext":{"sourceId":7},"n":"x\"y","cmd":"ipc_doorbell",)"
            R"("type":"image","with":"resources","files":[["/detect/1700000000.jpeg","***"],)"
            R"(["/detect/1700000000.media","***"]]})",
            Take(notification_message_render_generic(msg, "ipc_doorbell", "resources", "image",
                                                     R"("ext":{"sourceId":7},"n":"x\"y")", 1)));
  // Extras must be bare comma-separated members: a dangling member, a braced object, a stray
  // closing brace and bare values each make the render return null.
  const char* kBadExtra[] = {"\"ext\":", "{\"a\":1}", "\"a\":1}", "1,2"};
  for (const char* extra : kBadExtra) {
    EXPECT_EQ(nullptr, notification_message_render_generic(msg, "c", "w", "t", extra, 0)) << extra;
  }
  EXPECT_EQ(nullptr, notification_message_render_generic(msg, nullptr, "w", "t", nullptr, 0));
  notification_message_free(msg);
  // A message with capacity 0 is refused.
  EXPECT_EQ(nullptr, notification_message_malloc(0));
}

TEST_F(Notification, KeysAndPathsThatDoNotFitAreRefused) {
  NotifyMessage* msg = notification_message_malloc(1);
  ASSERT_NE(nullptr, msg);
  SetLastObject("/detect/1.jpeg");
  // A key of NOTIFY_KEY_LEN characters leaves no room for the terminator, so it is refused with
  // -2; one fewer fits.
  EXPECT_EQ(-2, __message_pack(std::string(NOTIFY_KEY_LEN, 'k').c_str(), msg));
  EXPECT_EQ(-2, notification_content_upload_keyed(1, "media", reinterpret_cast<const uint8_t*>("x"), 1,
                                                  std::string(NOTIFY_KEY_LEN, 'k').c_str(), msg));
  SetLastObject(std::string(NOTIFY_PATH_LEN - 1, 'p'));
  // A path and a key one short of their limits are packed and rendered unchanged.
  EXPECT_EQ(0, __message_pack(std::string(NOTIFY_KEY_LEN - 1, 'k').c_str(), msg));
  EXPECT_EQ(R"({"v":"3.0","bucket":"media","files":[[")" + std::string(NOTIFY_PATH_LEN - 1, 'p') + R"(",")" +
                std::string(NOTIFY_KEY_LEN - 1, 'k') + R"("]]})",
            Take(notification_message_render_with_time(msg, 0)));
  notification_message_free(msg);
  // The "gif" content type is refused with -2.
  EXPECT_EQ(-2, notification_content_upload_from_buffer_generic(1, "gif", reinterpret_cast<const uint8_t*>("x"), 1,
                                                               0, nullptr));
}

// A failed step leaves the online-log trace of the "notify" sequence with the
// failure's name: the configuration that could not be fetched (no cloud
// here) and the picture that could not be encrypted (no media key).
TEST_F(Notification, FailuresAreNamedInTheTrace) {
  struct Case {
    int configured;  // the configuration is at hand
    const char* entry;
  } cases[] = {{0, "201:get_cfg_err"}, {1, "204:enpic_err"}};
  const uint8_t picture[4] = {1, 2, 3, 4};
  LogSeq* seq = nullptr;
  ASSERT_EQ(0, notify_log_seq_init(&seq));
  for (const Case& c : cases) {
    // The trace is cleared each round, so the search below matches only this round's entry.
    clear_log_seq(seq);
    {
      std::lock_guard<std::mutex> guard(notify_mutex);
      g_notification_ctl.inited = c.configured;
      // With inited 0 the upload fails fetching the configuration (201); with inited 1 it reaches
      // the picture and fails encrypting it (204) because no media key is set.
      g_notification_ctl.cfg_time = uni_get_posix_time();
    }
    NotifyMessage* msg = notification_message_malloc(1);
    ASSERT_NE(nullptr, msg);
    EXPECT_NE(0, notification_content_upload_from_buffer(1700000000, "jpeg", picture, sizeof(picture), 1, msg));
    notification_message_free(msg);
    char* text = nullptr;
    ASSERT_EQ(0, make_log_seq_string(seq, &text)) << c.entry;
    EXPECT_NE(std::string::npos, Take(text).find(c.entry)) << c.entry;
  }
  clear_log_seq(seq);
}

TEST_F(Notification, SignedAddressesPerProviderAndTheirLogForm) {
  char address[NOTIFY_ADDRESS_MAX];
  // After the reset no object path is set, so there is nothing to sign and the call returns -1.
  EXPECT_EQ(-1, notification_snapshot_address(1700000000, 0, address, sizeof(address)));   // nothing uploaded
  SetLastObject("/detect/1700000000.jpeg");
  // 2023-11-14T22:13:20Z
  ASSERT_EQ(0, notification_snapshot_address(1700000000, 0, address, sizeof(address)));
  std::string s3 = address;
  // S3 form: bucket before the endpoint, the token percent-encoded, a credential scope of date,
  // region and service, X-Amz-Date derived from 1700000000, and 60 s of validity.
  EXPECT_EQ(0u, s3.find("https://media.s3.orvi.example/detect/1700000000.jpeg?X-Amz-Security-Token="
                        "Token%2FWith%2BSpecials%3D%3D&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                        "AKIDEXAMPLE%2F20231114%2Feu-test-1%2Fs3%2Faws4_request&X-Amz-Date=20231114T221320Z"
                        "&X-Amz-Expires=60&X-Amz-SignedHeaders=host&bucket=media&v=1.0&X-Amz-Signature="))
      << s3;
  // The signature runs to the end of the address and is 64 characters long.
  EXPECT_EQ(64u, s3.size() - s3.find("X-Amz-Signature=") - strlen("X-Amz-Signature="));
  // A 64-byte buffer cannot hold the address, so the call returns -2.
  EXPECT_EQ(-2, notification_snapshot_address(1700000000, 0, address, 64));

  {
    std::lock_guard<std::mutex> guard(notify_mutex);
    strcpy(g_notification_ctl.cfg.provider, "oss");
  }
  ASSERT_EQ(0, notification_snapshot_address(1700000000, 0, address, sizeof(address)));
  // OSS form: Expires is the time plus 60 s, 1700000000 + 60 = 1700000060.
  EXPECT_EQ(0u, std::string(address).find("https://media.s3.orvi.example/detect/1700000000.jpeg?Expires=1700000060"
                                          "&OSSAccessKeyId=AKIDEXAMPLE&Signature="))
      << address;
  {
    std::lock_guard<std::mutex> guard(notify_mutex);
    strcpy(g_notification_ctl.cfg.provider, "azure");
    strcpy(g_notification_ctl.cfg.token, "?sv=2021&sig=abc");
  }
  ASSERT_EQ(0, notification_snapshot_address(1700000000, 0, address, sizeof(address)));
  // Azure form: the host is the access key joined directly to the endpoint, and the token is used
  // verbatim as the query, followed by v, bucket and typath taken from detect_path.
  EXPECT_STREQ("https://AKIDEXAMPLEs3.orvi.example/detect/1700000000.jpeg?sv=2021&sig=abc&v=1.0&bucket=media"
               "&typath=detect",
               address);

  // The log form of each hides the access key, the token and the signature.
  for (const char* provider : {"s3", "oss", "azure"}) {
    {
      std::lock_guard<std::mutex> guard(notify_mutex);
      strcpy(g_notification_ctl.cfg.provider, provider);
      // The token is restored after the Azure case replaced it.
      strcpy(g_notification_ctl.cfg.token, "Token/With+Specials==");
    }
    ASSERT_EQ(0, notification_snapshot_address(1700000000, 0, address, sizeof(address)));
    std::string full = address;
    ASSERT_EQ(0, notification_snapshot_address(1700000000, 1, address, sizeof(address)));
    std::string shown = address;
    EXPECT_NE(full, shown);
    EXPECT_EQ(std::string::npos, shown.find("With")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("AKIDEXAMPLE%2F")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("OSSAccessKeyId=AKID")) << shown;
    // The signature value runs from "Signature=" (10 characters) to the next '&'; when there is
    // none, find gives npos and substr takes the rest. The Azure address has no "Signature=", so
    // it skips this check.
    size_t sig = full.find("Signature=");
    if (sig != std::string::npos) {
      std::string value = full.substr(sig + 10, full.find('&', sig) - sig - 10);
      EXPECT_EQ(std::string::npos, shown.find(value)) << shown;
    }
  }
}

}  // namespace
