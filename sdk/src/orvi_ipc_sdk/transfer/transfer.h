// The P2P transfer module: turns sessions that the P2P library accepts into
// viewing sessions of the phone app. Each client proves the device's P2P
// password and local key, takes a slot of a fixed table and gets a video and
// audio sender and a command thread; live frames come from the ring buffer
// (one reader index per client), talk-back audio from the owner of the
// speaker goes to the device's received-audio callback.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"
#include "orvi_ipc_sdk/transfer/p2p_glue.h"

// Close reasons given to the library.
enum {
  TRANSFER_CLOSE_SECRET = 2,
  TRANSFER_CLOSE_THREAD = 3,
  TRANSFER_CLOSE_FULL = 4,
  TRANSFER_CLOSE_AUTH = 5,
  TRANSFER_CLOSE_END = 6,
  TRANSFER_CLOSE_WEBRTC = 7,
  TRANSFER_CLOSE_IDLE = 8,
  TRANSFER_CLOSE_USER = 9,
  TRANSFER_CLOSE_QUIT = 10,
};

// Transfer events raised to the device (argument: four u32 words).
enum {
  TRANSFER_EV_VIDEO_START = 0,
  TRANSFER_EV_VIDEO_STOP = 1,
  TRANSFER_EV_AUDIO_START = 2,
  TRANSFER_EV_AUDIO_STOP = 3,
  TRANSFER_EV_CLARITY_SET = 4,
  TRANSFER_EV_PB_MONTH_QUERY = 8,  // {client, year, month, day bitmap the device sets}
  TRANSFER_EV_PB_DAY_QUERY = 9,    // TransferDayQuery
  TRANSFER_EV_PB_START = 10,       // {client, play time, start, end}
  TRANSFER_EV_PB_PAUSE = 11,
  TRANSFER_EV_PB_RESUME = 12,
  TRANSFER_EV_PB_AUDIO_OFF = 13,
  TRANSFER_EV_PB_AUDIO_ON = 14,
  TRANSFER_EV_PB_STOP = 15,
  TRANSFER_EV_SPEAKER_START = 16,
  TRANSFER_EV_SPEAKER_STOP = 17,
  TRANSFER_EV_DEVICE_QUERY = 18,
  TRANSFER_EV_DL_START = 19,  // {client, start, end}
  TRANSFER_EV_DL_STOP = 20,
  TRANSFER_EV_DL_PAUSE = 21,
  TRANSFER_EV_DL_RESUME = 22,
  TRANSFER_EV_DL_CANCEL = 23,
};

// Argument of the recordings-of-a-day query: the device sets answer to a
// malloc'd block (count n, then n entries of index, start, end, all u32) or
// leaves it null; the transfer module frees it.
struct TransferDayQuery {
  uint32_t words[4];  // client, year, month, day
  uint32_t* answer;
};

int orvi_ipc_tranfser_init(const TransferInitInfo* info);
int orvi_ipc_tranfser_close(void);
int orvi_ipc_tranfser_quit(void);
int orvi_ipc_tranfser_secret_mode(int flag);
int orvi_ipc_get_client_online_num(void);

// Push form of live audio (the door feeds sessions from the ring buffer
// instead): the frame, codec in the device's terms and time stamp in
// milliseconds, goes to every streaming session that asked for audio; AAC
// one packet per ADTS frame, G.711 and PCM as one packet. The last send's
// result (0 when no session wants it); -2 for a null frame, -1 before init.
int orvi_ipc_live_send_audio_frame(const TransferAudioFrame* frame);

// The library's authentication callback: HMAC-SHA256 of text under
// "<password>:<local key>", Base64, against signature. 0 pass, 1 fail.
int orvi_p2p_rtc_auth(const char* text, int len, const char* signature, int signature_len);

// Tests: the session table's state of one client (in use, command bits,
// stream number, request ids); -1 for a client out of range.
struct TransferSessionView {
  uint32_t in_use;
  uint32_t cmd_bits;
  uint32_t stream;
  uint32_t video_request;
  uint32_t audio_request;
  int handle;
  uint32_t frames_sent;  // audio frames and I-frames, what the idle check counts
};
int transfer_session_view(int client, TransferSessionView* out);
// The speaker's owner (client, -1 none) and request id.
int transfer_speaker_owner(uint32_t* request_id);
// Tests: the pause after a full table (3000 ms), and the idle passes before a
// session is closed (120).
void transfer_set_timing_for_test(uint32_t full_pause_ms, uint32_t idle_passes, uint32_t detect_step_ms);
// Tests: with manual set the detect thread makes no passes of its own, and
// each call runs one pass (every 10 s in service).
void transfer_detect_manual_for_test(int manual);
void transfer_detect_pass_for_test(void);
// Tests: the module's log sequence "p2p_mod" (null before init).
struct LogSeq;
LogSeq* transfer_log_seq_for_test(void);
