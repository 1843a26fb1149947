// Wire formats of the P2P viewing sessions: the codes the app understands
// (codecs, sample rates, data bits), the user-information record and its
// proof, the header in front of every RTP packet on the video and audio
// channels, the talk-back header, the command frames on channel 0 and the
// cutting of NAL units into fragments. Pure functions: no session state.
// All words are little-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#define TRANSFER_MARK 0x12345678u
#define TRANSFER_USER_INFO_LEN 104
#define TRANSFER_USER_NAME_LEN 32    // bytes 8-39
#define TRANSFER_PROOF_FIELD_LEN 64  // bytes 40-103
#define TRANSFER_PROOF_HEX_LEN 32
#define TRANSFER_FRAME_HEADER_MAX 36  // with the 8-byte extension
#define TRANSFER_FRAME_HEADER_MIN 28
#define TRANSFER_TALK_HEADER_LEN 32
#define TRANSFER_TALK_FRAME_MAX 16384  // header and payload
#define TRANSFER_CMD_HEADER_LEN 20
#define TRANSFER_CMD_BUFFER_LEN 256
#define TRANSFER_CMD_PAYLOAD_MAX (TRANSFER_CMD_BUFFER_LEN - TRANSFER_CMD_HEADER_LEN)
#define TRANSFER_FRAGMENT_PAYLOAD 1250

// Extension types of the framing header.
enum { TRANSFER_EXT_VIDEO_I = 1, TRANSFER_EXT_AUDIO = 2 };

// Codes on the wire. Audio codec: MediaInfo number + 28 (101..109 give
// 129..137; anything else is logged and sent as 129).
uint32_t transfer_wire_audio_codec(uint32_t media_codec);
// Sample rate in Hz to its index 0..8 (others logged, 0).
uint32_t transfer_wire_sample_index(uint32_t hz);
// 8 bits 0, 16 bits 1 (others logged, 1).
uint32_t transfer_wire_databits(uint32_t bits);
// 0 or 1 as is (others logged, 0).
uint32_t transfer_wire_channel_mode(uint32_t mode);
// Video codec of the compact media description: MediaInfo 1..4 give 17..20,
// anything else 18.
uint32_t transfer_wire_video_codec(uint32_t media_codec);
#define TRANSFER_WIRE_AAC 131
// Whether the app is sent audio of this wire codec: AAC (131), 16-bit PCM
// (129) and the two G.711 laws (133, 134); the others have no packer.
int transfer_wire_audio_packable(uint32_t wire_codec);

// The reverse, for talk-back frames: -1 for a code out of range (the frame
// is then refused, not guessed at).
int transfer_device_audio_codec(uint32_t wire_codec);  // 128..137 -> 100..109
int transfer_sample_rate(uint32_t index);              // 0..8 -> Hz
int transfer_databits(uint32_t index);                 // 0 -> 8, 1 -> 16
int transfer_channel_mode(uint32_t mode);              // 0 or 1

// Ring-buffer video channel of a live stream number: 1 -> 2, 2 -> 1, else 0.
int transfer_stream_channel(uint32_t stream);

// The user-information record. Results of the parse.
enum {
  TRANSFER_USER_OK = 0,
  TRANSFER_USER_SHORT = -1,     // fewer than 104 bytes
  TRANSFER_USER_BAD_MARK = -2,  // mark other than 0x12345678
};
struct TransferUserInfo {
  uint32_t mark;
  char name[TRANSFER_USER_NAME_LEN + 1];
  char proof[TRANSFER_PROOF_FIELD_LEN + 1];
};
// Reads the record from len bytes; texts are taken within their fields and
// always terminated.
int transfer_parse_user_info(const uint8_t* data, size_t len, TransferUserInfo* out);
// MD5 over password, "||" and local key, as 32 lowercase hex digits.
void transfer_make_proof(const char* password, const char* local_key, char out[TRANSFER_PROOF_HEX_LEN + 1]);
// 1 when the record names user and carries the proof of password and local
// key (each compared within its field), else 0.
int transfer_check_user(const TransferUserInfo* info, const char* user, const char* password, const char* local_key);

// The framing header. ext null: 28 bytes; else 36 with the four u16 words
// type, v1, v2, v3. The last word (packet length) is written 0; the packer
// fills it with transfer_set_packet_len. Bytes 4-7 and 20-23 are zero.
struct TransferExt {
  uint16_t type;
  uint16_t v1, v2, v3;
};
uint32_t transfer_build_frame_header(uint8_t* out, uint32_t request_id, uint64_t pts, const TransferExt* ext);
void transfer_set_packet_len(uint8_t* header, uint32_t header_len, uint32_t packet_len);

// The talk-back header. Results: 0; -1 short; -2 bad mark; -3 frame (header
// and payload) above 16384 bytes.
struct TransferTalkHeader {
  uint32_t mark;
  uint32_t request_id;
  uint32_t codec;
  uint32_t sample_index;
  uint32_t databits_index;
  uint32_t channel_mode;
  uint32_t timestamp;
  uint32_t payload_len;
};
int transfer_parse_talk_header(const uint8_t* data, size_t len, TransferTalkHeader* out);
void transfer_build_talk_header(uint8_t* out, const TransferTalkHeader* header);

// Command frames on channel 0.
struct TransferCmdHeader {
  uint32_t mark;
  uint32_t request;
  uint32_t reply;
  uint16_t type;
  uint16_t op;
  uint32_t payload_len;
};
// 0, or -1 with fewer than 20 bytes.
int transfer_parse_cmd_header(const uint8_t* data, size_t len, TransferCmdHeader* out);
void transfer_build_cmd_header(uint8_t* out, const TransferCmdHeader* header);
// A reply to request: bytes 0-7 and 12-15 of the request, reply flag 1, the
// payload length, then the payload. Returns the frame length, or 0 when out
// (of out_size bytes) is too small.
uint32_t transfer_pack_reply(const TransferCmdHeader* request, const void* payload, uint32_t payload_len,
                             uint8_t* out, uint32_t out_size);
// Payload word n, 0 when the payload is shorter.
uint32_t transfer_cmd_word(const uint8_t* payload, uint32_t payload_len, uint32_t n);

// Fragments of a NAL unit of nal_len bytes (header included): 1 when it goes
// as one packet (up to 1250 bytes), else n = ceil((nal_len - 1) / 1250), at
// least 2. Fragment i has offset 1250 x i into the bytes behind the NAL
// header, the last one offset 1250 x max(n - 1, 1).
uint32_t transfer_fragment_count(uint32_t nal_len);
uint32_t transfer_fragment_offset(uint32_t nal_len, uint32_t index);
int transfer_fragment_kind(uint32_t nal_len, uint32_t index);  // ORVI_IPC_RTP_*

// Little-endian helpers.
uint32_t transfer_get_u32(const uint8_t* p);
void transfer_put_u32(uint8_t* p, uint32_t value);
