// The TCP and UDP relays' calls: the shared relay session and socket, each
// with its own transport and its own handle types.
#include <cstdio>

#include "relay/orvi_p2p_tcp_relay.h"
#include "relay/orvi_p2p_udp_relay.h"

// Expands to the public session and socket calls for one transport: each casts the caller's handle
// type to the shared RelayGroup or RelaySock and forwards to the relay_group_* or relay_sock_*
// call, with TRANSPORT fixed only at create. *out is written only when create returns 0, so it is
// left untouched on failure. The user data and state calls read or write the handle's own fields
// rather than forwarding, so they check for null themselves: set returns RELAY_ERR_ARG, get
// returns nullptr, and get_state returns -1.
#define RELAY_API(T, TRANSPORT)                                                                         \
  int orvi_p2p_##T##_session_create(const orvi_p2p_relay_session_cfg* cfg, orvi_p2p_##T##_session** out) { \
    RelayGroup* group = nullptr;                                                                        \
    int ret = relay_group_create(TRANSPORT, cfg, &group);                                               \
    if (ret == 0) *out = reinterpret_cast<orvi_p2p_##T##_session*>(group);                              \
    return ret;                                                                                         \
  }                                                                                                     \
  int orvi_p2p_##T##_session_destroy(orvi_p2p_##T##_session* session) {                                 \
    return relay_group_destroy(reinterpret_cast<RelayGroup*>(session));                                 \
  }                                                                                                     \
  int orvi_p2p_##T##_session_send(orvi_p2p_##T##_session* session, const uint8_t* data, size_t len) {   \
    return relay_group_send(reinterpret_cast<RelayGroup*>(session), data, len);                         \
  }                                                                                                     \
  int orvi_p2p_##T##_session_set_user_data(orvi_p2p_##T##_session* session, void* user) {               \
    if (session == nullptr) return RELAY_ERR_ARG;                                                       \
    reinterpret_cast<RelayGroup*>(session)->user_data = user;                                           \
    return 0;                                                                                           \
  }                                                                                                     \
  void* orvi_p2p_##T##_session_get_user_data(orvi_p2p_##T##_session* session) {                         \
    return session != nullptr ? reinterpret_cast<RelayGroup*>(session)->user_data : nullptr;            \
  }                                                                                                     \
  int orvi_p2p_##T##_session_get_stats(orvi_p2p_##T##_session* session, orvi_p2p_relay_stats* stats) {  \
    return relay_group_get_stats(reinterpret_cast<RelayGroup*>(session), stats);                        \
  }                                                                                                     \
  int orvi_p2p_##T##_session_get_state(orvi_p2p_##T##_session* session) {                               \
    return session != nullptr ? reinterpret_cast<RelayGroup*>(session)->state : -1;                     \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_create(const orvi_p2p_relay_sock_cfg* cfg, orvi_p2p_##T##_sock** out) {       \
    RelaySock* sock = nullptr;                                                                          \
    int ret = relay_sock_create(TRANSPORT, cfg, &sock);                                                 \
    if (ret == 0) *out = reinterpret_cast<orvi_p2p_##T##_sock*>(sock);                                  \
    return ret;                                                                                         \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_destroy(orvi_p2p_##T##_sock* sock) {                                          \
    return relay_sock_destroy(reinterpret_cast<RelaySock*>(sock));                                      \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_send(orvi_p2p_##T##_sock* sock, const uint8_t* data, size_t len) {            \
    return relay_sock_send(reinterpret_cast<RelaySock*>(sock), data, len);                              \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_set_user_data(orvi_p2p_##T##_sock* sock, void* user) {                        \
    if (sock == nullptr) return RELAY_ERR_ARG;                                                          \
    reinterpret_cast<RelaySock*>(sock)->user_data = user;                                               \
    return 0;                                                                                           \
  }                                                                                                     \
  void* orvi_p2p_##T##_sock_get_user_data(orvi_p2p_##T##_sock* sock) {                                  \
    return sock != nullptr ? reinterpret_cast<RelaySock*>(sock)->user_data : nullptr;                   \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_get_stats(orvi_p2p_##T##_sock* sock, orvi_p2p_relay_sock_stats* stats) {      \
    return relay_sock_get_stats(reinterpret_cast<RelaySock*>(sock), stats);                             \
  }                                                                                                     \
  int orvi_p2p_##T##_sock_get_state(orvi_p2p_##T##_sock* sock) {                                        \
    return sock != nullptr ? reinterpret_cast<RelaySock*>(sock)->state : -1;                            \
  }

// Two expansions give the orvi_p2p_tcp_* and orvi_p2p_udp_* sets, which differ only in RELAY_TCP
// or RELAY_UDP passed to the create calls; the group keeps it in its transport field. The
// session's user_data is separate from each socket's user_data, which the group uses to reach its
// entries.
RELAY_API(tcp, RELAY_TCP)
RELAY_API(udp, RELAY_UDP)
