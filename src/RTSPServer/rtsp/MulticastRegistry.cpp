// The multicast group addresses in use.
#include "rtsp/MulticastRegistry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>

#include "platform/Random.h"

namespace rtsp {

namespace {
constexpr uint32_t kFirstGroup = 0xE8000100;  // 232.0.1.0
constexpr uint32_t kGroupCount = 16776959;
}  // namespace

MulticastRegistry& MulticastRegistry::Instance() {
  static MulticastRegistry registry;
  return registry;
}

std::string MulticastRegistry::GetAddress() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct in_addr group;
    group.s_addr = htonl(kFirstGroup + Plat_RandomU32() % kGroupCount);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &group, text, sizeof(text)) == nullptr) continue;
    // Insert fails for an address another session already holds, and then the next draw is tried;
    // on success the address stays recorded until ReleaseAddress.
    if (addresses_.insert(text).second) return text;
  }
  // Reached only when all kAttempts draws hit held addresses or could not be formatted.
  return "";
}

void MulticastRegistry::ReleaseAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an address that is not held does nothing.
  addresses_.erase(address);
}

bool MulticastRegistry::IsInUse(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.count(address) != 0;
}

}  // namespace rtsp
