// SRTP of a WebRTC-mode session from the 60 bytes of DTLS-SRTP keying
// material (client key 16, server key 16, client salt 14, server salt 14):
// the DTLS server receives with the client's key and salt and sends with
// its own, the client the reverse. Inbound takes any SSRC; outbound has a
// policy per local SSRC. Replay windows of 128.
#pragma once

#include <srtp2/srtp.h>
#include <stddef.h>
#include <stdint.h>

typedef struct RtcSrtp {
  srtp_t inbound;
  srtp_t outbound;
} RtcSrtp;

// libsrtp2 is process-wide: the first init sets it up (with its self-tests),
// the deinit of the last user shuts it down. Each successful init is paired
// with one deinit. 0 or -1.
int rtc_srtp_global_init(void);
void rtc_srtp_global_deinit(void);
// The 30-byte master key and salt one side sends with.
void rtc_srtp_side_key(const uint8_t keying[60], int client, uint8_t out[30]);
// 0 or -1 (everything undone).
int rtc_srtp_create(RtcSrtp* srtp, const uint8_t keying[60], int is_dtls_server, const uint32_t* local_ssrcs,
                    int ssrc_count);
void rtc_srtp_free(RtcSrtp* srtp);
// Protects len bytes of RTP in place (cap bytes of room); the new length or
// -1. The RTCP variants likewise.
int rtc_srtp_protect(RtcSrtp* srtp, uint8_t* packet, int len, int cap);
int rtc_srtp_unprotect(RtcSrtp* srtp, uint8_t* packet, int len);
int rtc_srtp_protect_rtcp(RtcSrtp* srtp, uint8_t* packet, int len, int cap);
int rtc_srtp_unprotect_rtcp(RtcSrtp* srtp, uint8_t* packet, int len);

// RFC 4588 retransmission payload: the original sequence number (u16
// big-endian) then the original payload. The length written or -1.
int rtc_rtx_payload(uint16_t original_seq, const uint8_t* payload, size_t len, uint8_t* out, size_t size);
