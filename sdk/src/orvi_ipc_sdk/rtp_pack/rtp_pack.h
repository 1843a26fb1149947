// RTP packers of the P2P sessions: one packet per call into the caller's
// buffer. The caller cuts a frame into NAL units (nalu.h) and fragments and
// sends each packet at once. Packet counters are kept per client (0..29) and
// never reset while the program runs, so each client's numbering continues
// across its sessions.
//
// Results: 0 and the packet length in *packet_len (0: nothing to send);
// -1 for a request that cannot be packed, -2 for missing arguments. No packer
// writes more than packet_size bytes.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/rtp_pack/nalu.h"

#define ORVI_IPC_RTP_HEADER_LEN 12
#define ORVI_IPC_RTP_CLIENT_MAX 30
#define ORVI_IPC_RTP_FRAGMENT_PAYLOAD 1250  // NAL bytes per fragment
#define ORVI_IPC_RTP_PCM_MAX 1414           // largest G.711/PCM payload
#define ORVI_IPC_RTP_AAC_MAX 1416           // largest AAC frame
#define ORVI_IPC_RTP_PACKET_MAX 1432        // largest packet of any packer

// Wire codecs of the audio packer: 133 G.711 mu-law (payload type 0), 134
// A-law (8); anything else goes as payload type 99.
#define ORVI_IPC_WIRE_CODEC_G711U 133
#define ORVI_IPC_WIRE_CODEC_G711A 134

// Kinds of a video packet.
enum {
  ORVI_IPC_RTP_SINGLE = 0,
  ORVI_IPC_RTP_FU_FIRST = 1,
  ORVI_IPC_RTP_FU_MIDDLE = 2,
  ORVI_IPC_RTP_FU_LAST = 3,
};

// G.711 or PCM: the data as it is behind the header, at most 1414 bytes
// (longer data: length 0). Sequence numbers start at 1.
int orvi_ipc_pack_pcm_rtp(const uint8_t* data, uint32_t len, uint32_t wire_codec, uint8_t* packet,
                          uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                          int client);
// AAC (one raw frame, at most 1416 bytes; longer: length 0) behind an RFC 3640
// AU-header section. Time stamp 0: receivers take timing from the session's
// framing header. Sequence numbers 0, 2, 4, ..., SSRC 0, 4, 8, ...
int orvi_ipc_pack_aac_rtp(const uint8_t* data, uint32_t len, uint32_t* packet_len, uint8_t* packet,
                          uint32_t packet_size, int client);
// H.264 (RFC 6184) and H.265 (RFC 7798): a single NAL unit packet or one
// fragment. offset counts NAL bytes behind the NAL header and is allowed only
// for middle and last fragments; first and middle fragments carry 1250 bytes
// (fewer when the NAL unit has no more), the last one the rest, possibly
// none. timestamp is used on single and first packets; the fragments after
// carry the client's time stamp of its first fragment.
int orvi_ipc_pack_h264_rtp_pack(const NaluInfo* nalu, uint32_t offset, int kind, uint8_t* packet,
                                uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                                int client);
int orvi_ipc_pack_h265_rtp_pack(const NaluInfo* nalu, uint32_t offset, int kind, uint8_t* packet,
                                uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                                int client);

// Sets every client's counters back to 0. Only for tests.
void orvi_ipc_rtp_pack_reset(void);
