// The per-host CA cache of the cloud link and the creation of log sequences.
#include "orvi_iot_sdk/cloud/cloud_ca.h"

#include <gtest/gtest.h>
#include <mbedtls/certs.h>

#include <memory>
#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "sdk_test_env.h"

namespace {

// Scripts the certificate request. Every call is counted. A result other than OPRT_OK is returned
// on every call. Otherwise the first fail_first calls return -706 and later calls succeed.
struct RequestScript {
  int calls = 0;
  int fail_first = 0;   // tries that fail before one succeeds
  int result = OPRT_OK;
};

// The request function takes no context, so it reads its script from this global.
RequestScript* g_script = nullptr;

int ScriptedRequest(const char*, char** cert, size_t* len) {
  g_script->calls++;
  if (g_script->result != OPRT_OK) return g_script->result;
  if (g_script->calls <= g_script->fail_first) return -706;
  *len = mbedtls_test_ca_crt_len - 1;   // without the terminating zero
  *cert = static_cast<char*>(Malloc(*len));
  memcpy(*cert, mbedtls_test_ca_crt, *len);
  return OPRT_OK;
}

class CloudCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    cloud_ca_clear();
    // Kept for the process: a request of an earlier case may still read it.
    static std::vector<std::unique_ptr<RequestScript>> kept;
    kept.push_back(std::make_unique<RequestScript>());
    g_script = kept.back().get();
    cloud_ca_set_request_fn(ScriptedRequest);
    // The chain is initialised per test and freed in TearDown, so each parse call fills the same
    // chain object.
    mbedtls_x509_crt_init(&chain_);
  }
  void TearDown() override { mbedtls_x509_crt_free(&chain_); }
  mbedtls_x509_crt chain_;
};

TEST_F(CloudCaTest, ParsesTheCertificateCachedForAHost) {
  // Nothing is cached yet, so the lookup reports not found.
  EXPECT_EQ(OPRT_NOT_FOUND, cloud_parse_ca_for_url(&chain_, "a.example.com", 443));
  ASSERT_EQ(0, cloud_ca_store("a.example.com", mbedtls_test_ca_crt, mbedtls_test_ca_crt_len - 1));
  EXPECT_EQ(0, cloud_parse_ca_for_url(&chain_, "a.example.com", 443));
  EXPECT_NE(0u, chain_.raw.len);
  // Whole host names only.
  EXPECT_EQ(OPRT_NOT_FOUND, cloud_parse_ca_for_url(&chain_, "a.example.co", 443));
  EXPECT_EQ(OPRT_NOT_FOUND, cloud_parse_ca_for_url(&chain_, "a.example.com.evil", 443));
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_parse_ca_for_url(nullptr, "a.example.com", 443));
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_parse_ca_for_url(&chain_, nullptr, 443));

  // A damaged certificate gives the parser's error.
  const char damaged[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Storing does not validate the certificate. Only parsing it fails, with a negative parser
  // error.
  ASSERT_EQ(0, cloud_ca_store("b.example.com", damaged, strlen(damaged)));
  EXPECT_LT(cloud_parse_ca_for_url(&chain_, "b.example.com", 443), 0);
}

// With every slot filled, storing a new host evicts the least recently used one. h0 was stored
// first and never used since.
TEST_F(CloudCaTest, TheEleventhHostEvictsTheLeastRecentlyUsed) {
  for (int i = 0; i < CLOUD_CA_SLOT_CNT; ++i) {
    std::string host = "h" + std::to_string(i) + ".example.com";
    ASSERT_EQ(0, cloud_ca_store(host.c_str(), "cert", 4)) << host;
  }
  // h0 is the oldest: the eleventh host takes its slot.
  ASSERT_EQ(0, cloud_ca_store("h10.example.com", "cert", 4));
  EXPECT_EQ(0, cloud_ca_is_cached("h0.example.com"));
  EXPECT_EQ(1, cloud_ca_is_cached("h10.example.com"));
  EXPECT_TRUE(sdktest::LogHas("given to h10.example.com"));
  // A use (a handshake parsing it) makes h1 recent: h2 goes next.
  cloud_parse_ca_for_url(&chain_, "h1.example.com", 443);
  ASSERT_EQ(0, cloud_ca_store("h11.example.com", "cert", 4));
  EXPECT_EQ(1, cloud_ca_is_cached("h1.example.com"));
  EXPECT_EQ(0, cloud_ca_is_cached("h2.example.com"));
  // Storing to a host already cached replaces its data in the same slot without evicting anyone,
  // so h4 stays cached.
  EXPECT_EQ(0, cloud_ca_store("h3.example.com", "other", 5));   // replacing keeps the slot
  EXPECT_EQ(1, cloud_ca_is_cached("h4.example.com"));
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_ca_store(nullptr, "cert", 4));
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_ca_store("x", nullptr, 4));
}

