// The STUN request/response engine that the STUN and TURN sockets, the ICE
// agent and the NAT detector each put over their own UDP socket: stamps
// outgoing messages with SOFTWARE, credentials, MESSAGE-INTEGRITY and
// FINGERPRINT, runs one retransmitting client transaction per request,
// matches responses by transaction id, answers a long-term 401/438 challenge
// once, authenticates what arrives, and answers a retransmitted request from
// a 3000 ms response cache. It never touches a socket: the owner feeds it
// datagrams and sends what on_send_msg hands back. Worker loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stun/orvi_p2p_stun_msg.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct orvi_p2p_stun_session orvi_p2p_stun_session;

// What an owner fills to send a request or an indication. An all-zero
// tsx_id asks for a fresh id, written back here. The attributes held by
// attrs are copied into every message built from the template. The
// template must stay alive while its request is pending.
typedef struct orvi_p2p_stun_tmpl {
  uint16_t type;
  uint8_t tsx_id[12];
  orvi_p2p_stun_msg* attrs;
  orvi_p2p_sockaddr dest;
  void* owner;
} orvi_p2p_stun_tmpl;

// A template with an empty attribute holder; 1001 on memory failure.
int orvi_p2p_stun_tmpl_create(uint16_t type, const orvi_p2p_sockaddr* dest, orvi_p2p_stun_tmpl** out);
void orvi_p2p_stun_tmpl_destroy(orvi_p2p_stun_tmpl* tmpl);

enum {
  ORVI_P2P_STUN_CRED_SHORT_TERM = 1,
  ORVI_P2P_STUN_CRED_LONG_TERM = 2,
};

typedef struct orvi_p2p_stun_auth_info {
  uint32_t type;
  char username[64];  // empty: no USERNAME is sent
  uint8_t key[64];
  char realm[32];
  char nonce[32];
  uint32_t key_len;
} orvi_p2p_stun_auth_info;

typedef struct orvi_p2p_stun_auth_cred {
  void* user_data;
  // incoming: for a received message; response: for a response. username
  // is the received USERNAME (incoming requests only). 0 or an error.
  int (*get_cred)(void* user_data, int incoming, int response, const char* username, size_t username_len,
                  orvi_p2p_stun_auth_info* out);
  void (*on_challenge)(void* user_data, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len);
} orvi_p2p_stun_auth_cred;

// Fills a short-term credential from a user name and a password text (the
// text's length is the key length), as the STUN socket and the NAT
// detector use them. Always 0.
int orvi_p2p_stun_short_term_cred(const char* username, const char* password, orvi_p2p_stun_auth_info* out);

typedef struct orvi_p2p_stun_session_cfg {
  uv_loop_t* loop;
  int (*on_send_msg)(orvi_p2p_stun_session* sess, void* token, const uint8_t* pkt, size_t len,
                     const orvi_p2p_sockaddr* dest);
  int (*on_rx_request)(orvi_p2p_stun_session* sess, void* token, const orvi_p2p_stun_msg* msg,
                       const orvi_p2p_sockaddr* src);
  // response is none on a time-out; src is then the request's destination.
  void (*on_request_complete)(orvi_p2p_stun_session* sess, void* token, orvi_p2p_stun_tmpl* tmpl, int status,
                              const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr* src);
  void (*on_rx_indication)(orvi_p2p_stun_session* sess, void* token, const orvi_p2p_stun_msg* msg,
                           const orvi_p2p_sockaddr* src);
  uint32_t rto;  // ms; below 20 counts as 20
  int use_fingerprint;
  uint32_t magic;
  char software[65];
} orvi_p2p_stun_session_cfg;

#define ORVI_P2P_STUN_SOFTWARE "orvi_p2p_sdk_v3.3.1"
#define ORVI_P2P_STUN_RESPONSE_CACHE_MS 3000

int orvi_p2p_stun_session_cfg_default(orvi_p2p_stun_session_cfg* cfg);
int orvi_p2p_stun_session_create(const orvi_p2p_stun_session_cfg* cfg, orvi_p2p_stun_session** out);
// Safe from inside the session's own callbacks: the session then goes once
// the callback has returned.
void orvi_p2p_stun_session_destroy(orvi_p2p_stun_session* sess);
void orvi_p2p_stun_session_set_credential(orvi_p2p_stun_session* sess, const orvi_p2p_stun_auth_cred* cred);
void orvi_p2p_stun_session_set_user_data(orvi_p2p_stun_session* sess, void* user_data);
void* orvi_p2p_stun_session_get_user_data(orvi_p2p_stun_session* sess);

int orvi_p2p_stun_session_send_request(orvi_p2p_stun_session* sess, void* token, orvi_p2p_stun_tmpl* tmpl);
int orvi_p2p_stun_session_send_indication(orvi_p2p_stun_session* sess, void* token, orvi_p2p_stun_tmpl* tmpl);
// Answers a received request: success (err_code 0) or error, with the
// attributes of tmpl (may be none) added, sent to dest.
int orvi_p2p_stun_session_respond(orvi_p2p_stun_session* sess, void* token, const orvi_p2p_stun_msg* request,
                                  const orvi_p2p_stun_tmpl* tmpl, int err_code, const char* err_reason,
                                  const orvi_p2p_sockaddr* dest);
// Drops the pending request with the template's id without a callback;
// 1004 when none matches.
int orvi_p2p_stun_session_cancel_request(orvi_p2p_stun_session* sess, const orvi_p2p_stun_tmpl* tmpl);
int orvi_p2p_stun_session_on_rx_pkt(orvi_p2p_stun_session* sess, void* token, const uint8_t* pkt, size_t len,
                                    size_t* parsed_len, const orvi_p2p_sockaddr* src);

// Message authentication (also used alone). 0, or 400/401 (10002 for a
// response too short to hold MESSAGE-INTEGRITY). The HMAC is compared in
// constant time.
int orvi_p2p_stun_authenticate_request(const uint8_t* pkt, size_t len, const orvi_p2p_stun_msg* msg,
                                       const char* username, size_t username_len, const uint8_t* key,
                                       size_t key_len);
int orvi_p2p_stun_authenticate_response(const uint8_t* pkt, size_t len, const orvi_p2p_stun_msg* msg,
                                        const uint8_t* key, size_t key_len);
// Whether the message must carry MESSAGE-INTEGRITY.
int orvi_p2p_stun_auth_valid_for_msg(const orvi_p2p_stun_msg* msg);

// Retransmission time-out for the transmission after `count` earlier ones,
// given the previous time-out (the schedule the transactions follow).
uint32_t orvi_p2p_stun_tsx_timeout(unsigned count, uint32_t previous, uint32_t rto, int retransmit);
#define ORVI_P2P_STUN_MAX_TRANSMISSIONS 12
