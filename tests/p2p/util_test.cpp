// Logger, message queue, random texts, hex helpers and the DTLS identity of
// the P2P library.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <thread>

#include "ProgramRunner.h"
#include "TestRoot.h"
#include "util/orvi_p2p_identity.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_msg_queue.h"
#include "util/orvi_p2p_random.h"

namespace {

// Checks the P2P library's utilities: log filtering by level, the message queue's size limit,
// piecewise pops and closing, the random text and byte generators, the hex, address and time
// helpers, and EC key and certificate generation checked against the openssl command. Each case
// starts with the log threshold at INFO, and the fixture resets it to 0 afterwards so a case that
// raises the level does not leak it into later ones.
class P2pUtil : public ::testing::Test {
 protected:
  void SetUp() override { orvi_p2p_log_set_level(ORVI_P2P_LOG_INFO); }
  void TearDown() override { orvi_p2p_log_set_level(0); }
};

// With the threshold at INFO, the debug line must vanish while the warning appears with its level
// tag and the source file name of the call site.
TEST_F(P2pUtil, DebugLinesBelowThresholdAreDropped) {
  testing::internal::CaptureStderr();
  P2P_LOGD("hidden %d\n", 1);
  P2P_LOGW("shown %d\n", 2);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown 2"), std::string::npos);
  EXPECT_NE(out.find("WARN "), std::string::npos);
  EXPECT_NE(out.find("util_test.cpp:"), std::string::npos);
}

TEST_F(P2pUtil, QueueRefusesOverLongMessagesAndTakesTheLimit) {
  orvi_p2p_msg_queue* q = orvi_p2p_msg_queue_create();
  // A message one byte over the limit is refused with 0 and adds nothing, so after the next push
  // of exactly the limit the queue size equals the limit; once closed, push returns -1.
  std::string big(ORVI_P2P_MSG_QUEUE_MAX_MSG + 1, 'x');
  EXPECT_EQ(orvi_p2p_msg_queue_push(q, 1, big.data(), big.size()), 0);
  EXPECT_EQ(orvi_p2p_msg_queue_push(q, 1, big.data(), big.size() - 1), ORVI_P2P_MSG_QUEUE_MAX_MSG);
  EXPECT_EQ(orvi_p2p_msg_queue_size(q), static_cast<size_t>(ORVI_P2P_MSG_QUEUE_MAX_MSG));
  orvi_p2p_msg_queue_close(q);
  EXPECT_EQ(orvi_p2p_msg_queue_push(q, 1, "a", 1), -1);
  orvi_p2p_msg_queue_destroy(q);
}

// Each case pushes a message of type 7 and then a one-byte message of type 9; try_pop with a
// smaller buffer hands the first out in capacity-sized pieces, e.g. 30 bytes at capacity 7 give 7,
// 7, 7, 7 and then the remaining 2, all typed 7, before the type-9 message is reached.
TEST_F(P2pUtil, QueuePopsInPieces) {
  struct Case {
    uint32_t message;
    uint32_t capacity;
    std::vector<int> pieces;
  } cases[] = {
      {25, 10, {10, 10, 5}},
      {25, 25, {25}},
      {25, 100, {25}},
      {1, 1, {1}},
      {30, 7, {7, 7, 7, 7, 2}},
  };
  for (const Case& c : cases) {
    orvi_p2p_msg_queue* q = orvi_p2p_msg_queue_create();
    std::string message;
    // Letters cycling a..z, so a misordered or repeated piece changes the reassembled text.
    for (uint32_t i = 0; i < c.message; ++i) message += static_cast<char>('a' + i % 26);
    ASSERT_EQ(orvi_p2p_msg_queue_push(q, 7, message.data(), c.message), static_cast<int>(c.message));
    ASSERT_EQ(orvi_p2p_msg_queue_push(q, 9, "z", 1), 1);
    std::string got;
    for (int expected : c.pieces) {
      char buf[128];
      uint32_t len = c.capacity;
      uint32_t type = 0;
      ASSERT_EQ(orvi_p2p_msg_queue_try_pop(q, &type, buf, &len), expected) << c.message << "/" << c.capacity;
      EXPECT_EQ(len, static_cast<uint32_t>(expected));
      EXPECT_EQ(type, 7u);
      got.append(buf, len);
    }
    EXPECT_EQ(got, message);
    char buf[8];
    uint32_t len = sizeof(buf);
    uint32_t type = 0;
    EXPECT_EQ(orvi_p2p_msg_queue_pop(q, &type, buf, &len), 1);
    EXPECT_EQ(type, 9u);
    EXPECT_EQ(orvi_p2p_msg_queue_size(q), 0u);
    len = sizeof(buf);
    // On an empty queue try_pop returns 0 instead of waiting, and a null type pointer is accepted.
    EXPECT_EQ(orvi_p2p_msg_queue_try_pop(q, nullptr, buf, &len), 0);
    orvi_p2p_msg_queue_destroy(q);
  }
}

TEST_F(P2pUtil, ClosingReleasesABlockedReader) {
  orvi_p2p_msg_queue* q = orvi_p2p_msg_queue_create();
  int result = 0;
  std::thread reader([&] {
    char buf[16];
    uint32_t len = sizeof(buf);
    result = orvi_p2p_msg_queue_pop(q, nullptr, buf, &len);
  });
  // The reader may block in pop before close runs or reach pop after it; the expected -1 holds for
  // both orders.
  orvi_p2p_msg_queue_close(q);
  reader.join();
  EXPECT_EQ(result, -1);
  orvi_p2p_msg_queue_destroy(q);
}

TEST_F(P2pUtil, RandomTextsUseTheirAlphabet) {
  char text[33];
  // A 33-byte buffer yields 32 alphanumeric characters plus the terminator; a second draw that
  // differs shows the text is not fixed.
  orvi_p2p_random_string(text, sizeof(text));
  EXPECT_EQ(strlen(text), 32u);
  for (char c : std::string(text)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
  char digits[20];
  orvi_p2p_random_digits(digits, sizeof(digits));
  EXPECT_EQ(strlen(digits), 19u);
  for (char c : std::string(digits)) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << c;
  char other[33];
  orvi_p2p_random_string(other, sizeof(other));
  EXPECT_STRNE(text, other);
}

TEST_F(P2pUtil, RandomBytesReachEveryValue) {
  bool seen[256] = {false};
  uint8_t buf[4096];
  // 16 rounds of 4096 bytes give 65536 draws, so each of the 256 values is expected to appear at
  // least once.
  for (int round = 0; round < 16; ++round) {
    orvi_p2p_random_bytes(buf, sizeof(buf));
    for (uint8_t b : buf) seen[b] = true;
  }
  for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << v;
}

TEST_F(P2pUtil, HexEncodeTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    char sep;
    size_t size;
    int result;
    const char* text;
  } cases[] = {
      {{0x01, 0xAB}, ':', 16, 0, "01:ab"},
      {{0x01, 0xAB}, 0, 16, 0, "01ab"},
      {{0x01, 0xAB}, ':', 6, 0, "01:ab"},
      {{0x01, 0xAB}, ':', 5, -1, nullptr},
      {{}, ':', 1, 0, ""},
      {{0xFF}, 0, 2, -1, nullptr},
      {{0xFF}, 0, 3, 0, "ff"},
  };
  // The size counts the terminator: "01:ab" needs 6 bytes, so 5 gives -1; 0xFF without a separator
  // needs 3, so 2 fails; empty input with size 1 gives the empty string.
  for (const Case& c : cases) {
    char out[16];
    EXPECT_EQ(orvi_p2p_hex_encode(out, c.size, c.bytes.data(), c.bytes.size(), c.sep), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    }
  }
  // Out-of-range inputs map to '0' and to 0 instead of reporting failure.
  EXPECT_EQ(orvi_p2p_hex_digit(16), '0');
  EXPECT_EQ(orvi_p2p_hex_value('F'), 15);
  EXPECT_EQ(orvi_p2p_hex_value('g'), 0);
  EXPECT_EQ(orvi_p2p_strncasecmp("SHA-256", "sha-256", 7), 0);
  EXPECT_NE(orvi_p2p_strncasecmp("sha-1", "sha-2", 5), 0);
}

TEST_F(P2pUtil, AddressLiteralsAndScopes) {
  EXPECT_EQ(orvi_p2p_is_ipv4("192.0.2.1", 9), 1);
  EXPECT_EQ(orvi_p2p_is_ipv4("192.0.2.1x", 10), 0);
  EXPECT_EQ(orvi_p2p_is_ipv6("2001:db8::1", 11), 1);
  EXPECT_EQ(orvi_p2p_is_ip("stun.example", 12), 0);
  struct {
    const char* text;
    int scope;
  } cases[] = {{"127.0.0.1", 1}, {"169.254.1.2", 2}, {"0.0.0.0", 3}, {"192.0.2.1", 4},
               {"::1", 1},       {"fe80::1", 2},     {"::", 3},       {"2001:db8::1", 4}};
  // The table ranks scopes the same way for both families: 1 loopback, 2 link-local, 3
  // unspecified, 4 the rest; a colon in the text selects IPv6.
  for (const auto& c : cases) {
    struct sockaddr_storage ss = {};
    if (strchr(c.text, ':') != nullptr) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.text, &in6->sin6_addr);
    } else {
      auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, c.text, &in->sin_addr);
    }
    EXPECT_EQ(orvi_p2p_addr_scope(reinterpret_cast<struct sockaddr*>(&ss)), c.scope) << c.text;
  }
  // A fresh start with a long limit is not expired, while a start far in the future counts as
  // expired.
  EXPECT_EQ(orvi_p2p_time_expired(orvi_p2p_time_ms(), 100000), 0);
  EXPECT_EQ(orvi_p2p_time_expired(orvi_p2p_time_ms() + (1ull << 33), 1), 1);
}

