// Relay paths for the session layer, over the TCP and UDP relay sessions.
#include "relay/orvi_p2p_relay_path.h"

#include <cstdio>
#include <cstdlib>

#include "relay/orvi_p2p_tcp_relay.h"
#include "relay/orvi_p2p_udp_relay.h"

struct orvi_p2p_relay_path {
  int kind;
  void (*on_status)(void* owner, int kind, int status);
  void (*on_data)(void* owner, int kind, const uint8_t* packet, size_t len);
  void* owner;
  orvi_p2p_tcp_session* tcp;
  orvi_p2p_udp_session* udp;
};

// Finds the path by reading the user data that open stored on the TCP or UDP session; the kind
// passed in decides which getter is used.
static orvi_p2p_relay_path* PathOf(void* relay_session, int kind) {
  return static_cast<orvi_p2p_relay_path*>(
      kind == ORVI_P2P_PATH_TCP_RELAY
          ? orvi_p2p_tcp_session_get_user_data(static_cast<orvi_p2p_tcp_session*>(relay_session))
          : orvi_p2p_udp_session_get_user_data(static_cast<orvi_p2p_udp_session*>(relay_session)));
}

// Events are dropped when no path is found or the owner set no callback.
static void Report(orvi_p2p_relay_path* path, int status) {
  if (path != nullptr && path->on_status != nullptr) path->on_status(path->owner, path->kind, status);
}

static void Deliver(orvi_p2p_relay_path* path, const uint8_t* data, size_t len) {
  if (path != nullptr && path->on_data != nullptr) path->on_data(path->owner, path->kind, data, len);
}

static void OnTcpState(void* s, int status) { Report(PathOf(s, ORVI_P2P_PATH_TCP_RELAY), status); }
static void OnUdpState(void* s, int status) { Report(PathOf(s, ORVI_P2P_PATH_UDP_RELAY), status); }
static void OnTcpData(void* s, const uint8_t* d, size_t n) { Deliver(PathOf(s, ORVI_P2P_PATH_TCP_RELAY), d, n); }
static void OnUdpData(void* s, const uint8_t* d, size_t n) { Deliver(PathOf(s, ORVI_P2P_PATH_UDP_RELAY), d, n); }

// Returns RELAY_ERR_ARG for a missing config, output, loop or token, or for any kind other than
// the two relay kinds. On success exactly one of tcp and udp is set, and the other stays null from
// calloc.
int orvi_p2p_relay_path_open(const orvi_p2p_relay_path_cfg* cfg, orvi_p2p_relay_path** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr || cfg->token == nullptr ||
      (cfg->kind != ORVI_P2P_PATH_TCP_RELAY && cfg->kind != ORVI_P2P_PATH_UDP_RELAY))
    return RELAY_ERR_ARG;
  // If either allocation fails, both are freed (freeing null does nothing) and RELAY_ERR_CREATE is
  // returned.
  auto* path = static_cast<orvi_p2p_relay_path*>(calloc(1, sizeof(orvi_p2p_relay_path)));
  auto* session_cfg = static_cast<orvi_p2p_relay_session_cfg*>(calloc(1, sizeof(orvi_p2p_relay_session_cfg)));
  if (path == nullptr || session_cfg == nullptr) {
    free(path);
    free(session_cfg);
    return RELAY_ERR_CREATE;
  }
  path->kind = cfg->kind;
  path->on_status = cfg->on_status;
  path->on_data = cfg->on_data;
  path->owner = cfg->owner;
  // The static trampolines chosen here take the session pointer and map it back to this path
  // through PathOf.
  int tcp = cfg->kind == ORVI_P2P_PATH_TCP_RELAY;
  session_cfg->loop = cfg->loop;
  session_cfg->on_state = tcp ? OnTcpState : OnUdpState;
  session_cfg->on_data = tcp ? OnTcpData : OnUdpData;
  session_cfg->answerer = cfg->answerer;
  // snprintf cuts each id to the size of its field, and a null id becomes an empty string.
  snprintf(session_cfg->local_id, sizeof(session_cfg->local_id), "%s", cfg->local_id ? cfg->local_id : "");
  snprintf(session_cfg->remote_id, sizeof(session_cfg->remote_id), "%s", cfg->remote_id ? cfg->remote_id : "");
  snprintf(session_cfg->p2p_session_id, sizeof(session_cfg->p2p_session_id), "%s",
           cfg->p2p_session_id ? cfg->p2p_session_id : "");
  snprintf(session_cfg->token, sizeof(session_cfg->token), "%s", cfg->token);
  // A create error is returned unchanged after the path is freed. session_cfg is needed only for
  // the length of the create call.
  int ret = tcp ? orvi_p2p_tcp_session_create(session_cfg, &path->tcp)
                : orvi_p2p_udp_session_create(session_cfg, &path->udp);
  free(session_cfg);
  if (ret != 0) {
    free(path);
    return ret;
  }
  // The user data is set only after create succeeds, so the trampolines can find this path from
  // then on.
  if (tcp)
    orvi_p2p_tcp_session_set_user_data(path->tcp, path);
  else
    orvi_p2p_udp_session_set_user_data(path->udp, path);
  *out = path;
  return 0;
}

int orvi_p2p_relay_path_send(orvi_p2p_relay_path* path, const uint8_t* packet, size_t len) {
  if (path == nullptr) return RELAY_ERR_ARG;
  // Over TCP the result is the TCP session's send result; otherwise the UDP session's send is
  // used.
  return path->tcp != nullptr ? orvi_p2p_tcp_session_send(path->tcp, packet, len)
                              : orvi_p2p_udp_session_send(path->udp, packet, len);
}

size_t orvi_p2p_relay_path_unsent(orvi_p2p_relay_path* path) {
  // Gives 0 for a null path or a UDP path. For TCP the session is read as a RelayGroup for its
  // unsent count.
  if (path == nullptr || path->tcp == nullptr) return 0;
  return relay_group_unsent(reinterpret_cast<RelayGroup*>(path->tcp));
}

int orvi_p2p_relay_path_state(orvi_p2p_relay_path* path) {
  // Gives -1 when there is no path; otherwise the session's own state.
  if (path == nullptr) return -1;
  return path->tcp != nullptr ? orvi_p2p_tcp_session_get_state(path->tcp) : orvi_p2p_udp_session_get_state(path->udp);
}

int orvi_p2p_relay_path_get_stats(orvi_p2p_relay_path* path, orvi_p2p_relay_stats* stats) {
  if (path == nullptr) return RELAY_ERR_ARG;
  return path->tcp != nullptr ? orvi_p2p_tcp_session_get_stats(path->tcp, stats)
                              : orvi_p2p_udp_session_get_stats(path->udp, stats);
}

void orvi_p2p_relay_path_close(orvi_p2p_relay_path* path) {
  if (path == nullptr) return;
  // Both destroy calls are made, and one of them always receives the null pointer left by calloc.
  orvi_p2p_tcp_session_destroy(path->tcp);
  orvi_p2p_udp_session_destroy(path->udp);
  free(path);
}
