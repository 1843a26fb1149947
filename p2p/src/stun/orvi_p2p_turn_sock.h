// TURN client socket (UDP, long-term credentials): allocates a relayed
// address, keeps the allocation, its permissions and the NAT binding alive
// with three timers, sends to peers in Send indications and hands data of
// Data indications from the server to its owner. No channels. Everything
// the owner learns comes through on_status: (0, allocated) once, or 1001
// once. Worker loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stun/orvi_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct orvi_p2p_turn_sock orvi_p2p_turn_sock;

typedef struct orvi_p2p_turn_rx_data {
  const uint8_t* data;
  size_t len;
  char peer[128];  // the peer's address and port as text
} orvi_p2p_turn_rx_data;

typedef struct orvi_p2p_turn_sock_cfg {
  uv_loop_t* loop;
  uint32_t refresh_interval;     // ms, default 480000
  uint32_t permission_interval;  // ms, default 280000
  uint32_t keepalive_interval;   // ms, default 15000
  orvi_p2p_sockaddr bind_addr;
  void (*on_rx_data)(orvi_p2p_turn_sock* sock, const orvi_p2p_turn_rx_data* data, const orvi_p2p_sockaddr* peer,
                     size_t len);
  void (*on_status)(orvi_p2p_turn_sock* sock, int status, int allocated);
  char username[64];
  char password[64];
  char server[64];
  uint32_t port;
} orvi_p2p_turn_sock_cfg;

#define ORVI_P2P_TURN_MAX_PERMISSIONS 32

int orvi_p2p_turn_sock_cfg_default(orvi_p2p_turn_sock_cfg* cfg);
int orvi_p2p_turn_sock_create(const orvi_p2p_turn_sock_cfg* cfg, orvi_p2p_turn_sock** out);
// Releases the allocation (one Refresh with LIFETIME 0) and frees the socket.
void orvi_p2p_turn_sock_destroy(orvi_p2p_turn_sock* sock);
int orvi_p2p_turn_sock_create_permission(orvi_p2p_turn_sock* sock, unsigned count, const orvi_p2p_sockaddr* peers);
int orvi_p2p_turn_sock_sendto(orvi_p2p_turn_sock* sock, const uint8_t* data, size_t len,
                              const orvi_p2p_sockaddr* peer);
int orvi_p2p_turn_sock_get_relayed_addr(orvi_p2p_turn_sock* sock, orvi_p2p_sockaddr* out);
void orvi_p2p_turn_sock_set_user_data(orvi_p2p_turn_sock* sock, void* user_data);
void* orvi_p2p_turn_sock_get_user_data(orvi_p2p_turn_sock* sock);
