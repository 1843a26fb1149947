// ICE agent (one component, UDP): gathers host, server-reflexive and
// relayed candidates from a JSON list of ICE servers and reports each as an
// SDP candidate line, takes the peer's lines and credentials, runs the
// connectivity checks with role-conflict handling, nominates one pair,
// keeps it alive and carries the session's datagrams over it. Starts the
// NAT type detector when the list names two "nat:" servers. A
// table-driven state machine ticked every 50 ms on the worker loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stun/orvi_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct orvi_p2p_ice orvi_p2p_ice;

enum {
  ORVI_P2P_ICE_ROLE_CONTROLLED = 1,
  ORVI_P2P_ICE_ROLE_CONTROLLING = 2,
};

typedef struct orvi_p2p_ice_cfg {
  // A new local candidate line; an empty text once gathering has ended.
  void (*on_candidate)(orvi_p2p_ice* ice, int status, const char* text);
  // 1 when connected; -1 (value 30000) when failed.
  void (*on_state)(orvi_p2p_ice* ice, int code, int value);
  void (*on_rx_data)(orvi_p2p_ice* ice, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr* src);
  void (*on_nat_type)(orvi_p2p_ice* ice, int family, int nat_type);
  int role;
  uv_loop_t* loop;
  char ufrag[8];
  char pwd[32];
  uint32_t relay_nominate_delay;  // ms; the session layer uses 200
  char servers[2048];             // JSON array of {"urls", "username", "credential"}
} orvi_p2p_ice_cfg;

// What a peer may make us hold (bounded, whatever it sends).
#define ORVI_P2P_ICE_MAX_REMOTE_CANDS 64
#define ORVI_P2P_ICE_MAX_PAIRS 100
#define ORVI_P2P_ICE_MAX_LOCAL_CANDS 16
#define ORVI_P2P_ICE_FOUNDATION_MAX 32

typedef struct orvi_p2p_ice_info {
  uint64_t connected_at;
  uint64_t first_direct_ok_at;
  uint64_t first_relay_ok_at;
  int path_class;  // 1 direct, 2 relayed
  char local_addr[64];
  char remote_addr[64];
} orvi_p2p_ice_info;

int orvi_p2p_ice_create(const orvi_p2p_ice_cfg* cfg, orvi_p2p_ice** out);
void orvi_p2p_ice_destroy(orvi_p2p_ice* ice);
// One line from the peer: 0, 1004 null, -1 unparsable, 1001 no room. Text
// without "a=candidate:" means the peer has sent all its candidates.
int orvi_p2p_ice_add_remote_candidate(orvi_p2p_ice* ice, const char* text);
int orvi_p2p_ice_set_remote_credentials(orvi_p2p_ice* ice, const char* ufrag, const char* pwd);
int orvi_p2p_ice_send(orvi_p2p_ice* ice, const uint8_t* data, size_t len);
int orvi_p2p_ice_get_info(orvi_p2p_ice* ice, orvi_p2p_ice_info* out);
void orvi_p2p_ice_set_user_data(orvi_p2p_ice* ice, void* user_data);
void* orvi_p2p_ice_get_user_data(orvi_p2p_ice* ice);
int orvi_p2p_ice_get_role(orvi_p2p_ice* ice);

// RFC 5245 pair priority with G the controlling side's candidate priority.
uint64_t orvi_p2p_ice_pair_priority(uint32_t controlling, uint32_t controlled);