TEST_F(P2pUtil, CertificateReadByOpensslWithTheSameFingerprint) {
  char key[8192];
  size_t key_len = sizeof(key);
  testing::internal::CaptureStderr();
  // The threshold is raised to trace so any logging of the generated key lands in the captured
  // output.
  orvi_p2p_log_set_level(ORVI_P2P_LOG_TRACE);
  ASSERT_EQ(orvi_p2p_gen_ec_key(key, &key_len), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // The private key is never written to the log.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  // The returned length includes the terminating NUL of the PEM text.
  EXPECT_EQ(key_len, strlen(key) + 1);
  char cert[8192];
  size_t cert_len = sizeof(cert);
  ASSERT_EQ(orvi_p2p_gen_cert(key, key_len, cert, &cert_len), 0);
  char fp[1024];
  ASSERT_EQ(orvi_p2p_cert_fingerprint("sha-256", cert, cert_len, fp, sizeof(fp)), 0);
  ASSERT_EQ(strncmp(fp, "sha-256 ", 8), 0);
  // The 8-character "sha-256 " prefix plus 32 bytes written as two hex digits each, joined by 31
  // colons: 8 + 95 = 103.
  EXPECT_EQ(strlen(fp), 8u + 32 * 3 - 1);

  TestRoot root;
  root.WriteFile("/cert.pem", cert);
  std::string path = root.Host("/cert.pem");
  auto result = test_support::RunProgram(
      {"openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256", "-subject"},
      std::chrono::seconds(20));
  ASSERT_EQ(result.status, 0) << result.output;
  std::string out = result.output;
  size_t eq = out.find('=');
  ASSERT_NE(eq, std::string::npos);
  // openssl prints the digest after the first '=' in the same colon-separated form, in upper case,
  // hence the comparison without case.
  std::string theirs = out.substr(eq + 1, 32 * 3 - 1);
  EXPECT_EQ(orvi_p2p_strncasecmp(theirs.c_str(), fp + 8, theirs.size()), 0) << out << "\n" << fp;
  EXPECT_NE(out.find("CN = Cert"), std::string::npos) << out;

  char sha1[256];
  ASSERT_EQ(orvi_p2p_cert_fingerprint("SHA-1", cert, cert_len, sha1, sizeof(sha1)), 0);
  // The algorithm name matches regardless of case; "SHA-1 " is 6 characters plus 20 bytes as 59
  // characters, 65 in all.
  EXPECT_EQ(strlen(sha1), 6u + 20 * 3 - 1);
  // An unsupported digest, input that is no certificate, and a 40-byte output too small for the
  // 103 characters all give -1.
  EXPECT_EQ(orvi_p2p_cert_fingerprint("md5", cert, cert_len, sha1, sizeof(sha1)), -1);
  EXPECT_EQ(orvi_p2p_cert_fingerprint("sha-256", "garbage", 7, sha1, sizeof(sha1)), -1);
  EXPECT_EQ(orvi_p2p_cert_fingerprint("sha-256", cert, cert_len, sha1, 40), -1);
}

}  // namespace
