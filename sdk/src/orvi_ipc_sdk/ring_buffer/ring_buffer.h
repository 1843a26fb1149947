// Audio and video ring buffer of the camera layer: the last few seconds of
// every media channel, appended by one writer per channel (the device's stream
// pump and audio capture) and read by many readers at their own pace (SD and
// cloud event storage, video messages, P2P and WebRTC sessions, the streamer).
//
// Channels 0-7 carry video, 9-15 audio (the door station fills 9); channel 8
// can be written but no reader takes it. Each reader has its own index, the
// same on every channel it reads (see the RING_BUFFER_USER_* values).
//
// Nothing is locked. The writer copies each frame once into the channel's byte
// pool and publishes it through atomics; a reader copies the frame into a
// buffer of its own and keeps the copy only when the writer did not reuse the
// bytes meanwhile, else it moves forward to a fresh key frame. The node a read
// returns therefore points at the reader's copy and stays valid until that
// reader's next read on the same channel.
//
// Results: 0 success, -1 failure, -2 invalid parameter, -3 out of memory;
// calls returning a node give null for "no frame".
#pragma once

#include <cstdint>

#define RING_BUFFER_CHANNEL_MAX 16
#define RING_BUFFER_VIDEO_CHANNEL_MAX 8   // channels 0..7
#define RING_BUFFER_AUDIO_CHANNEL_FIRST 9  // channels 9..15
#define RING_BUFFER_MAX_SECONDS 10
#define RING_BUFFER_MAX_BITRATE 2048  // kbit/s

// Reader indices. Every reader owns one; no two readers share one.
enum {
  RING_BUFFER_USER_SD = 0,             // SD event recording
  RING_BUFFER_USER_CLOUD_STORAGE = 1,  // cloud event storage
  RING_BUFFER_USER_VIDEO_MSG = 4,      // video message
  RING_BUFFER_USER_P2P_FIRST = 5,      // P2P client n: 5 + n, n 0..29
  RING_BUFFER_P2P_CLIENT_MAX = 30,
  RING_BUFFER_USER_WEBRTC_FIRST = RING_BUFFER_USER_P2P_FIRST + RING_BUFFER_P2P_CLIENT_MAX,  // slot n: 35 + n
  RING_BUFFER_WEBRTC_SLOT_MAX = 4,
  RING_BUFFER_USER_STREAMER = RING_BUFFER_USER_WEBRTC_FIRST + RING_BUFFER_WEBRTC_SLOT_MAX,  // 39
  RING_BUFFER_USER_MAX = RING_BUFFER_USER_STREAMER + 1,                                      // 40
};

// Reader index of P2P client 0..29 or WebRTC slot 0..3; -2 outside the range.
int orvi_ipc_ring_buffer_p2p_user(int client);
int orvi_ipc_ring_buffer_webrtc_user(int slot);

// One frame. In the channel it is a slot of the node array; the node a reader
// gets back is that reader's copy, with data pointing at the reader's buffer.
struct RingBufferNode {
  uint32_t index;  // the slot's index in the node array
  uint32_t type;   // 0 P-frame, 1 I-frame, 3 audio
  uint8_t* data;
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;  // wall clock, ms since 1970
  uint32_t seqNo;      // per channel, never 0 for a written frame
  uint32_t reserved[2];
  uint32_t globalSeqNo;  // one counter over all channels: orders audio against video
};

// Asks the encoder of a channel for an I-frame.
typedef void (*RingBufferRequestIFrame)(int channel);

// Sets a channel up once: pool bit rate x 128 x seconds bytes, largest frame
// 1.5 s of the bit rate (a multiple of 128 bytes), seconds x fps nodes.
// max_seconds 0 means 10. request_iframe may be null.
int orvi_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps, uint32_t max_seconds,
                              RingBufferRequestIFrame request_iframe);

// One writer per channel. Copies the frame in; the second form stamps it with
// the SDK clock.
int orvi_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* data, uint32_t size,
                                                     uint32_t type, uint64_t pts, uint64_t timestamp);
int orvi_ipc_ring_buffer_append_data(int channel, const uint8_t* data, uint32_t size, uint32_t type,
                                     uint64_t pts);

// The next frame for a reader (video channels 0-7, audio 9-15). A fresh reader
// starts on the newest I-frame (video) or the newest frame (audio). With retry
// set, the frame of the previous read is returned again. Null when nothing
// new has come, on bad arguments, or when a wait for an I-frame ran out or was
// stopped (orvi_ipc_ring_buffer_stop_user_wait).
RingBufferNode* orvi_ipc_ring_buffer_get_video_frame(int channel, int user, int retry);
RingBufferNode* orvi_ipc_ring_buffer_get_audio_frame(int channel, int user, int retry);

// Positions the reader on the I-frame about frames_back frames behind the
// newest (or the audio frame that far back) and returns it.
RingBufferNode* orvi_ipc_ring_buffer_get_pre_video_frame(int channel, int user, int frames_back);
RingBufferNode* orvi_ipc_ring_buffer_get_pre_audio_frame(int channel, int user, int frames_back);

// Anchors the reader frames_back frames behind the newest frame: its next read
// returns that frame. On a video channel the reader is also anchored on every
// audio channel at the first audio frame appended at or after the video
// anchor. only_newer: a frame not newer than the reader's last one is replaced
// by the next newer frame of the channel's kind.
int orvi_ipc_ring_buffer_anchor_user(int channel, int user, int frames_back, int only_newer);
// Anchors on a node returned by a read or search of this module; nothing for null.
int orvi_ipc_ring_buffer_anchor_user_to_node(int channel, int user, const RingBufferNode* node);
// Steps the reader forward until a frame of the type with a sequence number
// above seq_no arrives; null when the wait runs out or is stopped.
RingBufferNode* orvi_ipc_ring_buffer_get_next_target_frame(int channel, int user, uint32_t seq_no,
                                                            uint32_t type);

// The frame found frames_back frames behind the newest (video: an I-frame),
// without moving a reader. The node describes the frame (index, type, size,
// times, sequence numbers) and carries no data: read frames through a reader.
// It belongs to the calling thread until its next search.
RingBufferNode* orvi_ipc_ring_buffer_find_pre_video_by_frame(int channel, int frames_back);
RingBufferNode* orvi_ipc_ring_buffer_find_pre_audio_by_frame(int channel, int frames_back);

// Anchors the reader on the audio channels next to its pending video anchor.
int orvi_ipc_ring_buffer_sync_audio_channel(int user);

// Back to fresh: the next read starts again on a key frame.
int orvi_ipc_ring_buffer_clean_user_state(int channel, int user);
// Marks the channel's newest frame unwritten.
int orvi_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user);
// 1 when the reader is so far behind that the writer may soon reuse its frame.
int orvi_ipc_ring_buffer_if_delay(int channel, int user);

// Waits inside reads end early, with null, while a reader's stop flag is set
// (a session that ends sets it before joining its sender); cleared by the
// reader's next session through this call with 0.
int orvi_ipc_ring_buffer_stop_user_wait(int user, int stop);
// Longest wait of a read for an I-frame or a frame kind (default 5000 ms).
void orvi_ipc_ring_buffer_set_wait_limit_ms(uint32_t limit_ms);

int orvi_ipc_ring_buffer_get_max_buf_secs(void);
int orvi_ipc_ring_buffer_get_max_frame_size(void);
int orvi_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size);
// Number of initialised video channels.
int orvi_ipc_ring_buffer_get_inited_num(void);

// Releases every channel and clears all reader state. Only with no reader or
// writer running: tests and a process that ends.
void orvi_ipc_ring_buffer_release_all(void);
