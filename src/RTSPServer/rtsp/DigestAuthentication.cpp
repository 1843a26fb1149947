// One credential set of the RTSP server with RFC 2069 digests.
#include "rtsp/DigestAuthentication.h"

#include <stdint.h>

#include "platform/Random.h"
#include "rtsp/Logger.h"
#include "rtsp/Md5.h"

namespace rtsp {

namespace {
// Each nonce is built from 16 random bytes, which become 32 hex characters.
constexpr size_t kNonceBytes = 16;
}  // namespace

DigestAuthentication::DigestAuthentication(std::string realm, std::string username,
                                           std::string password)
    : realm_(std::move(realm)), username_(std::move(username)), password_(std::move(password)) {}

DigestAuthentication::~DigestAuthentication() = default;

std::string DigestAuthentication::MakeNonce() {
  uint8_t random[kNonceBytes];
  // When the random source fails, the nonce is empty. CheckResponse rejects an empty nonce, so a
  // challenge built on it can never be answered.
  if (Plat_RandomBytes(random, sizeof(random)) != 0) {
    RTSP_LOG_ERROR("no random bytes for a nonce");
    return "";
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string nonce(kNonceBytes * 2, '0');
  for (size_t i = 0; i < kNonceBytes; ++i) {
    // High nibble first: the byte 0xa7 becomes "a7".
    nonce[i * 2] = kDigits[random[i] >> 4];
    nonce[i * 2 + 1] = kDigits[random[i] & 0x0F];
  }
  return nonce;
}

std::string DigestAuthentication::ComputeResponse(const std::string& nonce,
                                                  const std::string& method,
                                                  const std::string& uri) {
  // Both inner hashes are recomputed on every call from the stored credentials; nothing is cached
  // between requests.
  std::string ha1 = Md5::Hex(username_ + ":" + realm_ + ":" + password_);
  std::string ha2 = Md5::Hex(method + ":" + uri);
  return Md5::Hex(ha1 + ":" + nonce + ":" + ha2);
}

bool DigestAuthentication::CheckResponse(const std::string& nonce, const std::string& method,
                                         const std::string& uri,
                                         const std::string& client_response) {
  if (nonce.empty()) return false;
  std::string expected = ComputeResponse(nonce, method, uri);
  // A length mismatch returns at once. Only strings of equal length reach the byte loop, so
  // indexing client_response stays in range.
  if (client_response.size() != expected.size()) return false;
  // Differences are ORed over every byte with no early exit. The loop therefore takes the same
  // time wherever the first mismatch lies.
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ client_response[i]);
  }
  return difference == 0;
}

}  // namespace rtsp
