// The DTLS-SRTP handshake of a WebRTC-mode session over whatever path the
// session uses: records go out through a send callback and come in through
// a bounded queue. The peer's certificate must match the SDP fingerprint
// (digest name and hex compared ignoring case), else the handshake fails
// with close reason 9. On success the 60 bytes of SRTP keying material
// (client key, server key, client salt, server salt) are exported with the
// "EXTRACTOR-dtls_srtp" label.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc/orvi_p2p_ctx.h"

#define RTC_DTLS_CLOSE_FINGERPRINT 9
#define RTC_DTLS_KEYING_LEN 60
#define RTC_DTLS_QUEUE_BYTES 51200
// A handshake flight not answered is sent again after 1 s, then every 2 s
// at most (ms).
#define RTC_DTLS_RETRY_FIRST_MS 1000
#define RTC_DTLS_RETRY_MAX_MS 2000

// The handshake's retransmission timer (mbedtls' timer callbacks).
typedef struct RtcDtlsTimer {
  uint64_t start_ms;
  uint32_t intermediate_ms;
  uint32_t final_ms;  // 0: stopped
} RtcDtlsTimer;

typedef int (*rtc_dtls_send_fn)(void* user, const uint8_t* data, size_t len);

typedef struct RtcDtls {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  RtcDtlsTimer timer;
  char remote_fingerprint[256];
  int verified;
  int close_reason;
  int done;  // 1 keys ready, -1 failed
  uint8_t master[48];
  uint8_t randoms[64];
  mbedtls_tls_prf_types prf;
  int have_secret;
  uint8_t keying[RTC_DTLS_KEYING_LEN];
  rtc_dtls_send_fn send;
  void* user;
  // Received records waiting for the handshake.
  uint8_t queue[RTC_DTLS_QUEUE_BYTES];
  size_t queue_used;
} RtcDtls;

// Sets up the client or server side with the identity; 0 or -1.
int rtc_dtls_setup(RtcDtls* dtls, const DtlsIdentity* identity, int is_client, const char* remote_fingerprint,
                   rtc_dtls_send_fn send, void* user);
void rtc_dtls_free(RtcDtls* dtls);
// Queues a received DTLS record; -1 when the queue is full (dropped).
int rtc_dtls_feed(RtcDtls* dtls, const uint8_t* data, size_t len);
// One handshake step: 0 keys ready, 2 wait, 1 failed (close_reason set).
int rtc_dtls_step(RtcDtls* dtls);
