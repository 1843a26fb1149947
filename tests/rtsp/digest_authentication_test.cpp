// Digest authentication against an independent MD5 (OpenSSL), and nonces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "rtsp/DigestAuthentication.h"
#include "rtsp/Md5.h"

using rtsp::DigestAuthentication;
using rtsp::Md5;

namespace {

// An independent MD5 reference built on OpenSSL's one-shot EVP_Digest. The result is lowercase
// hex, two digits per byte with the high nibble first.
std::string OpenSslMd5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Digest without qop: MD5 of HA1, nonce and HA2 joined by ":". HA1 is the MD5 of
// user:realm:password and HA2 of method:uri, each as lowercase hex before joining.
std::string Rfc2069(const std::string& user, const std::string& realm, const std::string& password,
                    const std::string& nonce, const std::string& method, const std::string& uri) {
  return OpenSslMd5(OpenSslMd5(user + ":" + realm + ":" + password) + ":" + nonce + ":" +
                    OpenSslMd5(method + ":" + uri));
}

}  // namespace

TEST(Md5, Rfc1321VectorsAndBlockBoundaries) {
  EXPECT_EQ(Md5::Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5::Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5::Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(Md5::Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // MD5 appends at least 9 bytes of padding and length within 64-byte blocks. So 55 bytes fit one
  // block while 56 need two, and 119 fit two while 120 need three.
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Md5::Hex(text), OpenSslMd5(text)) << length;
  }
  // Updates of 1, 70 and 229 bytes total 300. The second update crosses the first 64-byte boundary
  // partway through, so Update must carry a partial block across calls.
  Md5 pieces;  // updates in pieces give the same digest
  std::string text(300, 'q');
  pieces.Update(text.data(), 1);
  pieces.Update(text.data() + 1, 70);
  pieces.Update(text.data() + 71, 229);
  uint8_t digest[16];
  pieces.Final(digest);
  char hex[33];
  // A size of 3 allows two hex digits plus the terminator. The last write ends at hex[32], which
  // is why the buffer has 33 characters.
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), OpenSslMd5(text));
}

TEST(DigestAuthentication, ResponseMatchesAnIndependentComputation) {
  struct Case {
    std::string user, realm, password, nonce, method, uri;
  };
  // The cases cover an empty password, a user name with a space, and a password with non-ASCII
  // bytes hashed as given.
  const Case cases[] = {
      {"admin", "6f1c2e1a-8a34-4f1e-9d2a-0c1b2a3d4e5f", "pilot527", "0123456789abcdef0123456789abcdef",
       "DESCRIBE", "rtsp://169.254.77.2/01/main"},
      {"admin", "realm", "", "n", "SETUP", "rtsp://169.254.77.2/01/main/track0"},
      {"user with space", "r", "pässwörd", "nonce", "PLAY", "rtsp://10.0.0.2:554/x-MainStream/"},
  };
  for (const Case& c : cases) {
    DigestAuthentication auth(c.realm, c.user, c.password);
    std::string response = auth.ComputeResponse(c.nonce, c.method, c.uri);
    EXPECT_EQ(response, Rfc2069(c.user, c.realm, c.password, c.nonce, c.method, c.uri));
    EXPECT_TRUE(auth.CheckResponse(c.nonce, c.method, c.uri, response));
    std::string upper = response;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The response is compared case-sensitively. An uppercased copy is tried only when uppercasing
    // actually changed it, since an all-digit response would stay the same.
    if (upper != response) {
      EXPECT_FALSE(auth.CheckResponse(c.nonce, c.method, c.uri, upper));
    }
  }
}

TEST(DigestAuthentication, EveryInputChangesTheResponse) {
  DigestAuthentication base("r", "u", "p");
  const std::string reference = base.ComputeResponse("n", "DESCRIBE", "rtsp://h/s");
  EXPECT_NE(DigestAuthentication("r", "u2", "p").ComputeResponse("n", "DESCRIBE", "rtsp://h/s"), reference);
  EXPECT_NE(DigestAuthentication("r2", "u", "p").ComputeResponse("n", "DESCRIBE", "rtsp://h/s"), reference);
  EXPECT_NE(DigestAuthentication("r", "u", "p2").ComputeResponse("n", "DESCRIBE", "rtsp://h/s"), reference);
  EXPECT_NE(base.ComputeResponse("n2", "DESCRIBE", "rtsp://h/s"), reference);
  EXPECT_NE(base.ComputeResponse("n", "DESCRIBE", "rtsp://h/s2"), reference);
  // The answer for DESCRIBE is refused for SETUP: the method enters HA2.
  EXPECT_TRUE(base.CheckResponse("n", "DESCRIBE", "rtsp://h/s", reference));
  EXPECT_FALSE(base.CheckResponse("n", "SETUP", "rtsp://h/s", reference));
  // An empty nonce and a 31-character prefix of the right response are both refused, so a partial
  // hex string never matches.
  EXPECT_FALSE(base.CheckResponse("", "DESCRIBE", "rtsp://h/s", reference));
  EXPECT_FALSE(base.CheckResponse("n", "DESCRIBE", "rtsp://h/s", reference.substr(0, 31)));
  EXPECT_EQ(base.GetRealm(), "r");
}

// Each nonce must be exactly 32 lowercase hex characters, and no value may repeat within 1000
// calls made back to back.
TEST(DigestAuthentication, NoncesAreFreshRandomHex) {
  DigestAuthentication auth("r", "u", "p");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {  // far more than one per millisecond
    std::string nonce = auth.MakeNonce();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(nonce).second);
  }
}
