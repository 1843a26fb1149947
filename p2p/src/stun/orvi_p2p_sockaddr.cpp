// Socket-address helpers shared by the NAT-traversal modules.
#include "stun/orvi_p2p_sockaddr.h"

#include <arpa/inet.h>
#include <uv.h>

#include <cstdio>
#include <cstring>

#include "util/orvi_p2p_log.h"

// Copies the whole system structure into the union member of its family. Any other family leaves
// out unchanged.
void orvi_p2p_sockaddr_from_system(orvi_p2p_sockaddr* out, const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    out->family = AF_INET;
    memcpy(&out->addr.ipv4, sa, sizeof(struct sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    out->family = AF_INET6;
    memcpy(&out->addr.ipv6, sa, sizeof(struct sockaddr_in6));
  }
}

// For IPv6, sa must have room for a sockaddr_in6. Any other family writes nothing.
void orvi_p2p_sockaddr_to_system(const orvi_p2p_sockaddr* in, struct sockaddr* sa) {
  if (in->family == AF_INET) memcpy(sa, &in->addr.ipv4, sizeof(struct sockaddr_in));
  else if (in->family == AF_INET6) memcpy(sa, &in->addr.ipv6, sizeof(struct sockaddr_in6));
}

int orvi_p2p_sockaddr_parse(orvi_p2p_sockaddr* out, const char* text, uint16_t port) {
  if (text == nullptr) return -1;
  if (strchr(text, '.') != nullptr) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return -1;
    // out is cleared only after the text has parsed, so a failure leaves it as it was.
    memset(out, 0, sizeof(*out));
    out->family = AF_INET;
    out->addr.ipv4.sin_family = AF_INET;
    out->addr.ipv4.sin_port = htons(port);
    out->addr.ipv4.sin_addr = a;
    return 0;
  }
  if (strchr(text, ':') != nullptr) {
    struct in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1) return -1;
    memset(out, 0, sizeof(*out));
    out->family = AF_INET6;
    out->addr.ipv6.sin6_family = AF_INET6;
    out->addr.ipv6.sin6_port = htons(port);
    out->addr.ipv6.sin6_addr = a;
    return 0;
  }
  return -1;
}

int orvi_p2p_sockaddr_has_addr(const orvi_p2p_sockaddr* a) {
  if (a->family == AF_INET) return a->addr.ipv4.sin_addr.s_addr != 0;
  if (a->family == AF_INET6) {
    static const uint8_t kZero[16] = {0};
    return memcmp(a->addr.ipv6.sin6_addr.s6_addr, kZero, 16) != 0;
  }
  return 0;
}

size_t orvi_p2p_sockaddr_len(const orvi_p2p_sockaddr* a) {
  if (a->family == AF_INET) return sizeof(struct sockaddr_in);
  if (a->family == AF_INET6) return sizeof(struct sockaddr_in6);
  return 0;
}

uint16_t orvi_p2p_sockaddr_get_port(const orvi_p2p_sockaddr* a) {
  if (a->family == AF_INET) return ntohs(a->addr.ipv4.sin_port);
  if (a->family == AF_INET6) return ntohs(a->addr.ipv6.sin6_port);
  return 65535;
}

void orvi_p2p_sockaddr_set_port(orvi_p2p_sockaddr* a, uint16_t port) {
  if (a->family == AF_INET) a->addr.ipv4.sin_port = htons(port);
  else if (a->family == AF_INET6) a->addr.ipv6.sin6_port = htons(port);
}

