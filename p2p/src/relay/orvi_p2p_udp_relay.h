// The UDP relay path of a P2P session: a relay session over UDP relay
// sockets (see orvi_p2p_relay_group.h for the behaviour shared with the
// other relay). Results: 0, 1001 creation failed, 1004 bad argument or not
// connected. Event-loop thread only; never destroy a relay session from
// inside one of its own callbacks.
#pragma once

#include "relay/orvi_p2p_relay_group.h"

typedef struct orvi_p2p_udp_session orvi_p2p_udp_session;
typedef struct orvi_p2p_udp_sock orvi_p2p_udp_sock;

int orvi_p2p_udp_session_create(const orvi_p2p_relay_session_cfg* cfg, orvi_p2p_udp_session** out);
int orvi_p2p_udp_session_destroy(orvi_p2p_udp_session* session);
int orvi_p2p_udp_session_send(orvi_p2p_udp_session* session, const uint8_t* data, size_t len);
int orvi_p2p_udp_session_set_user_data(orvi_p2p_udp_session* session, void* user);
void* orvi_p2p_udp_session_get_user_data(orvi_p2p_udp_session* session);
// Appends one record per socket to stats->sockets (free with relay_stats_free).
int orvi_p2p_udp_session_get_stats(orvi_p2p_udp_session* session, orvi_p2p_relay_stats* stats);
// The state (RELAY_GROUP_*) and selected server, for logs and tests.
int orvi_p2p_udp_session_get_state(orvi_p2p_udp_session* session);

int orvi_p2p_udp_sock_create(const orvi_p2p_relay_sock_cfg* cfg, orvi_p2p_udp_sock** out);
int orvi_p2p_udp_sock_destroy(orvi_p2p_udp_sock* sock);
int orvi_p2p_udp_sock_send(orvi_p2p_udp_sock* sock, const uint8_t* data, size_t len);
int orvi_p2p_udp_sock_set_user_data(orvi_p2p_udp_sock* sock, void* user);
void* orvi_p2p_udp_sock_get_user_data(orvi_p2p_udp_sock* sock);
int orvi_p2p_udp_sock_get_stats(orvi_p2p_udp_sock* sock, orvi_p2p_relay_sock_stats* stats);
// The socket's state (RELAY_SOCK_*), for logs and tests.
int orvi_p2p_udp_sock_get_state(orvi_p2p_udp_sock* sock);
