// RTP send sessions and header building, RTP header decoding, the RTP/RTCP
// demultiplexing test, the RTCP header parser and the generic NACK parser
// (RFC 3550, RFC 4585) under the WebRTC-mode media flow.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ORVI_P2P_RTP_EINVERSION 120122
#define ORVI_P2P_RTP_EINLEN 120125

typedef struct orvi_p2p_rtp_session {
  uint8_t header[12];  // template, network order
  uint32_t default_pt;
  uint32_t seq;
  uint32_t peer_ssrc;
  uint32_t received;
} orvi_p2p_rtp_session;

// A zero or all-ones ssrc is replaced by a random one; the first sequence
// number is random in 0..32767.
int orvi_p2p_rtp_session_init(orvi_p2p_rtp_session* ses, int default_pt, uint32_t ssrc);
uint32_t orvi_p2p_rtp_session_ssrc(const orvi_p2p_rtp_session* ses);
// pt -1 = the default. A payload length of 0 builds nothing (*hdr_len 0).
int orvi_p2p_rtp_encode_rtp(orvi_p2p_rtp_session* ses, int pt, int marker, int payload_len, uint32_t ts_increment,
                            const uint8_t** hdr, int* hdr_len);
int orvi_p2p_rtp_hdr_set_timestamp(uint8_t* hdr, uint32_t ts);
uint32_t orvi_p2p_rtp_hdr_get_timestamp(const uint8_t* hdr);
uint32_t orvi_p2p_rtp_hdr_get_seq(const uint8_t* hdr);

typedef struct orvi_p2p_rtp_hdr {
  uint8_t version;
  uint8_t padding;
  uint8_t extension;
  uint8_t csrc_count;
  uint8_t marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
} orvi_p2p_rtp_hdr;

// 0, ORVI_P2P_RTP_EINVERSION, ORVI_P2P_RTP_EINLEN (header longer than the
// packet). The extension pointer is null when there is none; its length is
// in 32-bit words.
int orvi_p2p_rtp_decode_rtp(const uint8_t* pkt, size_t len, orvi_p2p_rtp_hdr* hdr, const uint8_t** ext,
                            unsigned* ext_words, const uint8_t** payload, size_t* payload_len);
void orvi_p2p_rtp_dump_rtp_hdr(const orvi_p2p_rtp_hdr* hdr);

// 1 when the packet is RTCP.
int orvi_p2p_rtcp_is_rtcp(const uint8_t* pkt, size_t len);

typedef struct orvi_p2p_rtcp_hdr {
  uint8_t version;
  uint8_t padding;
  uint8_t count;
  uint8_t pt;
  uint16_t length;  // words minus one
} orvi_p2p_rtcp_hdr;

// The packet's full length (4 + 4 x length) or -1. Compound packets are
// walked by advancing by the result.
int orvi_p2p_rtcp_parse_hdr(const uint8_t* data, size_t len, orvi_p2p_rtcp_hdr* hdr, const uint8_t** payload,
                            size_t* payload_len, uint8_t* padding);
// Lost sequence numbers of a generic NACK payload (after the RTCP header):
// their count and a new list (free() it), or -1.
int orvi_p2p_rtcp_parse_nack(const uint8_t* payload, size_t len, uint32_t* sender_ssrc, uint32_t* media_ssrc,
                             uint16_t** lost);
