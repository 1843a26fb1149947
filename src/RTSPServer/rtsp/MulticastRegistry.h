// The multicast group addresses that sessions of this process hold, so that
// no two sessions send to the same group. One per process.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace rtsp {

class MulticastRegistry {
 public:
  static constexpr int kAttempts = 10;

  static MulticastRegistry& Instance();

  // A free address in 232.0.1.0 and up, recorded as in use; empty after
  // kAttempts draws that were all taken.
  std::string GetAddress();
  void ReleaseAddress(const std::string& address);
  bool IsInUse(const std::string& address);

 private:
  MulticastRegistry() = default;

  std::mutex mutex_;
  std::set<std::string> addresses_;
};

}  // namespace rtsp
