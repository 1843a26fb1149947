// The UDP socket on which the ICE agent gathers its host and
// server-reflexive candidates and later checks and sends: one libuv handle,
// one Binding request to the STUN server (retransmitted by the session) to
// learn the mapped address, reported once through on_status; every other
// datagram goes to on_rx_data. Worker loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stun/orvi_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct orvi_p2p_stun_sock orvi_p2p_stun_sock;

typedef struct orvi_p2p_stun_sock_cfg {
  uv_loop_t* loop;
  char username[64];  // short-term user name for the server
  char password[64];  // short-term key (its text length is the key length)
  char server[64];    // numeric host (an IPv6 bind resolves a name)
  uint32_t port;
  orvi_p2p_sockaddr bind_addr;  // its family selects IPv4 or IPv6 operation
  void (*on_rx_data)(orvi_p2p_stun_sock* sock, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* src);
  // 0 with a new mapped address, else the failure (-1: name not resolved).
  void (*on_status)(orvi_p2p_stun_sock* sock, int status);
} orvi_p2p_stun_sock_cfg;

int orvi_p2p_stun_sock_cfg_default(orvi_p2p_stun_sock_cfg* cfg);
int orvi_p2p_stun_sock_create(const orvi_p2p_stun_sock_cfg* cfg, orvi_p2p_stun_sock** out);
void orvi_p2p_stun_sock_destroy(orvi_p2p_stun_sock* sock);
// One datagram, tried once without queueing; 0 whatever the outcome, 1004
// for a destination of another family that cannot be mapped.
int orvi_p2p_stun_sock_sendto(orvi_p2p_stun_sock* sock, const uint8_t* data, size_t len,
                              const orvi_p2p_sockaddr* dest);
// The bound address when specific, else the host's global-scope addresses
// of the bound family with the bound port; *count in: room, out: filled.
int orvi_p2p_stun_sock_get_local_addrs(orvi_p2p_stun_sock* sock, orvi_p2p_sockaddr* out, unsigned* count);
int orvi_p2p_stun_sock_get_info(orvi_p2p_stun_sock* sock, orvi_p2p_sockaddr* mapped, orvi_p2p_sockaddr* local);
void orvi_p2p_stun_sock_set_user_data(orvi_p2p_stun_sock* sock, void* user_data);
void* orvi_p2p_stun_sock_get_user_data(orvi_p2p_stun_sock* sock);
