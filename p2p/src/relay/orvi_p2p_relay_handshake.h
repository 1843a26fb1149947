// The relay handshake: request, response, ack and complete, each a signed
// 0xF400 record whose JSON body is AES-128-CBC encrypted, and the wrapping of
// relay data into unsigned 0xF600 records. Keeps no socket or timer: the TCP
// and UDP relay sockets own one context each, call the encoders when their
// state machines say so and hand every received handshake record to
// orvi_p2p_relay_handle_handshake_pkt.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <stddef.h>
#include <stdint.h>

#define RELAY_ID_SIZE 129  // session id and user name: 128 characters
#define RELAY_RANDOM_LEN 32
#define RELAY_CREDENTIAL_SIZE 64
#define RELAY_KEY_LEN 16
#define RELAY_HANDSHAKE_BUF 1024
#define RELAY_DATA_BUF 2048
#define RELAY_BODY_MAX 2048

enum { RELAY_PKT_REQUEST = 0, RELAY_PKT_RESPONSE = 1, RELAY_PKT_ACK = 2, RELAY_PKT_COMPLETE = 3 };

// Results of orvi_p2p_relay_handle_handshake_pkt besides -1 and -EINTR.
enum { RELAY_HS_MISMATCH = 0, RELAY_HS_RESPONSE = 2, RELAY_HS_COMPLETE = 3, RELAY_HS_BAD_COMPLETE = -3 };

typedef struct orvi_p2p_relay_session {
  char session_id[RELAY_ID_SIZE];
  char user_name[RELAY_ID_SIZE];
  uint32_t client_type;  // 1 when this side made the P2P offer
  char local_id[129];
  char remote_id[129];
  char client_random[RELAY_RANDOM_LEN + 1];
  char* server_signature;
  char* server_random;
  int8_t response_seen;
  int8_t complete_seen;
  mbedtls_md_context_t* hmac;
  const mbedtls_md_info_t* md_info;
  const uint8_t* record_key;  // RELAY_KEY_LEN bytes
  const uint8_t* auth_key;    // RELAY_CREDENTIAL_SIZE bytes
  mbedtls_aes_context* aes_enc;
  mbedtls_aes_context* aes_dec;
} orvi_p2p_relay_session;

// The keys of one relay socket, all from the token's "credential": the
// zero-filled 64-byte buffer (at most 63 characters kept) is the auth key,
// its first 16 bytes the record and AES key.
typedef struct orvi_p2p_relay_keys {
  uint8_t credential[RELAY_CREDENTIAL_SIZE];
  mbedtls_md_context_t hmac;
  mbedtls_aes_context aes_enc;
  mbedtls_aes_context aes_dec;
  int ready;
} orvi_p2p_relay_keys;

// Sets up HMAC-SHA256 and both AES key schedules; 0 or -1 (logged).
int orvi_p2p_relay_keys_init(orvi_p2p_relay_keys* keys, const char* credential);
void orvi_p2p_relay_keys_free(orvi_p2p_relay_keys* keys);
// Points the context at the keys.
void orvi_p2p_relay_session_bind_keys(orvi_p2p_relay_session* rs, orvi_p2p_relay_keys* keys);
// Frees the kept server signature and random.
void orvi_p2p_relay_session_clear(orvi_p2p_relay_session* rs);

typedef struct orvi_p2p_handshake_pkt {
  uint16_t kind;
  uint8_t iv[16];
  char session_id[RELAY_ID_SIZE];
  char user_name[RELAY_ID_SIZE];
  const char* body;
  uint16_t body_len;
} orvi_p2p_handshake_pkt;

// Each writes a whole record into out (out_size bytes, zero-filled) and sets
// *pos to its length; 0 or -1.
int orvi_p2p_relay_encode_handshake_request(orvi_p2p_relay_session* rs, uint8_t* out, size_t out_size, size_t* pos);
int orvi_p2p_relay_encode_handshake_ack(orvi_p2p_relay_session* rs, uint8_t* out, size_t out_size, size_t* pos);
int orvi_p2p_relay_encode_handshake_pkt(orvi_p2p_relay_session* rs, orvi_p2p_handshake_pkt* pkt, uint8_t* out,
                                        size_t out_size, size_t* pos);
// 2 good response, 3 good complete, 0 response signature mismatch, -1
// unreadable or refused, -3 complete with another method or status, -EINTR
// duplicate, other negative: an mbedtls error.
int orvi_p2p_relay_handle_handshake_pkt(orvi_p2p_relay_session* rs, const uint8_t* record, size_t len);
int orvi_p2p_relay_encode_data(orvi_p2p_relay_session* rs, const uint8_t* payload, size_t len, uint8_t* out,
                               size_t out_size, size_t* pos);
// Pointer to the last payload child inside record, or null.
const uint8_t* orvi_p2p_relay_decode_data(orvi_p2p_relay_session* rs, const uint8_t* record, size_t len,
                                          size_t* payload_len);
