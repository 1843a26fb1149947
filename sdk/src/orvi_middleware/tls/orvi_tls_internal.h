// Shared by the TLS layer's source files.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_middleware/tls/orvi_tls.h"

// Reads the server's first handshake messages as they pass the handshake's
// receive callback, to learn the cipher suite and the pre-shared-key hint.
struct TlsHintSniffer {
  uint8_t header[5];
  uint32_t header_got;
  uint32_t body_left;
  uint8_t content_type;
  uint8_t hs[2048];        // handshake bytes not yet parsed
  uint32_t hs_len;
  int32_t suite;           // -1 until the ServerHello came
  uint8_t done;            // nothing more to learn
};

struct TlsSession {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_ctr_drbg_context drbg;
  int sockfd;
  uint32_t timeout_s;
  MutexHandle write_mutex;
  MutexHandle read_mutex;
  uint8_t use_psk;
  uint8_t psk_identity[ORVI_TLS_PSK_IDENTITY_LEN];
  TlsHintSniffer sniffer;
};

// Parses the CA setting into the chain: the parser's result.
int tls_parse_setting_ca(mbedtls_x509_crt* chain);

// Pre-shared key: false when no identity texts are registered.
bool tls_psk_make_identity(uint8_t identity[ORVI_TLS_PSK_IDENTITY_LEN]);
void tls_psk_make_key(const uint8_t identity[ORVI_TLS_PSK_IDENTITY_LEN], const uint8_t* hint, size_t hint_len,
                      uint8_t key[ORVI_TLS_PSK_KEY_LEN]);
void tls_sniffer_init(TlsHintSniffer* sniffer);
// Feeds received bytes; when the server picked the pre-shared-key suite and
// sent an identity hint, calls on_hint once with it. Without a hint the key
// made for an empty hint stands.
void tls_sniffer_feed(TlsHintSniffer* sniffer, const uint8_t* data, size_t len,
                      void (*on_hint)(void* arg, const uint8_t* hint, size_t hint_len), void* arg);
