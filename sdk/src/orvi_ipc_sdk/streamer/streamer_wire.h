// Wire formats of the streaming gateway link: the 28-byte frame header, the
// command, video and audio sub-headers, the frame signature and the texts of
// the mutual HMAC-SHA256 check. All multi-byte numbers are big-endian.
//
// A frame is header, sub-header, AES-128-CBC ciphertext under the media key
// and a 32-byte HMAC-SHA256 (keyed with the local key) over the header and
// sub-header followed by the last 16 ciphertext bytes. The header's length n
// counts everything after the header. A command frame of n == 36 carries
// neither payload nor signature.
#pragma once

#include <cstddef>
#include <cstdint>

#define TSTREAM_VERSION 1
#define TSTREAM_HEADER_LEN 28
#define TSTREAM_IV_LEN 16
#define TSTREAM_CMD_SUB_LEN 36
#define TSTREAM_VIDEO_SUB_LEN 44
#define TSTREAM_AUDIO_SUB_LEN 40
#define TSTREAM_SIGN_LEN 32
#define TSTREAM_SESSION_LEN 32
// The receive buffer with its header: a longer frame ends the connection.
#define TSTREAM_RECV_BUF_LEN 4200
// The shortest command frame with a payload (sub-header, one block, signature
// and room for its first byte) and the shortest gateway audio frame.
#define TSTREAM_CMD_MIN_WITH_PAYLOAD 85
#define TSTREAM_AUDIO_MIN_LEN 89

enum {
  TSTREAM_FRAME_P = 0,
  TSTREAM_FRAME_I = 1,
  TSTREAM_FRAME_UNUSED = 2,
  TSTREAM_FRAME_AUDIO = 3,
  TSTREAM_FRAME_CMD = 4,
};

enum {
  TSTREAM_CMD_HELLO = 0,       // device: its random value
  TSTREAM_CMD_SERVER_AUTH = 1, // gateway: its signature and random value
  TSTREAM_CMD_DEVICE_AUTH = 2, // device: its signature
  TSTREAM_CMD_AUTH_DONE = 3,   // gateway: 200 or 401
  TSTREAM_CMD_SET_5 = 5,       // gateway: stream type, speaker, talk-back codec
  TSTREAM_CMD_SET_6 = 6,
};

struct TStreamHeader {
  uint32_t version;
  uint32_t type;
  uint32_t length;  // n
  uint8_t iv[TSTREAM_IV_LEN];
};

struct TStreamVideoSub {
  uint32_t stream_bit;  // 2, 4 or 8
  uint32_t seq;
  uint32_t frame_type;  // 0 P, 1 I
  uint32_t codec;
  uint32_t width, height, fps;
  uint64_t timestamp;  // ms
  uint64_t pts;
};

struct TStreamAudioSub {
  uint32_t stream_bit;  // 1
  uint32_t seq;
  uint32_t databits;
  uint32_t sample_rate;
  uint32_t codec;
  uint64_t timestamp;
  uint64_t pts;
};

void tstream_put_header(uint8_t* out, uint32_t type, uint32_t length, const uint8_t iv[TSTREAM_IV_LEN]);
void tstream_get_header(const uint8_t* in, TStreamHeader* header);
void tstream_put_cmd_sub(uint8_t* out, uint32_t cmd, const char* session_id);
// Command id and session id (32 characters and a zero) of a command sub-header.
uint32_t tstream_get_cmd_sub(const uint8_t* in, char session_id[TSTREAM_SESSION_LEN + 1]);
void tstream_put_video_sub(uint8_t* out, const TStreamVideoSub* sub);
void tstream_put_audio_sub(uint8_t* out, const TStreamAudioSub* sub);
void tstream_get_audio_sub(const uint8_t* in, TStreamAudioSub* sub);

// HMAC-SHA256 keyed with key over head (head_len bytes) followed by the 16
// bytes at tail. 0, or -1 when the digest could not be made.
int tstream_frame_sign(const char* key, const uint8_t* head, size_t head_len, const uint8_t* tail,
                       uint8_t out[TSTREAM_SIGN_LEN]);
// Lower-case hexadecimal HMAC-SHA256 of text keyed with key.
int tstream_hmac_hex(const char* key, const char* text, char out[65]);
// Equal in constant time over n bytes.
int tstream_equal(const uint8_t* a, const uint8_t* b, size_t n);

// The gateway's proof: "name=value,name=value"; the first value is its
// signature (64 characters at most), the second its random value (64 at
// most). 0, or -1 when the text has another shape.
int tstream_parse_authorization(const char* text, char signature[65], char random[65]);
// The texts the two signatures are made over.
int tstream_server_sign_text(char* out, size_t size, const char* user, const char* session_id, const char* dev_id,
                             const char* device_random);
int tstream_device_sign_text(char* out, size_t size, const char* user, const char* session_id, const char* dev_id,
                             const char* server_signature, const char* server_random);
