// How a P2P session reaches its relay paths. The session layer opens one
// path per relay token it got in signalling ("udpRelay"/"udp_token" and
// "tcpRelay"/"tcp_token"), sends every packet its channels emit through
// orvi_p2p_relay_path_send and hears back through two callbacks that carry
// the path kind, matching the session's per-path status words and
// "rtc session %d on udp/tcp status" handling:
//   on_status(owner, kind, 1)  a relay server was selected (status 1);
//   on_status(owner, kind, -1) the path failed (handshake phase over without
//                              a server, or the selected server lost);
//   on_data(owner, kind, packet, len) one packet of the peer, exactly as the
//                              peer sent it (the UDP datagram unchanged, the
//                              TCP payload without its 0xF600 record).
// A path that cannot be opened (token without "urls" or lacking "domain",
// "sessionId", "username" or "credential") gives no path: the session marks
// that path -1. Event-loop thread only; close a path outside its callbacks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "relay/orvi_p2p_relay_group.h"

enum { ORVI_P2P_PATH_UDP_RELAY = 1, ORVI_P2P_PATH_TCP_RELAY = 2 };

typedef struct orvi_p2p_relay_path orvi_p2p_relay_path;

typedef struct orvi_p2p_relay_path_cfg {
  uv_loop_t* loop;              // the library's worker loop
  int kind;                     // ORVI_P2P_PATH_*
  uint32_t answerer;            // 1 when this side answered the offer
  const char* local_id;         // this device's id
  const char* remote_id;        // the peer's id
  const char* p2p_session_id;   // the signalling session id
  const char* token;            // the relay token's JSON text
  void (*on_status)(void* owner, int kind, int status);
  void (*on_data)(void* owner, int kind, const uint8_t* packet, size_t len);
  void* owner;                  // the session
} orvi_p2p_relay_path_cfg;

// 0 and the path (connecting), or 1001 / 1004.
int orvi_p2p_relay_path_open(const orvi_p2p_relay_path_cfg* cfg, orvi_p2p_relay_path** out);
// Bytes queued or sent (>= 0 on success), 1004 when not connected, or a
// negative error.
int orvi_p2p_relay_path_send(orvi_p2p_relay_path* path, const uint8_t* packet, size_t len);
// Bytes sent but still waiting on this side of the TCP relay (0 over UDP).
size_t orvi_p2p_relay_path_unsent(orvi_p2p_relay_path* path);
// RELAY_GROUP_* state; -1 without path.
int orvi_p2p_relay_path_state(orvi_p2p_relay_path* path);
// The selected server and one record per socket (free with relay_stats_free),
// for the connection log.
int orvi_p2p_relay_path_get_stats(orvi_p2p_relay_path* path, orvi_p2p_relay_stats* stats);
// Closes every socket of the path; callbacks stop at once.
void orvi_p2p_relay_path_close(orvi_p2p_relay_path* path);
