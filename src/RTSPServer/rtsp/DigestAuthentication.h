// One credential set of the RTSP server (realm, user name, password): makes
// the nonces of 401 challenges and computes the RFC 2069 digest response
// (MD5, no qop, no cnonce) that a client must send back.
#pragma once

#include <string>

namespace rtsp {

class DigestAuthentication {
 public:
  DigestAuthentication(std::string realm, std::string username, std::string password);
  virtual ~DigestAuthentication();

  std::string GetRealm() const { return realm_; }
  std::string GetUsername() const { return username_; }
  // 32 lower-case hexadecimal characters from the system's CSPRNG; empty
  // when the CSPRNG fails (then no challenge can be made).
  std::string MakeNonce();
  // MD5(MD5(user:realm:password) ":" nonce ":" MD5(method:uri)), lower-case hex.
  std::string ComputeResponse(const std::string& nonce, const std::string& method,
                              const std::string& uri);
  // The client's response against the expected one, in constant time.
  bool CheckResponse(const std::string& nonce, const std::string& method, const std::string& uri,
                     const std::string& client_response);

 private:
  std::string realm_;
  std::string username_;
  std::string password_;
};

}  // namespace rtsp
