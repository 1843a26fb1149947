// SD stream storage of the camera layer: the main video channel and the audio
// channel, taken from the ring buffer with reader RING_BUFFER_USER_SD, are
// written to the memory card as event directories of slice files.
//
//   <base>/DCIM/<yyyy>/<mm>/<dd>/<start, 10 digits>_<duration, 4 digits>/
//       .info        {"version":1,"eventType":t,"codec":c}
//       0000.media   records: u32 type, u32 length, u64 time stamp (ms),
//       0016.media   u64 pts, then the frame bytes (little-endian)
//
// The recording thread alone starts, ends and writes events; callers and the
// card monitor only post requests (status values, limits) through atomics.
// The card monitor (sd_monitor.cpp) sets the storage up once the card is
// usable and reclaims space; playback and download live in
// stream_playback.h.
//
// The door station records its own MP4 files and never starts this storage;
// it is complete here for devices that do.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

#define SS_BASE_PATH_MAX 128
#define SS_PATH_MAX 128
#define SS_RECORD_HEADER_LEN 24
#define SS_PRE_RECORD_MAX 9
#define SS_EVENT_DURATION_MAX 600

// Status of the recording machine.
enum {
  SS_STATUS_IDLE = 0,
  SS_STATUS_START = 1,
  SS_STATUS_RECORDING = 2,
  SS_STATUS_STOP = 3,
  SS_STATUS_RESTART = 4,
  SS_STATUS_FAULT = 5,
};
// Write modes.
enum { SS_WRITE_NONE = 0, SS_WRITE_EVENT = 1, SS_WRITE_ALL_TIME = 2 };
// Card status values (also data point 110).
enum { SS_CARD_NORMAL = 1, SS_CARD_ABNORMAL = 2, SS_CARD_FULL = 3, SS_CARD_NONE = 5 };

// What the device answers about its card (the IPC_APP_sd_* hooks).
struct SsSdHooks {
  int (*mount_status)(void);        // 1 normal, 2 abnormal, 5 no card
  const char* (*mount_path)(void);  // the card's mount point
  int (*record_mode)(void);         // 0 off, 1 event, 2 all-time
  void (*capacity)(uint32_t* total_kb, uint32_t* used_kb, uint32_t* free_kb);
  void (*remount)(void);
};
// Registered before orvi_ipc_ss_init; without hooks the card counts as missing.
void orvi_ipc_ss_set_sd_hooks(const SsSdHooks* hooks);

// 0; -2 null or empty base path, a base path too long for the event paths,
// or a video codec above 98; -1 already initialised or the monitor failed.
int orvi_ipc_ss_init(const char* base_path, const MediaInfo* media, int max_event_per_day);
int orvi_ipc_ss_uninit(void);
int orvi_ipc_ss_set_write_mode(int mode);
int orvi_ipc_ss_set_data_mode(int mode);
int orvi_ipc_ss_start_event(void);
int orvi_ipc_ss_stop_event(void);
int orvi_ipc_ss_start_event_by_type(int type);
int orvi_ipc_ss_stop_event_by_type(int type);
// Starts an event of that many seconds; during a recording it only lengthens it.
int orvi_ipc_ss_trigger_event(int seconds);
int orvi_ipc_ss_set_pre_record_time(int seconds);
int orvi_ipc_ss_set_max_event_duration(int seconds);
int __ss_get_stream_storage_status(void);
// 0 not initialised, 1 initialised (card not yet usable), 2 ready.
int orvi_ipc_ss_get_state(void);
// The write mode now (SS_WRITE_*).
int orvi_ipc_ss_get_write_mode(void);

// Space management (sd_monitor.cpp). One step of deleting the oldest
// recording: 0 nothing to delete, 1/2/3 an empty year/month/day directory
// removed, 4 an event deleted, 5 not possible now, 6 failure.
int orvi_ipc_ss_delete_oldest_event(void);
int orvi_ipc_ss_delete_all_files(void);

// Tests: the monitor's second (1000 ms) and the data point 110 reports seen
// instead of going to the cloud (null: to the cloud).
void orvi_ipc_ss_set_monitor_second_ms(uint32_t ms);
typedef void (*SsDpReport)(int value);
void orvi_ipc_ss_set_dp_report(SsDpReport report);
