// Playback and download senders of the P2P sessions: the device's SD
// playback pushes recorded frames through here, packed and sent like live
// frames on the same session, and the end of a fragment, the end of a
// playback and the state of a download go back to the app as command replies
// on channel 0. Download frames go on channel 3 in 1250-byte pieces.
//
// The session record (in use, streaming, command bits) and the channel and
// packer operations belong to the session manager, which hands them over
// with orvi_ipc_playback_set_session_ops; the playback and download request
// headers are stored here by the session commands.
#pragma once

#include <cstddef>
#include <cstdint>

#define PB_CMD_HEADER_LEN 20
#define PB_CMD_MARK 0x12345678u
#define PB_DOWNLOAD_HEADER_LEN 32
#define PB_DOWNLOAD_PIECE 1250
#define PB_DOWNLOAD_QUEUE_MAX 131072
// Command bits of a session.
#define PB_BIT_VIDEO (1u << 2)
#define PB_BIT_AUDIO (1u << 3)
#define PB_BIT_PAUSED (1u << 4)
// Reply operations.
#define PB_OP_DOWNLOAD_FAILED 0
#define PB_OP_DOWNLOAD_DONE 1
#define PB_OP_FINISHED 3
#define PB_OP_FRAGMENT_END 6

struct PbVideoFrame {
  uint32_t codec;      // 4 H.265, anything else H.264
  uint32_t type;       // 1 I-frame
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp;  // microseconds; 0 means pts x 1000
  uint64_t pts;        // milliseconds
};

struct PbAudioFrame {
  uint32_t codec;        // MediaInfo audio codec number
  uint32_t sample_rate;  // carried, not read
  uint32_t databits;     // carried, not read
  uint32_t channel;      // carried, not read
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp;    // microseconds; 0 means pts x 1000
  uint64_t pts;
};

struct PbFragment {
  uint32_t start_time;
  uint32_t end_time;
};

// What the session manager provides.
struct PbSessionOps {
  uint32_t (*count)(void);          // sessions in the table (0: not initialised)
  int (*in_use)(int client);
  int (*streaming)(int client);
  uint32_t (*cmd_bits)(int client);
  // The end of a playback: command bits 0, the session stays in use.
  void (*finish)(int client);
  // A frame cut and sent exactly as a live frame (channel 1).
  int (*send_video)(int client, const PbVideoFrame* frame, uint64_t timestamp_us);
  // An audio frame with its wire codec (channel 2).
  int (*send_audio)(int client, uint32_t wire_codec, const uint8_t* data, uint32_t size, uint64_t timestamp_us);
  // Bytes written on a channel (negative on failure) and bytes queued there.
  int (*write)(int client, int channel, const uint8_t* data, uint32_t len);
  int (*queued)(int client, int channel, uint32_t* bytes);
  void (*lock)(int client);
  void (*unlock)(int client);
  // An entry of the session manager's log sequence (may be null).
  void (*seq_step)(uint8_t step);
};
void orvi_ipc_playback_set_session_ops(const PbSessionOps* ops);

// The session commands store the requests the replies answer: the playback
// request's 20-byte header and playback index; the download request's header
// and request id (a download runs until orvi_ipc_download_end).
int orvi_ipc_playback_mark(int client, const uint8_t header[PB_CMD_HEADER_LEN], uint32_t pb_index);
int orvi_ipc_download_begin(int client, const uint8_t header[PB_CMD_HEADER_LEN], uint32_t request_id);
void orvi_ipc_download_end(int client);

int orvi_ipc_playback_send_video_frame(int client, const PbVideoFrame* frame);
int orvi_ipc_playback_send_audio_frame(int client, const PbAudioFrame* frame);
int orvi_ipc_playback_send_fragment_end(int client, const PbFragment* fragment);
int orvi_ipc_playback_send_finish(int client);
// desc: words 0-5 of the piece header (word 0 frame type, word 1 data size).
int orvi_ipc_4_app_download_data(int client, const uint32_t desc[6], const uint8_t* data);
int orvi_ipc_4_app_download_status(int client, int status);

// Wire audio codec of a MediaInfo codec number (100..109 -> 128..137); 0 unknown.
uint32_t pb_wire_audio_codec(uint32_t codec);
// A reply to a stored request header: bytes 0-7 and 12-15 copied, the reply
// flag, the operation and the payload length; returns the frame length.
size_t pb_pack_reply(const uint8_t request[PB_CMD_HEADER_LEN], uint16_t op, const void* payload, uint32_t len,
                     uint8_t* out, size_t out_size);
// Tests: the bound of the channel-3 drain wait (100 ms steps) and the tables cleared.
void orvi_ipc_playback_set_drain_steps(uint32_t steps);
void orvi_ipc_playback_reset_for_test(void);
