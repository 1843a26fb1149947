// Small services shared by every module of the P2P library: the monotonic
// millisecond clock, address classification and literal tests, descriptor
// modes, hexadecimal conversions and case-insensitive comparison.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef struct uv_handle_s uv_handle_t;

// Milliseconds of libuv's high-resolution monotonic clock.
uint64_t orvi_p2p_time_ms(void);
// 1 when now - start >= timeout_ms or the difference does not fit 32 bits.
int orvi_p2p_time_expired(uint64_t start, uint32_t timeout_ms);
// For tests: the clock above reads now_ms instead of libuv's; null gives
// libuv's back. The event loop's own timers keep libuv's clock.
void orvi_p2p_time_set_source(uint64_t (*now_ms)(void));

// Address scopes of orvi_p2p_addr_scope.
enum {
  ORVI_P2P_SCOPE_LOOPBACK = 1,
  ORVI_P2P_SCOPE_LINK_LOCAL = 2,
  ORVI_P2P_SCOPE_UNSPECIFIED = 3,
  ORVI_P2P_SCOPE_GLOBAL = 4,
};
int orvi_p2p_addr_scope(const struct sockaddr* addr);
// Walks the interface addresses: a global IPv4 / IPv6 address sets the flag
// of its family. Always 0.
int orvi_p2p_check_ip_support(int* has_ipv4, int* has_ipv6);

// 1 when the text (the first 63 characters count) is an address literal.
int orvi_p2p_is_ipv4(const char* text, size_t len);
int orvi_p2p_is_ipv6(const char* text, size_t len);
int orvi_p2p_is_ip(const char* text, size_t len);

// Close callback of every libuv handle the library closes: frees it.
void orvi_p2p_misc_release_uv_handle(uv_handle_t* handle);
// Clears O_NONBLOCK when blocking is non-zero, sets it otherwise; 0 or -1.
int orvi_p2p_set_blocking(int fd, int blocking);

char orvi_p2p_hex_digit(unsigned value);
// Two lowercase digits per byte, sep between bytes when not 0, then a zero;
// -1 when out_size is too small, else 0.
int orvi_p2p_hex_encode(char* out, size_t out_size, const uint8_t* data, size_t len, char sep);
int orvi_p2p_hex_value(char c);
int orvi_p2p_tolower(int c);
int orvi_p2p_strncasecmp(const char* a, const char* b, size_t n);
