// DTLS-SRTP over mbedtls 2.28: verify callback against the SDP fingerprint,
// the export-keys callback keeps the master secret and randoms, and the
// SRTP keying material comes from mbedtls_ssl_tls_prf with the exporter
// label once the handshake is done.
#include "rtc/orvi_p2p_dtls.h"

#include <mbedtls/net_sockets.h>

#include <cstdio>
#include <cstring>

#include "util/orvi_p2p_identity.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

const mbedtls_ssl_srtp_profile kProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_TLS_SRTP_UNSET};

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* dtls = static_cast<RtcDtls*>(ctx);
  if (dtls->send == nullptr || dtls->send(dtls->user, buf, len) != 0) return MBEDTLS_ERR_NET_SEND_FAILED;
  return static_cast<int>(len);
}

// Records are queued with a 2-byte length in front; one comes out per read.
int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* dtls = static_cast<RtcDtls*>(ctx);
  if (dtls->queue_used < 2) return MBEDTLS_ERR_SSL_WANT_READ;
  size_t n = static_cast<size_t>(dtls->queue[0] << 8 | dtls->queue[1]);
  size_t copy = n < len ? n : len;
  memcpy(buf, dtls->queue + 2, copy);
  memmove(dtls->queue, dtls->queue + 2 + n, dtls->queue_used - 2 - n);
  dtls->queue_used -= 2 + n;
  return static_cast<int>(copy);
}

int export_keys(void* ctx, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                const unsigned char client_random[32], const unsigned char server_random[32],
                mbedtls_tls_prf_types prf) {
  auto* dtls = static_cast<RtcDtls*>(ctx);
  memcpy(dtls->master, ms, 48);
  memcpy(dtls->randoms, client_random, 32);
  memcpy(dtls->randoms + 32, server_random, 32);
  dtls->prf = prf;
  dtls->have_secret = 1;
  return 0;
}

int verify_cert(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* dtls = static_cast<RtcDtls*>(ctx);
  if (depth != 0) return 0;
  // "sha-256 AB:CD..." : the digest name, a blank, the fingerprint.
  const char* blank = strchr(dtls->remote_fingerprint, ' ');
  if (blank == nullptr || blank == dtls->remote_fingerprint || blank[1] == '\0') {
    P2P_LOGE("on dtls verify cert failed: invalid remote fingerprint\n");
    *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    if (dtls->close_reason == 0) dtls->close_reason = RTC_DTLS_CLOSE_FINGERPRINT;
    return 0;
  }
  char md[32];
  size_t md_len = static_cast<size_t>(blank - dtls->remote_fingerprint);
  if (md_len >= sizeof(md)) md_len = sizeof(md) - 1;
  memcpy(md, dtls->remote_fingerprint, md_len);
  md[md_len] = '\0';
  char ours[1024];
  bool ok = orvi_p2p_der_fingerprint(md, crt->raw.p, crt->raw.len, ours, sizeof(ours)) == 0;
  if (!ok) {
    P2P_LOGE("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", md);
  } else {
    const char* theirs_hex = blank + 1;
    const char* ours_hex = strchr(ours, ' ') + 1;
    ok = strlen(theirs_hex) == strlen(ours_hex) && orvi_p2p_strncasecmp(theirs_hex, ours_hex, strlen(ours_hex)) == 0;
    if (!ok) {
      P2P_LOGE("on dtls verify cert failed: invalid md value\n");
      P2P_LOGE("dtls_cert_fingerprint: %s\n", ours);
      P2P_LOGE("sdp_cert_fingerprint: %s\n", dtls->remote_fingerprint);
    }
  }
  if (!ok) {
    *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    if (dtls->close_reason == 0) dtls->close_reason = RTC_DTLS_CLOSE_FINGERPRINT;
    return 0;
  }
  P2P_LOGI("on dtls verify cert success\n");
  dtls->verified = 1;
  *flags = 0;  // self-signed, and that is what the fingerprint vouches for
  return 0;
}

// mbedtls' own timer doubles the wait for an answer up to 60 s, which
// gives a flight four tries within the session's 15 s; on a lossy relayed
// path all four of a flight of several datagrams were seen to fail. Here a
// flight goes again at least every RTC_DTLS_RETRY_MAX_MS.
void timer_set(void* ctx, uint32_t intermediate_ms, uint32_t final_ms) {
  auto* timer = static_cast<RtcDtlsTimer*>(ctx);
  timer->start_ms = orvi_p2p_time_ms();
  timer->final_ms = final_ms < RTC_DTLS_RETRY_MAX_MS ? final_ms : RTC_DTLS_RETRY_MAX_MS;
  timer->intermediate_ms = intermediate_ms < timer->final_ms ? intermediate_ms : timer->final_ms;
}

// -1 stopped, 0 running, 1 the intermediate delay passed, 2 the final one.
int timer_get(void* ctx) {
  auto* timer = static_cast<RtcDtlsTimer*>(ctx);
  if (timer->final_ms == 0) return -1;
  uint64_t elapsed = orvi_p2p_time_ms() - timer->start_ms;
  if (elapsed >= timer->final_ms) return 2;
  if (elapsed >= timer->intermediate_ms) return 1;
  return 0;
}

}  // namespace

