// What the STUN socket, the TURN socket and the NAT detector share: opening
// a bound, receiving libuv UDP handle into a fixed buffer, trying a send
// once, and resolving a server name to its first address of one family
// (for IPv6 a NAT64 one on an IPv6-only network).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stun/orvi_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_udp_s uv_udp_t;

typedef void (*orvi_p2p_udp_rx_cb)(void* owner, const uint8_t* pkt, long nread, const orvi_p2p_sockaddr* src);

// A receiving handle bound to bind_addr; datagrams land in buf (size
// bytes) and go to rx with owner. 1001 after the ERROR log lines.
int orvi_p2p_udp_open(uv_loop_t* loop, const orvi_p2p_sockaddr* bind_addr, uint8_t* buf, size_t size,
                      orvi_p2p_udp_rx_cb rx, void* owner, uv_udp_t** out);
// Stops and closes the handle; no callback reaches the owner afterwards.
void orvi_p2p_udp_close(uv_udp_t* handle);
// uv_udp_try_send once; the libuv result.
int orvi_p2p_udp_try_send(uv_udp_t* handle, const uint8_t* data, size_t len, const orvi_p2p_sockaddr* dest);
// The bound address; 0 or -1.
int orvi_p2p_udp_local_addr(uv_udp_t* handle, orvi_p2p_sockaddr* out);

typedef struct orvi_p2p_resolve orvi_p2p_resolve;
// status 0 with the first result of the family (port set), or the failure
// with none. Each result is logged as "query ip, type = %d(%d)\n".
typedef void (*orvi_p2p_resolve_cb)(void* owner, int status, const orvi_p2p_sockaddr* addr);
// Starts the query (family AF_INET or AF_INET6); 1001 when it cannot start.
int orvi_p2p_resolve_start(uv_loop_t* loop, const char* host, uint16_t port, int family, orvi_p2p_resolve_cb cb,
                           void* owner, orvi_p2p_resolve** out);
// The callback is not called after this.
void orvi_p2p_resolve_cancel(orvi_p2p_resolve* query);