TEST_F(CloudCaTest, RequireFetchesOnlyWhatIsNotCached) {
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_require_new_ca(nullptr));
  // The first require fetches the certificate. A second require for the same host finds it cached
  // and makes no request.
  ASSERT_EQ(0, cloud_require_new_ca("s.example.com"));
  EXPECT_EQ(1, g_script->calls);
  EXPECT_EQ(0, cloud_require_new_ca("s.example.com"));
  EXPECT_EQ(1, g_script->calls);
  EXPECT_TRUE(sdktest::LogHas("CA exist for url already"));
  EXPECT_EQ(0, cloud_parse_ca_for_url(&chain_, "s.example.com", 443));
  // Three failed tries: nothing cached, so an upload there is refused.
  *g_script = RequestScript{0, 3, OPRT_OK};
  EXPECT_EQ(OPRT_COM_ERROR, cloud_require_new_ca("t.example.com"));
  EXPECT_EQ(3, g_script->calls);
  EXPECT_EQ(0, cloud_ca_is_cached("t.example.com"));
}

TEST_F(CloudCaTest, ReplaceFetchesAgainWithThreeTries) {
  EXPECT_EQ(OPRT_INVALID_PARM, cloud_replace_ca(nullptr));
  // Replace only works for a host that is already cached. An unknown host is refused before any
  // request is made.
  EXPECT_EQ(OPRT_COM_ERROR, cloud_replace_ca("unknown.example.com"));
  EXPECT_TRUE(sdktest::LogHas("can not find the replace CA"));
  EXPECT_EQ(0, g_script->calls);

  ASSERT_EQ(0, cloud_ca_store("api.example.com", "stale", 5));
  EXPECT_NE(0, cloud_parse_ca_for_url(&chain_, "api.example.com", 443));

  struct Case {
    int fail_first;
    int result;
    int expected;
    int calls;
  } cases[] = {
      {0, OPRT_OK, 0, 1},
      {2, OPRT_OK, 0, 3},
      {3, OPRT_OK, OPRT_CR_CJSON_ERR, 3},
      {0, OPRT_CR_CJSON_ERR, OPRT_CR_CJSON_ERR, 1},   // an answer without JSON data ends at once
  };
  for (const auto& c : cases) {
    *g_script = RequestScript{0, c.fail_first, c.result};
    EXPECT_EQ(c.expected, cloud_replace_ca("api.example.com")) << c.fail_first << "/" << c.result;
    EXPECT_EQ(c.calls, g_script->calls) << c.fail_first << "/" << c.result;
  }
  EXPECT_TRUE(sdktest::LogHas("get certificate fail 3 times,so we do return"));
  EXPECT_TRUE(sdktest::LogHas("certificate get failed -706 CA_list["));
  EXPECT_EQ(0, cloud_parse_ca_for_url(&chain_, "api.example.com", 443));

  // With no request function set, replace fails with OPRT_CR_CJSON_ERR.
  cloud_ca_set_request_fn(nullptr);
  EXPECT_EQ(OPRT_CR_CJSON_ERR, cloud_replace_ca("api.example.com"));
}

// A no-op callback: create refuses a null callback.
void NoteError(LogSeq*, uint32_t, uint32_t) {}

TEST(LogSeqTest, CreateChecksTheName) {
  sdktest::EnsureBase();
  LogSeq* seq = nullptr;
  // A new sequence starts with state 0 and 0xFF in last_err.step and last_err.type.
  ASSERT_EQ(0, create_log_seq("http", NoteError, &seq));
  ASSERT_NE(nullptr, seq);
  EXPECT_STREQ("http", seq->name);
  EXPECT_EQ(NoteError, seq->cb);
  EXPECT_NE(nullptr, seq->mutex);
  EXPECT_EQ(0, seq->state);
  EXPECT_EQ(0xFF, seq->last_err.step);
  EXPECT_EQ(0xFF, seq->last_err.type);
  destroy_log_seq(seq);

  LogSeq* longest = nullptr;
  // Names may be up to 15 characters. A 16-character name is refused and logged.
  ASSERT_EQ(0, create_log_seq("fifteen_chars__", NoteError, &longest));
  destroy_log_seq(longest);

  LogSeq* untouched = nullptr;
  EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("sixteen_chars___", NoteError, &untouched));
  EXPECT_TRUE(sdktest::LogHas("strlen(ls_name):16 is too long,the max len is 15"));
  EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq(nullptr, NoteError, &untouched));
  EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("x", nullptr, &untouched));
  EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("x", NoteError, nullptr));
  // Every refused create leaves the output pointer untouched.
  EXPECT_EQ(nullptr, untouched);
}

}  // namespace
