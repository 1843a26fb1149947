// The P2P library's socket address (a 32-bit family word, then the system
// address of that family) and the helpers the STUN, TURN, ICE and NAT code
// share.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef struct orvi_p2p_sockaddr {
  uint32_t family;  // AF_INET (2) or AF_INET6 (10)
  union {
    struct sockaddr sa;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
  } addr;
} orvi_p2p_sockaddr;

void orvi_p2p_sockaddr_from_system(orvi_p2p_sockaddr* out, const struct sockaddr* sa);
void orvi_p2p_sockaddr_to_system(const orvi_p2p_sockaddr* in, struct sockaddr* sa);
// "." parses as IPv4, else ":" as IPv6; anything else leaves out untouched.
// 0 on success, -1 otherwise.
int orvi_p2p_sockaddr_parse(orvi_p2p_sockaddr* out, const char* text, uint16_t port);
int orvi_p2p_sockaddr_has_addr(const orvi_p2p_sockaddr* a);
size_t orvi_p2p_sockaddr_len(const orvi_p2p_sockaddr* a);
// Host-order port; 65535 for a non-IP family.
uint16_t orvi_p2p_sockaddr_get_port(const orvi_p2p_sockaddr* a);
void orvi_p2p_sockaddr_set_port(orvi_p2p_sockaddr* a, uint16_t port);
#define ORVI_P2P_SOCKADDR_WITH_PORT 0x1
#define ORVI_P2P_SOCKADDR_BRACKETS 0x2
// Numeric text into buf; buf, or nothing on failure.
char* orvi_p2p_sockaddr_print(const orvi_p2p_sockaddr* a, char* buf, size_t size, unsigned flags);
// Numeric address in one static buffer (worker thread only).
const char* orvi_p2p_sockaddr_str(const orvi_p2p_sockaddr* a);
// 0 when family, address and port are equal.
int orvi_p2p_sockaddr_cmp(const orvi_p2p_sockaddr* a, const orvi_p2p_sockaddr* b);
void orvi_p2p_sockaddr_copy(orvi_p2p_sockaddr* dst, const orvi_p2p_sockaddr* src);
// The IPv6 NAT64 address of ipv4 under the prefix's address; 0 or -1.
int orvi_p2p_sockaddr_nat64(orvi_p2p_sockaddr* out, const orvi_p2p_sockaddr* ipv4,
                            const orvi_p2p_sockaddr* nat64_prefix);
int orvi_p2p_sockaddr_is_nat64_of(const orvi_p2p_sockaddr* ipv6, const orvi_p2p_sockaddr* ipv4);
