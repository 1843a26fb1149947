// Playback and download of the SD event recordings (stream_storage.h): which
// days of a month and which events of a day hold recordings, real-time
// playback of an event through callbacks (pause, resume, mute, seek, a speed
// trim) that continues into the event starting where one ends, and the
// download of a whole event through the P2P download sender. Sessions 0-9
// are the viewers' playback slots of the P2P session manager.
#pragma once

#include <cstdint>

#define SS_PB_SESSIONS 10
#define SS_PB_SEEK_RECORD_MAX 512000
#define SS_PB_SEND_BUFFER_DEFAULT 307200

// One event of the day query and of a seek: type, start, end (UTC seconds).
struct SsPbEvent {
  uint32_t type;
  uint32_t start;
  uint32_t end;
};
// The day query's answer: count, then the events.
struct SsPbDayResult {
  uint32_t count;
  SsPbEvent events[1];  // count entries
};

// A frame handed to the callbacks. Video types 0 P and 1 I, bit 8 set for
// H.265; 3 audio. data stays valid only during the callback.
struct SsPbFrame {
  uint32_t type;
  uint8_t* data;
  uint32_t size;
  uint32_t reserved;
  uint64_t pts;
  uint64_t timestamp;  // ms
};
typedef void (*SsPbFinishCb)(int session, int, int);
typedef void (*SsPbVideoCb)(int session, const SsPbFrame* frame, uint64_t timestamp);
typedef void (*SsPbAudioCb)(int session, const SsPbFrame* frame);

// Bit d (1..31) of mask for each day of the month with recordings. 0; -2 for a
// null mask or a year or month out of range.
int orvi_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t* mask);
// The events of a day (freed with orvi_ipc_pb_query_free_ts_arr): 0; -2 bad
// arguments, -3 out of memory, -1 more events than a day may hold.
int orvi_ipc_pb_query_by_day(int session, uint32_t year, uint32_t month, uint32_t day, SsPbDayResult** out);
int orvi_ipc_pb_query_free_ts_arr(SsPbDayResult* result);

int orvi_ipc_ss_pb_start(int session, SsPbFinishCb finish, SsPbVideoCb video, SsPbAudioCb audio);
int orvi_ipc_ss_pb_seek(int session, const SsPbEvent* event, uint32_t time);
// 0 mute, 1 unmute, 2 pause, 3 resume.
int orvi_ipc_ss_pb_set_status(int session, int status);
int orvi_ipc_ss_pb_stop(int session);
int orvi_ipc_ss_pb_stop_all(void);
// Milliseconds taken off every pacing wait, -10 to 50.
int orvi_ipc_ss_pb_accelerate_send_frame(int ms);

// request[1] is the event's start time.
int orvi_ipc_ss_donwload_pre(int session, const uint32_t* request);
// 1 start, 2, 3 pause, 4 resume, 5 stop.
int orvi_ipc_ss_download_set_status(int session, int status);

// Tests: the byte offset a pause saved (0 when none).
uint32_t orvi_ipc_ss_pb_saved_offset(int session);
// Tests: 1 while the session's audio is muted.
int orvi_ipc_ss_pb_muted(int session);
