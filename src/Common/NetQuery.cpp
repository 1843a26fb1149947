// Reading the interfaces: address, netmask, default gateway, receive counter,
// and the check every address text passes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "DebugLog.h"
#include "NetWork.h"
#include "NetWorkState.h"
#include "platform/Shell.h"

namespace {
// One SIOCGIF* address request; 0 with the dotted text, else -1.
int ReadInterfaceAddress(const char* ifname, unsigned long request_code, char* text, size_t size) {
  // Reads interface state for the rest of the network code: addresses and netmasks through SIOCGIF
  // ioctls, the default gateway from "ip route" output, and the receive byte counter from
  // getifaddrs. IsValidIPv4Text is the strict check that address texts pass before they are kept
  // or written. The public readers return 0 on success and -1 otherwise, leaving their output
  // untouched on failure.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket failure returns -2, apart from the -1 of a failed ioctl or conversion, so callers can
  // log the two differently.
  if (sock < 0) return -2;
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname);
  int result = ioctl(sock, request_code, &request);
  // The socket is closed before the result is checked, so no path leaves it open.
  close(sock);
  if (result < 0) return -1;
  auto* address = reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr);
  return inet_ntop(AF_INET, &address->sin_addr, text, static_cast<socklen_t>(size)) != nullptr ? 0 : -1;
}
}  // namespace

int IsValidIPv4Text(const char* text) {
  if (text == nullptr) return 0;
  size_t length = strlen(text);
  if (length < 7 || length > 15) return 0;
  int dots = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '.') {
      ++dots;
    } else if (!isdigit(static_cast<unsigned char>(text[i]))) {
      return 0;
    }
  }
  struct in_addr address;
  return dots == 3 && inet_pton(AF_INET, text, &address) == 1 ? 1 : 0;
}

int GetIPAddr(const char* ifname, char* output, size_t size) {
  if (ifname == nullptr || output == nullptr || size == 0) return -1;
  char text[INET_ADDRSTRLEN];
  int result = ReadInterfaceAddress(ifname, SIOCGIFADDR, text, sizeof(text));
  if (result == -2) {
    LOG_ERROR("socket error: %s", strerror(errno));
    return -1;
  }
  if (result != 0) return -1;
  // Output is capped at 16 bytes whatever size says; a dotted address needs at most 16 with its
  // zero.
  snprintf(output, size < 16 ? size : 16, "%s", text);
  return 0;
}

int GetIPAddr(char* output, size_t size) { return GetIPAddr(GetNetInterface(), output, size); }

int GetLocalNetMask(const char* ifname, char* output, size_t size) {
  if (ifname == nullptr || output == nullptr || size == 0) return -1;
  char text[INET_ADDRSTRLEN];
  int result = ReadInterfaceAddress(ifname, SIOCGIFNETMASK, text, sizeof(text));
  if (result == -2) {
    perror("create socket failture...GetLocalNetMask\n");
    return -1;
  }
  if (result != 0) {
    LOG_DEBUG("mac ioctl error");
    return -1;
  }
  // Unlike GetIPAddr, the full size is used.
  snprintf(output, size, "%s", text);
  LOG_DEBUG("local netmask:%s\n", output);
  return 0;
}

int GetDefaultGateway(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  std::string routes;
  if (Plat_Exec({"ip", "route"}, &routes) != 0) return -1;
  std::istringstream lines(routes);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "default") != 0) continue;
    size_t digit = line.find_first_of("0123456789", 7);
    if (digit == std::string::npos) continue;
    size_t end = line.find_first_of(" \t\r", digit);
    std::string gateway = line.substr(digit, end == std::string::npos ? std::string::npos : end - digit);
    if (gateway.size() > 32) gateway.resize(32);
    snprintf(output, size, "%s", gateway.c_str());
    // Only the first default line is used.
    return 0;
  }
  return -1;
}

int NetReadRxBytes(const char* ifname, uint64_t* bytes) {
  if (ifname == nullptr || bytes == nullptr) return -1;
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int result = -1;
  for (struct ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    // Only AF_PACKET entries carry link statistics in ifa_data; the address entries of the same
    // interface are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_data == nullptr) continue;
    if (strcmp(entry->ifa_name, ifname) != 0) continue;
    *bytes = static_cast<const struct rtnl_link_stats*>(entry->ifa_data)->rx_bytes;
    result = 0;
    break;
  }
  freeifaddrs(all);
  return result;
}
