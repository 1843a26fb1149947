// A relay session: the relay token of one P2P session, one relay socket per
// listed server, the handshake run on all of them at once, the first socket
// to complete selected and the others closed, then the selected socket
// carries the session layer's packets. States HANDSHAKE, CONNECTED, FAILED
// on a 50 ms tick; the handshake phase is bounded by 10 s. Shared by the TCP
// and UDP relays (orvi_p2p_tcp_relay.h, orvi_p2p_udp_relay.h), which differ
// only in their socket transport, schemes and texts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "relay/orvi_p2p_relay_sock.h"

enum { RELAY_GROUP_HANDSHAKE, RELAY_GROUP_CONNECTED, RELAY_GROUP_FAILED };

typedef struct RelayGroup RelayGroup;

typedef struct orvi_p2p_relay_session_cfg {
  uv_loop_t* loop;
  void (*on_state)(void* relay_session, int status);  // 1 selected, -1 failed
  void (*on_data)(void* relay_session, const uint8_t* data, size_t len);
  uint32_t answerer;  // non-zero when this side answered the P2P offer
  char local_id[128];
  char remote_id[128];
  char p2p_session_id[128];
  char token[2048];
} orvi_p2p_relay_session_cfg;

typedef struct orvi_p2p_relay_stats_entry {
  struct orvi_p2p_relay_stats_entry* next;
  orvi_p2p_relay_sock_stats sock;
} orvi_p2p_relay_stats_entry;

typedef struct orvi_p2p_relay_stats {
  uint64_t selected_ms;
  char selected[160];
  orvi_p2p_relay_stats_entry* sockets;  // appended; the caller frees each
} orvi_p2p_relay_stats;

typedef struct RelayEntry {
  struct RelayEntry* next;
  int ipv6;
  char* session_id;
  char* user_name;
  char* credential;
  char* host;
  int port;
  RelaySock* sock;
  RelayGroup* group;
} RelayEntry;

// Both transports keep their server entries in this one record; each names it
// after itself.
typedef RelayEntry tcp_tp_t;
typedef RelayEntry udp_tp_t;

struct RelayGroup {
  int transport;
  orvi_p2p_relay_session_cfg cfg;
  int number;
  uv_timer_t* tick;
  int has_ipv4;
  int has_ipv6;
  RelayEntry* entries;
  RelayEntry* selected;
  int result;  // 0 pending, 1 selected, -1 failed
  int state;
  int entered;
  uint64_t entered_ms;
  uint32_t timeout_ms;
  uint64_t selected_ms;
  char selected_text[160];
  void* user_data;
};

// 0 and the session, or 1001 (bad token JSON, a token lacking "domain",
// "sessionId", "username" or "credential", memory, timer).
int relay_group_create(int transport, const orvi_p2p_relay_session_cfg* cfg, RelayGroup** out);
int relay_group_destroy(RelayGroup* group);
// The selected socket's send result; 1004 unless CONNECTED.
int relay_group_send(RelayGroup* group, const uint8_t* data, size_t len);
// The selected socket's unsent bytes; 0 before one is selected.
size_t relay_group_unsent(RelayGroup* group);
int relay_group_get_stats(RelayGroup* group, orvi_p2p_relay_stats* stats);
void relay_stats_free(orvi_p2p_relay_stats* stats);
