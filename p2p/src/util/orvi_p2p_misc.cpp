// Clock, address and text helpers of the P2P library.
#include "util/orvi_p2p_misc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {
// Null means libuv's clock. The pointer is atomic so tests can swap the source while other threads
// read the clock.
std::atomic<uint64_t (*)(void)> g_time_source{nullptr};
}  // namespace

uint64_t orvi_p2p_time_ms(void) {
  uint64_t (*source)(void) = g_time_source.load(std::memory_order_relaxed);
  // uv_hrtime counts nanoseconds; dividing by 1000000 gives milliseconds.
  return source != nullptr ? source() : uv_hrtime() / 1000000;
}

void orvi_p2p_time_set_source(uint64_t (*now_ms)(void)) { g_time_source.store(now_ms, std::memory_order_relaxed); }

int orvi_p2p_time_expired(uint64_t start, uint32_t timeout_ms) {
  // Unsigned subtraction: a start later than now wraps to a huge value and counts as expired. For
  // example, start = now + 5 gives 2^64 - 5.
  uint64_t diff = orvi_p2p_time_ms() - start;
  if (diff > 0xFFFFFFFFull) return 1;
  return diff >= timeout_ms ? 1 : 0;
}

int orvi_p2p_addr_scope(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    uint32_t a = ntohl(in->sin_addr.s_addr);
    // IPv4: first octet 127 is loopback, top 16 bits 0xA9FE link-local, and first octet 0
    // unspecified. Everything else, private ranges included, is global.
    if ((a >> 24) == 127) return ORVI_P2P_SCOPE_LOOPBACK;
    if ((a >> 16) == 0xA9FE) return ORVI_P2P_SCOPE_LINK_LOCAL;
    if ((a >> 24) == 0) return ORVI_P2P_SCOPE_UNSPECIFIED;
    return ORVI_P2P_SCOPE_GLOBAL;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static const uint8_t kZero[16] = {0};
    // IPv6: ::1 is loopback, fe80::/10 link-local and :: unspecified. Other families also fall
    // through to global.
    if (memcmp(b, kZero, 15) == 0 && b[15] == 1) return ORVI_P2P_SCOPE_LOOPBACK;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return ORVI_P2P_SCOPE_LINK_LOCAL;
    if (memcmp(b, kZero, 16) == 0) return ORVI_P2P_SCOPE_UNSPECIFIED;
  }
  return ORVI_P2P_SCOPE_GLOBAL;
}

int orvi_p2p_check_ip_support(int* has_ipv4, int* has_ipv6) {
  P2P_LOGD("try check system support of ipv4/ipv6\n");
  *has_ipv4 = 0;
  *has_ipv6 = 0;
  struct ifaddrs* list = nullptr;
  // If getifaddrs fails, both flags stay 0 and the result is still 0.
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr) continue;
      int family = it->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // Only global addresses count, so a host with just loopback and link-local IPv6 reports no
      // IPv6.
      if (orvi_p2p_addr_scope(it->ifa_addr) != ORVI_P2P_SCOPE_GLOBAL) continue;
      if (family == AF_INET) *has_ipv4 = 1;
      else *has_ipv6 = 1;
    }
    freeifaddrs(list);
  }
  P2P_LOGI("system has ipv4(%s), has ipv6(%s)\n", *has_ipv4 ? "yes" : "no", *has_ipv6 ? "yes" : "no");
  return 0;
}

namespace {

int is_literal(int family, const char* text, size_t len) {
  if (text == nullptr) return 0;
  // The text need not be zero-terminated, so it is copied and terminated for inet_pton. 16 bytes
  // hold an address of either family.
  char copy[64];
  if (len > 63) len = 63;
  memcpy(copy, text, len);
  copy[len] = '\0';
  uint8_t out[16];
  return inet_pton(family, copy, out) == 1 ? 1 : 0;
}

}  // namespace

int orvi_p2p_is_ipv4(const char* text, size_t len) { return is_literal(AF_INET, text, len); }
int orvi_p2p_is_ipv6(const char* text, size_t len) { return is_literal(AF_INET6, text, len); }
int orvi_p2p_is_ip(const char* text, size_t len) {
  return orvi_p2p_is_ipv4(text, len) || orvi_p2p_is_ipv6(text, len);
}

void orvi_p2p_misc_release_uv_handle(uv_handle_t* handle) { free(handle); }

int orvi_p2p_set_blocking(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    P2P_LOGE("get nonblock failed\n");
    return -1;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) {
    P2P_LOGE("set nonblock failed\n");
    return -1;
  }
  return 0;
}

char orvi_p2p_hex_digit(unsigned value) {
  // Out-of-range values give '0' instead of failing.
  if (value > 15) return '0';
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

int orvi_p2p_hex_encode(char* out, size_t out_size, const uint8_t* data, size_t len, char sep) {
  if (out == nullptr || out_size == 0) return -1;
  if (len == 0) {
    out[0] = '\0';
    return 0;
  }
  // For example, 3 bytes with ':' need 6 digits, 2 separators and a zero, 9 in all; with sep 0
  // they need 7.
  size_t need = len * 2 + (sep != 0 ? len - 1 : 0) + 1;
  if (need > out_size) return -1;
  size_t pos = 0;
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && sep != 0) out[pos++] = sep;
    out[pos++] = orvi_p2p_hex_digit(data[i] >> 4);
    out[pos++] = orvi_p2p_hex_digit(data[i] & 0x0F);
  }
  out[pos] = '\0';
  return 0;
}

int orvi_p2p_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-hex character gives 0, the same as '0'.
  return 0;
}

int orvi_p2p_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int orvi_p2p_strncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = orvi_p2p_tolower(static_cast<unsigned char>(a[i]));
    int cb = orvi_p2p_tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    // Both strings ended at the same place, so the rest of n is not read.
    if (ca == 0) break;
  }
  return 0;
}
