// What the recording, the card monitor and playback share inside the SD
// stream storage: the manager (its handshake values are atomics, everything
// else belongs to the thread named beside it) and small file helpers that
// never follow a symbolic link, since the card is outside input.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_ipc_sdk/stream_storage/stream_storage.h"

struct SsManager {
  // Set at initialisation, read by every thread.
  char base_path[SS_BASE_PATH_MAX + 1];
  char dcim_path[SS_PATH_MAX + 1];
  MediaInfo media;
  std::atomic<int> state{0};  // 0 none, 1 initialised, 2 ready
  std::atomic<int> status{0};
  std::atomic<int> write_mode{0};
  std::atomic<int> data_mode{1};
  std::atomic<int> event_type{0};
  std::atomic<int> pre_record{2};
  std::atomic<int> max_event_len{SS_EVENT_DURATION_MAX};
  std::atomic<int64_t> event_limit{0};
  std::atomic<int> max_event_per_day{0};
  std::atomic<int> busy{0};
  std::atomic<int> retry{0};
  std::atomic<int> slice_duration{10};
  // The recording thread's.
  int64_t event_start = 0;
  uint64_t event_start_ms = 0;
  int64_t slice_start = 0;
  bool event_open = false;
  std::vector<uint8_t> buffer;
  size_t used = 0;
  char event_dir[SS_PATH_MAX + 96];
  char slice_path[SS_PATH_MAX + 128];
  int last_mday = -1;
  std::vector<uint8_t> silence;
  // Threads.
  std::thread monitor;
  std::thread recorder;
  LogSeq* log_seq = nullptr;
};

SsManager& ss_mgr();

// "stream_stg" log sequence entries.
void ss_log_num(uint8_t step, int32_t value, bool error = false);
void ss_log_text(uint8_t step, const char* text, bool error = false);
void ss_log_clear(void);

// The card set-up (monitor): DCIM, working buffer, recording thread. 0, -1, -2.
int __orvi_ipc_ss_init_real(void);
// The monitor thread's body (sd_monitor.cpp).
void __thread_disk_monitor(void);
// Owner-writable real directory on a writable file system; a failure raises
// the monitor's retry counter.
bool __ss_check_path_writeable(const char* path);
// mkdir -p with 0755; an existing component must be a real directory.
int __ss_make_dirs(const char* path);
// Sets the write mode without the readiness check (the monitor's own use).
void ss_apply_write_mode(int mode);
// Sets the write mode to what the card's setting says now, when it says event
// or all-time recording, as one step against a caller's write-mode change: a
// setting read before that change is never applied after it.
void ss_follow_card_mode(void);
// Requests 0 stop or 1 start of the recording machine.
int __ss_set_stream_storage_status(int request);

// Event directories open for playback ("<day path>/<name>"): never deleted.
void ss_pb_mark_open(int session, const std::string& dir);
bool ss_pb_is_open(const std::string& dir);

// The card hooks in use (never null members).
const SsSdHooks& ss_hooks(void);

// Real directories and regular files only: lstat without following links.
bool ss_is_real_dir(const char* path);
bool ss_is_regular(const char* path);
// Opens a real directory for reading (never through a link); null otherwise.
DIR* ss_open_real_dir(const std::string& path);
// A whole decimal number (digits only, at most max_len of them); -1 otherwise.
int64_t ss_parse_number(const char* text, size_t max_len);