// IPv6 text is bracketed only on request, and IPv4 never is. With both flags, for example,
// 2001:db8::1 port 3478 prints as "[2001:db8::1]:3478".
char* orvi_p2p_sockaddr_print(const orvi_p2p_sockaddr* a, char* buf, size_t size, unsigned flags) {
  if (buf == nullptr || size == 0) return nullptr;
  char text[INET6_ADDRSTRLEN];
  if (a->family == AF_INET) {
    if (uv_inet_ntop(AF_INET, &a->addr.ipv4.sin_addr, text, sizeof(text)) != 0) return nullptr;
  } else if (a->family == AF_INET6) {
    if (uv_inet_ntop(AF_INET6, &a->addr.ipv6.sin6_addr, text, sizeof(text)) != 0) return nullptr;
  } else {
    return nullptr;
  }
  bool brackets = a->family == AF_INET6 && (flags & ORVI_P2P_SOCKADDR_BRACKETS);
  int n;
  if (flags & ORVI_P2P_SOCKADDR_WITH_PORT)
    n = snprintf(buf, size, "%s%s%s:%u", brackets ? "[" : "", text, brackets ? "]" : "",
                 orvi_p2p_sockaddr_get_port(a));
  else
    n = snprintf(buf, size, "%s%s%s", brackets ? "[" : "", text, brackets ? "]" : "");
  // n >= size means snprintf truncated; in that case the caller gets nullptr, never a cut-off
  // address.
  if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
  return buf;
}

// Without a port. Each call overwrites the same buffer, so a caller that needs two results at once
// must copy the first.
const char* orvi_p2p_sockaddr_str(const orvi_p2p_sockaddr* a) {
  static char text[100];
  if (orvi_p2p_sockaddr_print(a, text, sizeof(text), 0) == nullptr) {
    P2P_LOGI("uv_inet_ntop failed\n");
    return nullptr;
  }
  return text;
}

// Equality only: it returns 0 or -1, never an order. IPv6 flow info and scope id are not compared.
int orvi_p2p_sockaddr_cmp(const orvi_p2p_sockaddr* a, const orvi_p2p_sockaddr* b) {
  if (a->family != b->family) return -1;
  if (a->family == AF_INET)
    return (a->addr.ipv4.sin_addr.s_addr == b->addr.ipv4.sin_addr.s_addr &&
            a->addr.ipv4.sin_port == b->addr.ipv4.sin_port)
               ? 0
               : -1;
  if (a->family == AF_INET6)
    return (memcmp(&a->addr.ipv6.sin6_addr, &b->addr.ipv6.sin6_addr, 16) == 0 &&
            a->addr.ipv6.sin6_port == b->addr.ipv6.sin6_port)
               ? 0
               : -1;
  return -1;
}

void orvi_p2p_sockaddr_copy(orvi_p2p_sockaddr* dst, const orvi_p2p_sockaddr* src) {
  dst->family = src->family;
  if (src->family == AF_INET) dst->addr.ipv4 = src->addr.ipv4;
  else if (src->family == AF_INET6) dst->addr.ipv6 = src->addr.ipv6;
}

int orvi_p2p_sockaddr_nat64(orvi_p2p_sockaddr* out, const orvi_p2p_sockaddr* ipv4,
                            const orvi_p2p_sockaddr* nat64_prefix) {
  if (ipv4->family != AF_INET || nat64_prefix->family != AF_INET6) return -1;
  orvi_p2p_sockaddr result;
  memset(&result, 0, sizeof(result));
  result.family = AF_INET6;
  result.addr.ipv6 = nat64_prefix->addr.ipv6;
  memcpy(result.addr.ipv6.sin6_addr.s6_addr + 12, &ipv4->addr.ipv4.sin_addr.s_addr, 4);
  result.addr.ipv6.sin6_port = ipv4->addr.ipv4.sin_port;
  *out = result;
  return 0;
}

// Only the last four address bytes are compared; the prefix and the ports are not checked.
int orvi_p2p_sockaddr_is_nat64_of(const orvi_p2p_sockaddr* ipv6, const orvi_p2p_sockaddr* ipv4) {
  if (ipv6->family != AF_INET6 || ipv4->family != AF_INET) return 0;
  return memcmp(ipv6->addr.ipv6.sin6_addr.s6_addr + 12, &ipv4->addr.ipv4.sin_addr.s_addr, 4) == 0;
}