int rtc_dtls_setup(RtcDtls* dtls, const DtlsIdentity* identity, int is_client, const char* remote_fingerprint,
                   rtc_dtls_send_fn send, void* user) {
  memset(dtls, 0, sizeof(*dtls));
  mbedtls_ssl_init(&dtls->ssl);
  mbedtls_ssl_config_init(&dtls->conf);
  mbedtls_x509_crt_init(&dtls->cert);
  mbedtls_pk_init(&dtls->key);
  mbedtls_entropy_init(&dtls->entropy);
  mbedtls_ctr_drbg_init(&dtls->drbg);
  dtls->send = send;
  dtls->user = user;
  snprintf(dtls->remote_fingerprint, sizeof(dtls->remote_fingerprint), "%s",
           remote_fingerprint != nullptr ? remote_fingerprint : "");
  int ret = mbedtls_ctr_drbg_seed(&dtls->drbg, mbedtls_entropy_func, &dtls->entropy, nullptr, 0);
  if (ret == 0) {
    ret = mbedtls_x509_crt_parse(&dtls->cert, reinterpret_cast<const unsigned char*>(identity->cert),
                                 strlen(identity->cert) + 1);
    if (ret != 0) P2P_LOGE("parse cert failed!  mbedtls_x509_crt_parse returned %d\n", ret);
  }
  if (ret == 0) {
    ret = mbedtls_pk_parse_key(&dtls->key, reinterpret_cast<const unsigned char*>(identity->key),
                               strlen(identity->key) + 1, nullptr, 0);
    if (ret != 0) P2P_LOGE("parse key failed!  mbedtls_pk_parse_key returned %d:%s\n", ret, "key");
  }
  if (ret == 0) {
    ret = mbedtls_ssl_config_defaults(&dtls->conf, is_client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                      MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) P2P_LOGE("ssl conf set to default failed! mbedtls_ssl_config_defaults returned %d\n", ret);
  }
  if (ret == 0) {
    mbedtls_ssl_conf_rng(&dtls->conf, mbedtls_ctr_drbg_random, &dtls->drbg);
    // The peer's certificate is self-signed: the verify callback holds it
    // against the SDP fingerprint, and the step refuses an unverified peer.
    mbedtls_ssl_conf_authmode(&dtls->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_verify(&dtls->conf, verify_cert, dtls);
    mbedtls_ssl_conf_export_keys_ext_cb(&dtls->conf, export_keys, dtls);
    // mbedtls gives up once its doubled wait passes the maximum; with the
    // timer's cap (timer_set) a large maximum leaves that to the session's
    // own 15 s.
    mbedtls_ssl_conf_handshake_timeout(&dtls->conf, RTC_DTLS_RETRY_FIRST_MS, 1u << 20);
    ret = mbedtls_ssl_conf_own_cert(&dtls->conf, &dtls->cert, &dtls->key);
    if (ret != 0) P2P_LOGE("dtls handshake failed! mbedtls_ssl_conf_own_cert returned %d\n", ret);
  }
  if (ret == 0) {
    ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&dtls->conf, kProfiles);
    if (ret != 0) P2P_LOGE("dtls handshake failed! mbedtls_ssl_conf_dtls_srtp_protection_profiles returned %d\n", ret);
  }
  if (ret == 0) {
    ret = mbedtls_ssl_setup(&dtls->ssl, &dtls->conf);
    if (ret != 0) P2P_LOGE("dtls handshake failed! mbedtls_ssl_setup returned %d\n", ret);
  }
  if (ret != 0) return -1;
  mbedtls_ssl_set_bio(&dtls->ssl, dtls, bio_send, bio_recv, nullptr);
  mbedtls_ssl_set_timer_cb(&dtls->ssl, &dtls->timer, timer_set, timer_get);
  return 0;
}

void rtc_dtls_free(RtcDtls* dtls) {
  mbedtls_ssl_free(&dtls->ssl);
  mbedtls_ssl_config_free(&dtls->conf);
  mbedtls_x509_crt_free(&dtls->cert);
  mbedtls_pk_free(&dtls->key);
  mbedtls_ctr_drbg_free(&dtls->drbg);
  mbedtls_entropy_free(&dtls->entropy);
  memset(dtls->master, 0, sizeof(dtls->master));
  memset(dtls->keying, 0, sizeof(dtls->keying));
}

int rtc_dtls_feed(RtcDtls* dtls, const uint8_t* data, size_t len) {
  if (len == 0 || len > 0xFFFF || dtls->queue_used + 2 + len > sizeof(dtls->queue)) return -1;
  dtls->queue[dtls->queue_used] = static_cast<uint8_t>(len >> 8);
  dtls->queue[dtls->queue_used + 1] = static_cast<uint8_t>(len);
  memcpy(dtls->queue + dtls->queue_used + 2, data, len);
  dtls->queue_used += 2 + len;
  return 0;
}

int rtc_dtls_step(RtcDtls* dtls) {
  if (dtls->done == 1) return 0;
  if (dtls->done == -1) return 1;
  int ret = mbedtls_ssl_handshake(&dtls->ssl);
  if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return 2;
  if (ret != 0) {
    P2P_LOGE("dtls handshake failed, ret = 0x%02x\n", static_cast<unsigned>(-ret));
    dtls->done = -1;
    return 1;
  }
  // A peer whose certificate did not match (or sent none) gets no keys.
  if (!dtls->verified) {
    if (dtls->close_reason == 0) dtls->close_reason = RTC_DTLS_CLOSE_FINGERPRINT;
    P2P_LOGE("dtls handshake failed: peer certificate not verified\n");
    dtls->done = -1;
    return 1;
  }
  mbedtls_dtls_srtp_info srtp;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(&dtls->ssl, &srtp);
  if (srtp.chosen_dtls_srtp_profile != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80 || !dtls->have_secret ||
      mbedtls_ssl_tls_prf(dtls->prf, dtls->master, sizeof(dtls->master), "EXTRACTOR-dtls_srtp", dtls->randoms,
                          sizeof(dtls->randoms), dtls->keying, sizeof(dtls->keying)) != 0) {
    P2P_LOGE("dtls handshake failed, ret = 0x%02x\n", 0);
    dtls->done = -1;
    return 1;
  }
  dtls->done = 1;
  return 0;
}
