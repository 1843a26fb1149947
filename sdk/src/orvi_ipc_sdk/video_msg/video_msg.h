// Video messages: when a visitor rings and nobody answers, a few seconds of
// the main video and the audio (or audio only) are taken from the ring buffer
// (reader 4) into a buffer behind a 56-byte header, key frames and audio
// encrypted with a key made for that message, and handed with a snapshot to
// the notification upload. Also the app's doorbell answer (protocol 308).
//
// Header (little-endian u32): version 1, video codec, fps, width, height,
// video frame count (the five video fields 0 for audio-only messages), audio
// codec, data bits, channel mode, sample rate, then the 16-byte vector.
// Records: type u32, length u32, time stamp u64 (ms), pts u64, then the data;
// I-frames and audio AES-128-CBC with PKCS#7 padding (the length is the
// encrypted length), P-frames in clear.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

#define VIDEO_MSG_HEAD_LEN 56
#define VIDEO_MSG_RECORD_HEAD_LEN 24
#define VIDEO_MSG_SNAPSHOT_MAX 102400
#define VIDEO_MSG_KEY_LEN 16

enum { VIDEO_MSG_AV = 0, VIDEO_MSG_VIDEO = 1, VIDEO_MSG_AUDIO = 2 };
enum { VIDEO_MSG_IDLE = 0, VIDEO_MSG_RECORDING = 1, VIDEO_MSG_FINISHED = 2 };

// A finished message as handed to the upload.
struct VideoMsgUpload {
  int type;          // VIDEO_MSG_*
  int notify_type;   // the notification's event (0-22)
  uint32_t time;     // SDK time of the upload
  const uint8_t* snapshot;   // null for audio-only messages
  uint32_t snapshot_len;
  const uint8_t* media;      // header and records
  uint32_t media_len;
  const char* key;           // 16 characters
};
typedef int (*VideoMsgUploadFn)(const VideoMsgUpload* up);

// type 0-2; duration 1-10 s for types 0 and 1, 1-15 s for type 2 (others
// become 10 and 15). 0; -2 bad arguments; -1 already; -302 no thread.
int orvi_ipc_video_msg_init(const MediaInfo* media, int type, int duration);
int orvi_ipc_video_msg_uninit(void);
// Leaves a message (notification "ipc_leave_msg") with the snapshot.
int orvi_ipc_leave_video_msg(const uint8_t* snapshot, uint32_t size);
// Starts recording: 0; -1 not initialised, no or too large a snapshot, or a
// message already recording; -2 bad notification type; -3 out of memory.
int __leave_video_msg(const uint8_t* snapshot, uint32_t size, int notify_type);
// The app's doorbell answer: "accept..." is published back; every action goes
// to the door station's callback.
int __doorbell_status_change_callback(const char* action, const char* data);
// The door station's callback for doorbell answers (null: none).
void orvi_ipc_video_msg_set_doorbell_cb(int (*cb)(const char* action));
// The state (VIDEO_MSG_*), for waits.
int orvi_ipc_video_msg_state(void);
// The upload of a finished message: the snapshot as "jpeg" and the message
// as "media" (audio only: as "pcm"), the message's key in the notification.
int __upload_video_message(const VideoMsgUpload* up);
// Tests: another upload (null: __upload_video_message again).
void orvi_ipc_video_msg_set_upload_fn(VideoMsgUploadFn fn);
