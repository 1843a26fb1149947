// SRTP sessions over libsrtp2 (AES128_CM_HMAC_SHA1_80 for RTP and RTCP).
#include "rtc/orvi_p2p_srtp.h"

#include <pthread.h>

#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {

// Guards g_srtp_users and the srtp_init and srtp_shutdown calls, so sessions started and stopped
// from different threads set up and tear down libsrtp2 exactly once between them.
pthread_mutex_t g_srtp_mutex = PTHREAD_MUTEX_INITIALIZER;
// Count of successful rtc_srtp_global_init calls not yet matched by a deinit; libsrtp2 stays
// initialised while it is above zero.
int g_srtp_users = 0;

}  // namespace

int rtc_srtp_global_init(void) {
  pthread_mutex_lock(&g_srtp_mutex);
  int ret = 0;
  // Only the first user runs srtp_init and its self-tests; later users just add to the count.
  if (g_srtp_users == 0) {
    srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      // What it loaded before failing would make the next init fail too.
      srtp_shutdown();
      ret = -1;
    }
  }
  // A failed init is not counted, so its caller must not call rtc_srtp_global_deinit for it.
  if (ret == 0) ++g_srtp_users;
  pthread_mutex_unlock(&g_srtp_mutex);
  return ret;
}

void rtc_srtp_global_deinit(void) {
  pthread_mutex_lock(&g_srtp_mutex);
  // The > 0 test turns an unmatched deinit into a no-op instead of driving the count negative and
  // shutting the library down again.
  if (g_srtp_users > 0 && --g_srtp_users == 0) srtp_shutdown();
  pthread_mutex_unlock(&g_srtp_mutex);
}

void rtc_srtp_side_key(const uint8_t keying[60], int client, uint8_t out[30]) {
  // For the client this takes key bytes 0..15 and salt bytes 32..45; for the server, key bytes
  // 16..31 and salt bytes 46..59. Either way out holds 16 key bytes followed by 14 salt bytes, the
  // master key and salt layout libsrtp2 expects.
  memcpy(out, keying + (client ? 0 : 16), 16);
  memcpy(out + 16, keying + (client ? 32 : 46), 14);
}

int rtc_srtp_create(RtcSrtp* srtp, const uint8_t keying[60], int is_dtls_server, const uint32_t* local_ssrcs,
                    int ssrc_count) {
  memset(srtp, 0, sizeof(*srtp));
  uint8_t in_key[30], out_key[30];
  // The server receives what the client sends, and the other way round.
  rtc_srtp_side_key(keying, is_dtls_server ? 1 : 0, in_key);
  rtc_srtp_side_key(keying, is_dtls_server ? 0 : 1, out_key);
  srtp_policy_t in;
  memset(&in, 0, sizeof(in));
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtcp);
  in.ssrc.type = ssrc_any_inbound;
  in.key = in_key;
  in.window_size = 128;
  if (srtp_create(&srtp->inbound, &in) != srtp_err_status_ok) {
    P2P_LOGE("srtp: inbound session failed\n");
    memset(in_key, 0, sizeof(in_key));
    memset(out_key, 0, sizeof(out_key));
    return -1;
  }
  srtp_policy_t out[8];
  // Clamps the count to the 0..8 policies out can hold: 12 becomes 8 and -3 becomes 0. With 0 the
  // outbound create is skipped and reported as bad_param, which also undoes the inbound session.
  if (ssrc_count < 1 || ssrc_count > 8) ssrc_count = ssrc_count < 1 ? 0 : 8;
  memset(out, 0, sizeof(out));
  for (int i = 0; i < ssrc_count; ++i) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out[i].rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out[i].rtcp);
    out[i].ssrc.type = ssrc_specific;
    out[i].ssrc.value = local_ssrcs[i];
    out[i].key = out_key;
    out[i].window_size = 128;
    // Chains the per-SSRC policies into the linked list srtp_create walks; every policy shares
    // out_key.
    out[i].next = i + 1 < ssrc_count ? &out[i + 1] : nullptr;
  }
  srtp_err_status_t status = ssrc_count > 0 ? srtp_create(&srtp->outbound, &out[0]) : srtp_err_status_bad_param;
  // The stack copies of the keys are wiped on the success path and the failure path alike, once
  // libsrtp2 has taken them.
  memset(in_key, 0, sizeof(in_key));
  memset(out_key, 0, sizeof(out_key));
  if (status != srtp_err_status_ok) {
    P2P_LOGE("srtp: outbound session failed, %d\n", static_cast<int>(status));
    srtp_dealloc(srtp->inbound);
    srtp->inbound = nullptr;
    return -1;
  }
  return 0;
}

void rtc_srtp_free(RtcSrtp* srtp) {
  if (srtp->inbound != nullptr) srtp_dealloc(srtp->inbound);
  if (srtp->outbound != nullptr) srtp_dealloc(srtp->outbound);
  srtp->inbound = srtp->outbound = nullptr;
}

namespace {

// Packets grow by the authentication tag (no MKI is used).
const int kTrailer = SRTP_MAX_TAG_LEN;

}  // namespace

int rtc_srtp_protect(RtcSrtp* srtp, uint8_t* packet, int len, int cap) {
  // 12 bytes is the fixed RTP header. cap must leave room for the largest tag, because
  // srtp_protect writes the tag past len in the same buffer.
  if (len < 12 || len + kTrailer > cap) return -1;
  int n = len;
  return srtp_protect(srtp->outbound, packet, &n) == srtp_err_status_ok ? n : -1;
}

int rtc_srtp_unprotect(RtcSrtp* srtp, uint8_t* packet, int len) {
  if (len < 12) return -1;
  int n = len;
  return srtp_unprotect(srtp->inbound, packet, &n) == srtp_err_status_ok ? n : -1;
}

int rtc_srtp_protect_rtcp(RtcSrtp* srtp, uint8_t* packet, int len, int cap) {
  // 8 bytes is the fixed RTCP header; the extra 4 bytes leave room for the SRTCP index word that
  // precedes the tag.
  if (len < 8 || len + kTrailer + 4 > cap) return -1;
  int n = len;
  return srtp_protect_rtcp(srtp->outbound, packet, &n) == srtp_err_status_ok ? n : -1;
}

int rtc_srtp_unprotect_rtcp(RtcSrtp* srtp, uint8_t* packet, int len) {
  if (len < 8) return -1;
  int n = len;
  return srtp_unprotect_rtcp(srtp->inbound, packet, &n) == srtp_err_status_ok ? n : -1;
}

int rtc_rtx_payload(uint16_t original_seq, const uint8_t* payload, size_t len, uint8_t* out, size_t size) {
  // For example, sequence 0x1234 with a 100-byte payload needs size of at least 102 and yields
  // 0x12 0x34 followed by the payload. A zero-length payload may come with a null pointer.
  if (out == nullptr || len + 2 > size || (len > 0 && payload == nullptr)) return -1;
  out[0] = static_cast<uint8_t>(original_seq >> 8);
  out[1] = static_cast<uint8_t>(original_seq);
  if (len > 0) memcpy(out + 2, payload, len);
  return static_cast<int>(len + 2);
}
