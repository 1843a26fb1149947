// SD event recording: the manager, the recording machine and the recording
// thread. See stream_storage.h for the tree and the record layout.
#include "orvi_ipc_sdk/stream_storage/stream_storage.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/stream_storage/ss_internal.h"

namespace {

// Records main video and audio from the ring buffer into event directories on the SD card.
// orvi_ipc_ss_init fills in the paths and defaults, sets state 1 and starts the disk monitor
// thread. __orvi_ipc_ss_init_real then creates DCIM and the working buffer, sets state 2 and
// starts the recording thread. The public calls only swap the status or adjust event_limit, using
// atomics and compare-exchange. The thread acts on those changes at the next frame in
// __ss_put_frame, which opens, splits and closes events. Records collect in g_mgr's buffer until
// they are flushed to slice files. g_write_mode_mutex serializes changes of write mode, and
// g_pb_open records which event directories playback sessions have open.
SsManager g_mgr;

// Default hooks, used until orvi_ipc_ss_set_sd_hooks supplies real ones: no card, an empty mount
// path, mode 0, zero capacity and a remount that does nothing.
int NoCard() { return SS_CARD_NONE; }
const char* NoPath() { return ""; }
int NoMode() { return 0; }
void NoCapacity(uint32_t* t, uint32_t* u, uint32_t* f) { *t = *u = *f = 0; }
void NoRemount() {}
SsSdHooks g_hooks = {NoCard, NoPath, NoMode, NoCapacity, NoRemount};

// Guards g_pb_open, which maps each playback session to the event directory it has open.
std::mutex g_pb_open_mutex;
std::map<int, std::string> g_pb_open;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Local time of a UTC second through the SDK's clock (its zone).
bool LocalTm(int64_t t, struct tm* out) {
  // The fields are zeroed first, and the callers here ignore the result. A failed conversion
  // therefore gives year 1900, month 1 and day 0 in the event path.
  memset(out, 0, sizeof(*out));
  return uni_get_local_tm(static_cast<uint32_t>(t), out) == 0;
}

// The "stream_stg" sequence's error callback: the frozen trace goes to the
// online-log service.
void log_ss_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) {
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0 || text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  log_serv_upload_custom_seq_log(text);
  Free(text);
}

// Appends the working buffer to the current slice file, flushed and synced.
// An append the card refuses half way (full, or pulled) is undone: a part of
// a record left behind it would make every record that a later append puts
// into the same slice unreadable.
int WriteBuffer(SsManager& m) {
  if (m.used == 0) return 0;
  // O_APPEND puts each flush after the records already in the slice. O_NOFOLLOW refuses a symlink
  // at the slice path, and the file is created on its first flush.
  int fd = open(m.slice_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    PR_ERR("fail to open %s, errno %d", m.slice_path, errno);
    return -1;
  }
  struct stat st;
  // The size before this append is what the undo truncates back to. It is -1 when fstat fails, and
  // then no undo is possible.
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  size_t done = 0;
  // Loops over short writes and retries after EINTR. Any other error or a zero-byte write ends the
  // append.
  while (done < m.used) {
    ssize_t n = write(fd, m.buffer.data() + done, m.used - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      PR_ERR("fwrite error! ret = %d", static_cast<int>(n));
      // Truncates only when part of the buffer already reached the file.
      if (done > 0 && (before < 0 || ftruncate(fd, before) != 0)) PR_ERR("undo of %s fails %d", m.slice_path, errno);
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The fsync result is ignored; a failed sync is not reported.
  fsync(fd);
  close(fd);
  return 0;
}

// Writes the buffer out (or drops it when the event directory cannot be
// written) and empties it.
void __flush_storage_buffer_to_file(SsManager& m) {
  // Either branch resets used, so the buffer is empty after every call. A failed WriteBuffer also
  // drops the data.
  if (m.used > 0 && __ss_check_path_writeable(m.event_dir)) {
    WriteBuffer(m);
  } else if (m.used > 0) {
    PR_WARN("clean buffer...");
  }
  m.used = 0;
}

// Writes <event_dir>/.info as JSON with version 1, the current event type and the main video
// codec, truncating any earlier file. Failures are only logged; the event goes on.
void __set_info(SsManager& m) {
  int type = m.event_type.load();
  PR_DEBUG("type[%d] version[%d]", type, 1);
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    PR_ERR("create cJSON failed");
    return;
  }
  cJSON_AddNumberToObject(root, "version", 1);
  cJSON_AddNumberToObject(root, "eventType", type);
  cJSON_AddNumberToObject(root, "codec", m.media.video_codec[0]);
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  if (text == nullptr) {
    PR_ERR("create cJSON failed");
    return;
  }
  PR_DEBUG("cjsonStr [%s]", text);
  // Leaves room for the seven bytes of "/.info" and its terminator.
  char path[sizeof(m.event_dir) + 8];
  snprintf(path, sizeof(path), "%s/.info", m.event_dir);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    PR_ERR("info %s open failed", path);
  } else {
    size_t len = strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len)) PR_ERR("info %s open failed", path);
    fsync(fd);
    close(fd);
  }
  cJSON_free(text);
}

// Opens a new event at the frame's stamp. For example, stamp_ms 5000123 gives t 5000 and the
// directory <dcim>/yyyy/mm/dd/0000005000_0000, with the date in local time.
int __start_event_storage(SsManager& m, uint64_t stamp_ms) {
  int64_t t = static_cast<int64_t>(stamp_ms / 1000);
  m.event_start = t;
  m.event_start_ms = stamp_ms;
  m.slice_start = t;
  m.used = 0;
  PR_NOTICE("new event time %lld", static_cast<long long>(t));
  ss_log_num(22, static_cast<int32_t>(t));
  // On failure the status becomes FAULT, so the recording thread sleeps until a start request
  // accepts FAULT as its starting point.
  if (!__ss_check_path_writeable(m.dcim_path)) {
    ss_log_text(23, "path_err");
    m.status = SS_STATUS_FAULT;
    return -1;
  }
  struct tm tm;
  LocalTm(t, &tm);
  // The name is the UTC second padded to ten digits, then "_0000" as a placeholder that
  // __stop_event_storage overwrites with the duration.
  snprintf(m.event_dir, sizeof(m.event_dir), "%s/%04d/%02d/%02d/%010lld_0000", m.dcim_path, tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, static_cast<long long>(t));
  if (__ss_make_dirs(m.event_dir) != 0) {
    ss_log_text(23, "path_err");
    m.status = SS_STATUS_FAULT;
    return -1;
  }
  // The first slice is always 0000.media; later slices are named by seconds since the event start.
  snprintf(m.slice_path, sizeof(m.slice_path), "%s/0000.media", m.event_dir);
  m.event_open = true;
  m.status = SS_STATUS_RECORDING;
  __set_info(m);
  return 0;
}

// Ends the event at t. When the next event follows at once (a restart, the
// day change, the length split) the status is left as it is: the recording
// goes on, and a caller looking in between must not find it idle.
int __stop_event_storage(SsManager& m, int64_t t, bool next_follows = false) {
  // With no open event there is nothing to flush or rename.
  if (!m.event_open) {
    if (!next_follows) m.status = SS_STATUS_IDLE;
    return 0;
  }
  // Cleared first, so the event counts as closed even if the steps below fail.
  m.event_open = false;
  // An unwritable directory drops the buffer and keeps its "_0000" name.
  if (!__ss_check_path_writeable(m.event_dir)) {
    ss_log_text(24, "path_err");
    m.used = 0;
    if (!next_follows) m.status = SS_STATUS_IDLE;
    return -1;
  }
  PR_NOTICE("stop event time %lld", static_cast<long long>(t));
  ss_log_num(25, static_cast<int32_t>(t));
  PR_DEBUG("write buffer data size %zu to file %s", m.used, m.slice_path);
  __flush_storage_buffer_to_file(m);
  // Clamped to 0..9999 so it fits four digits. Start 5000 and stop 5042 give 0000005000_0042.
  int64_t duration = t - m.event_start;
  if (duration < 0) duration = 0;
  if (duration > 9999) duration = 9999;
  char renamed[sizeof(m.event_dir)];
  snprintf(renamed, sizeof(renamed), "%s", m.event_dir);
  size_t len = strlen(renamed);
  // Overwrites the last four characters, the "0000" put there at start. A size of 5 writes four
  // digits plus the terminator.
  if (len >= 4) snprintf(renamed + len - 4, 5, "%04d", static_cast<int>(duration));
  PR_NOTICE("rename event dir %s to %s", m.event_dir, renamed);
  if (rename(m.event_dir, renamed) != 0) PR_ERR("rename fail, errno %d", errno);
  // A zero-second event pushes the trace as an error entry and then clears it.
  if (duration == 0) {
    ss_log_num(26, 0, true);
    ss_log_clear();
  }
  if (!next_follows) m.status = SS_STATUS_IDLE;
  return 0;
}

// Ends the event at t and begins the next with the frame's time stamp.
int SplitEvent(SsManager& m, int64_t t, uint64_t stamp_ms) {
  // The stop keeps the status, so the thread never sees IDLE in between. If the start fails, the
  // status ends as FAULT and -1 is returned.
  __stop_event_storage(m, t, true);
  return __start_event_storage(m, stamp_ms);
}

// Record layout: type at byte 0, size at 4, timestamp at 8, pts at 16, then the payload after
// SS_RECORD_HEADER_LEN. Returns false, changing nothing, when the buffer lacks room.
bool AppendRecord(SsManager& m, const RingBufferNode* node, const uint8_t* data) {
  size_t need = SS_RECORD_HEADER_LEN + node->size;
  if (m.used + need > m.buffer.size()) return false;
  uint8_t* p = m.buffer.data() + m.used;
  uint32_t type = node->type;
  uint32_t size = node->size;
  uint64_t stamp = node->timestamp;
  uint64_t pts = node->pts;
  // The target and this host are little-endian: the record is the memory image.
  memcpy(p, &type, 4);
  memcpy(p + 4, &size, 4);
  memcpy(p + 8, &stamp, 8);
  memcpy(p + 16, &pts, 8);
  memcpy(p + SS_RECORD_HEADER_LEN, data, size);
  m.used += need;
  return true;
}

// One frame into the current event (see the header for the rules).
int __ss_put_frame(SsManager& m, const RingBufferNode* node, const uint8_t* data) {
  // Every event, slice and day boundary is measured in these whole seconds of the frame's stamp.
  int64_t t = static_cast<int64_t>(node->timestamp / 1000);
  int status = m.status.load();
  // A stop request, or write mode NONE, closes any open event with IDLE status and drops this
  // frame.
  if (status == SS_STATUS_STOP || m.write_mode.load() == SS_WRITE_NONE) {
    __stop_event_storage(m, t);
    ss_log_text(27, "stat_stop");
    return 0;
  }
  // RESTART splits at this frame and START opens an event at it. Either way the frame then goes
  // into the new event.
  if (status == SS_STATUS_RESTART) {
    if (SplitEvent(m, t, node->timestamp) != 0) return -1;
    ss_log_text(27, "stat_reset");
  } else if (status == SS_STATUS_START) {
    if (__start_event_storage(m, node->timestamp) != 0) return -1;
    ss_log_text(27, "stat_start");
  } else if (status != SS_STATUS_RECORDING) {
    return -1;
  }
  // Audio frames never end or split an event; only video frames are checked against the limits.
  if (node->type != ORVI_IPC_FRAME_AUDIO) {
    // In event mode the frame that reaches event_limit is kept as the last record. With start 5000
    // and limit 10, a video frame at 5010 closes the event. A stop sets the limit to 0, so the
    // next video frame closes it.
    if (m.write_mode.load() == SS_WRITE_EVENT && t - m.event_start >= m.event_limit.load()) {
      AppendRecord(m, node, data);
      __stop_event_storage(m, t);
      ss_log_text(28, "event_timeout");
      return 0;
    }
    if (node->type == ORVI_IPC_FRAME_I) {
      struct tm tm;
      LocalTm(t, &tm);
      if (m.last_mday >= 0 && tm.tm_mday != m.last_mday) {
        PR_NOTICE("dayswitch");
        if (SplitEvent(m, t, node->timestamp) != 0) return -1;
        ss_log_text(28, "day_switch");
      } else if (t - m.event_start >= m.max_event_len.load()) {
        PR_NOTICE("event too long, split");
        if (SplitEvent(m, t, node->timestamp) != 0) return -1;
        ss_log_text(28, "event_split");
      } else if (t - m.slice_start >= m.slice_duration.load()) {
        if (!__ss_check_path_writeable(m.event_dir)) {
          m.status = SS_STATUS_FAULT;
          m.used = 0;
          return -1;
        }
        __flush_storage_buffer_to_file(m);
        int64_t name = t - m.event_start;
        // A negative offset, from a clock set back, is logged as an error. The slice is then named
        // 0000, so it appends to the first slice file.
        if (name < 0) {
          ss_log_num(40, static_cast<int32_t>(name), true);
          ss_log_clear();
          name = 0;
        }
        PR_DEBUG("new slice time %lld, name %lld", static_cast<long long>(t), static_cast<long long>(name));
        snprintf(m.slice_path, sizeof(m.slice_path), "%s/%04d.media", m.event_dir, static_cast<int>(name));
        m.slice_start = t;
      }
      m.last_mday = tm.tm_mday;
    }
  }
  // Flushes when the record would fill or overflow the buffer. After this, AppendRecord fails only
  // for a record larger than the whole buffer.
  if (m.used + SS_RECORD_HEADER_LEN + node->size >= m.buffer.size()) __flush_storage_buffer_to_file(m);
  if (!AppendRecord(m, node, data)) {
    PR_ERR("frame of %u bytes larger than the working buffer", node->size);
    return -1;
  }
  return 0;
}

// Runs while state is 2. busy is 1 from a start until the thread next finds IDLE or FAULT;
// orvi_ipc_ss_set_data_mode polls it.
void __thread_stream_storage() {
  SsManager& m = g_mgr;
  PR_NOTICE("stream_storage thread start");
  bool retry_video = false;
  while (m.state.load() == 2) {
    int status = m.status.load();
    if (status == SS_STATUS_IDLE || status == SS_STATUS_FAULT) {
      m.busy = 0;
      SleepMs(50);
      continue;
    }
    // A stop before any event began has nothing to end: it is done now, not
    // at a frame that may never come (a start request meanwhile would wait
    // for it for ever).
    if (status == SS_STATUS_STOP && !m.event_open) {
      // Compare-exchange, so a start request that arrived meanwhile is not overwritten with IDLE.
      m.status.compare_exchange_strong(status, SS_STATUS_IDLE);
      continue;
    }
    // Moves the SD reader back pre_record seconds of frames, seconds times main fps, so that 2 s
    // at 15 fps is 30 frames. A failed anchor retries after 20 ms while the status stays START.
    if (status == SS_STATUS_START) {
      m.busy = 1;
      int back = m.pre_record.load() * static_cast<int>(m.media.video_fps[0]);
      if (orvi_ipc_ring_buffer_anchor_user(ORVI_IPC_CHANNEL_VIDEO_MAIN, RING_BUFFER_USER_SD, back, 1) != 0) {
        SleepMs(20);
        continue;
      }
      retry_video = false;
    }
    RingBufferNode* video = orvi_ipc_ring_buffer_get_video_frame(ORVI_IPC_CHANNEL_VIDEO_MAIN, RING_BUFFER_USER_SD,
                                                                 retry_video ? 1 : 0);
    RingBufferNode* audio = nullptr;
    if (m.media.channel_enable[ORVI_IPC_CHANNEL_AUDIO] == 1) {
      audio = orvi_ipc_ring_buffer_get_audio_frame(ORVI_IPC_CHANNEL_AUDIO, RING_BUFFER_USER_SD, 0);
    }
    // Nothing to read on either channel: wait 10 ms.
    if (video == nullptr && audio == nullptr) {
      retry_video = false;
      SleepMs(10);
      continue;
    }
    if (video != nullptr) retry_video = __ss_put_frame(m, video, video->data) != 0;
    if (audio != nullptr) {
      const uint8_t* data = audio->data;
      // In data mode 0, audio is stored as zeros of the same size. The zero buffer grows to the
      // largest frame seen.
      if (m.data_mode.load() == 0) {
        if (m.silence.size() < audio->size) m.silence.assign(audio->size, 0);
        data = m.silence.data();
      }
      __ss_put_frame(m, audio, data);
    }
  }
  m.busy = 0;
  PR_NOTICE("stream_storage thread finish");
}

// Working buffer about six seconds of media; the slice duration from the GOP.
int __ss_prepare_working_buffer(SsManager& m) {
  // Allocated once; later calls keep the earlier size and slice duration even if the media
  // settings changed.
  if (!m.buffer.empty()) return 0;
  // A zero fps is taken as 1 to avoid dividing by zero.
  uint32_t fps = m.media.video_fps[0] ? m.media.video_fps[0] : 1;
  uint32_t g = m.media.video_gop[0] / fps;
  // g is the GOP in whole seconds. The slice is g when g is at least 10, 2g for 6..9 and 10
  // otherwise. GOP 120 at 15 fps gives 8, then 16; GOP 60 at 15 fps gives 4, then 10.
  int slice = g >= 10 ? static_cast<int>(g) : (g >= 6 ? static_cast<int>(2 * g) : 10);
  m.slice_duration = slice;
  // bitrate times 768 equals bitrate × 1024 / 8 × 6. Audio adds sample rate × bits × 6 / 8, so
  // 8000 Hz at 16 bits adds 96000 bytes.
  size_t size = static_cast<size_t>(m.media.video_bitrate[0]) * 768;
  if (m.media.channel_enable[ORVI_IPC_CHANNEL_AUDIO] == 1) {
    size += static_cast<size_t>(m.media.audio_sample[ORVI_IPC_CHANNEL_AUDIO]) *
            m.media.audio_databits[ORVI_IPC_CHANNEL_AUDIO] * 6 / 8;
  }
  // A throw from assign leaves the buffer empty, so a later call tries the allocation again.
  try {
    m.buffer.assign(size, 0);
  } catch (...) {
    PR_ERR("fail to malloc buffer for stream storage size %zu, slice_duration %d", size, slice);
    return -1;
  }
  PR_NOTICE("stream storage seize %zu bytes memory for media data, slice duration %d", size, slice);
  return 0;
}

}  // namespace

SsManager& ss_mgr() { return g_mgr; }

const SsSdHooks& ss_hooks(void) { return g_hooks; }

// Resets all five hooks to the defaults and then takes each non-null one; a null argument restores
// every default.
void orvi_ipc_ss_set_sd_hooks(const SsSdHooks* hooks) {
  g_hooks = {NoCard, NoPath, NoMode, NoCapacity, NoRemount};
  if (hooks == nullptr) return;
  if (hooks->mount_status) g_hooks.mount_status = hooks->mount_status;
  if (hooks->mount_path) g_hooks.mount_path = hooks->mount_path;
  if (hooks->record_mode) g_hooks.record_mode = hooks->record_mode;
  if (hooks->capacity) g_hooks.capacity = hooks->capacity;
  if (hooks->remount) g_hooks.remount = hooks->remount;
}

// Does nothing while there is no log sequence, before init or after its creation failed. error
// selects the error insert.
void ss_log_num(uint8_t step, int32_t value, bool error) {
  if (g_mgr.log_seq == nullptr) return;
  LogSeqEntry e = log_seq_entry_int(step, value);
  if (error) {
    insert_error_log_seq(g_mgr.log_seq, &e);
  } else {
    insert_log_seq(g_mgr.log_seq, &e);
  }
}

void ss_log_text(uint8_t step, const char* text, bool error) {
  if (g_mgr.log_seq == nullptr) return;
  LogSeqEntry e = log_seq_entry_text(step, text);
  if (error) {
    insert_error_log_seq(g_mgr.log_seq, &e);
  } else {
    insert_log_seq(g_mgr.log_seq, &e);
  }
}

void ss_log_clear(void) {
  if (g_mgr.log_seq != nullptr) clear_log_seq(g_mgr.log_seq);
}

// lstat, so a symlink to a directory is not accepted.
bool ss_is_real_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Fails on a symlink or a non-directory. After fdopendir succeeds the DIR owns the descriptor; on
// failure the descriptor is closed here.
DIR* ss_open_real_dir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close(fd);
  return dir;
}

bool ss_is_regular(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts only 1..max_len decimal digits, else -1. "0042" gives 42 and "4a" gives -1.
int64_t ss_parse_number(const char* text, size_t max_len) {
  size_t len = strlen(text);
  if (len == 0 || len > max_len) return -1;
  int64_t value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Writable means a real directory with the owner write bit on a file system not mounted read-only.
// Each failure increments g_mgr.retry. The warning is printed on the 1st, 51st and later failures
// of a count shared by all paths.
bool __ss_check_path_writeable(const char* path) {
  static std::atomic<uint32_t> failures{0};
  struct stat st;
  bool ok = lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) != 0;
  if (ok) {
    // The owner bit stays set on a card mounted read-only.
    struct statvfs vfs;
    ok = statvfs(path, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) == 0;
  }
  if (!ok) {
    g_mgr.retry++;
    if (failures++ % 50 == 0) PR_WARN("base_path[%s] un writeable", path);
  }
  return ok;
}

// Creates each prefix in turn: "/a/b/c" makes "/a", "/a/b", "/a/b/c". An existing real directory
// is accepted; a file or symlink in the way fails, and EIO also bumps retry.
int __ss_make_dirs(const char* path) {
  PR_DEBUG("mkdirs:%s", path);
  std::string current;
  const char* p = path;
  while (*p != '\0') {
    const char* slash = strchr(p + 1, '/');
    size_t len = slash ? static_cast<size_t>(slash - path) : strlen(path);
    current.assign(path, len);
    p = slash ? slash : path + strlen(path);
    if (current.empty() || current == "/") continue;
    if (mkdir(current.c_str(), 0755) != 0) {
      if (errno == EEXIST && ss_is_real_dir(current.c_str())) continue;
      PR_ERR("mkdir fail. currentPath = %s, errno %d", current.c_str(), errno);
      if (errno == EIO) g_mgr.retry++;
      return -1;
    }
  }
  return 0;
}

// Request 0 is stop and 1 is start. The next status comes from a table indexed by the current
// status, 0..5, and is stored by compare-exchange, looping when another thread changed it first.
int __ss_set_stream_storage_status(int request) {
  SsManager& m = g_mgr;
  if (request != 0 && request != 1) {
    PR_ERR("invalid status setting, START & STOP only");
    return -2;
  }
  PR_DEBUG("set status to %d, current status: %d", request, m.status.load());
  for (;;) {
    int current = m.status.load();
    int next = current;
    if (request == 0) {
      static const int kStop[] = {0, 3, 3, 3, 0, 0};
      next = kStop[current];
    } else {
      // Waits in 20 ms steps for the recording thread to finish stopping, but returns -1 once the
      // thread's loop is not running (state not 2).
      if (current == SS_STATUS_STOP) {
        PR_DEBUG("during stop process, wait");
        if (m.state.load() != 2) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      static const int kStart[] = {1, 1, 4, 3, 4, 1};
      next = kStart[current];
    }
    if (m.status.compare_exchange_strong(current, next)) return 0;
  }
}

namespace {
// Held while a write mode is decided and applied by a caller or by the
// monitor from the card's setting.
std::mutex g_write_mode_mutex;
}  // namespace

// Only the event and all-time modes of the card are applied; any other value leaves the mode
// unchanged.
void ss_follow_card_mode(void) {
  std::lock_guard<std::mutex> lock(g_write_mode_mutex);
  int mode = ss_hooks().record_mode();
  if (mode == SS_WRITE_EVENT || mode == SS_WRITE_ALL_TIME) ss_apply_write_mode(mode);
}

// Callers hold g_write_mode_mutex. The same mode again only restarts a FAULT recording in all-time
// mode. NONE stops and ALL_TIME starts, while EVENT waits for event calls.
void ss_apply_write_mode(int mode) {
  SsManager& m = g_mgr;
  int old = m.write_mode.load();
  if (old == mode) {
    if (mode == SS_WRITE_ALL_TIME && m.status.load() == SS_STATUS_FAULT) __ss_set_stream_storage_status(1);
    return;
  }
  PR_NOTICE("write_mode set %d -> %d", old, mode);
  m.write_mode = mode;
  if (mode == SS_WRITE_NONE) {
    __ss_set_stream_storage_status(0);
  } else if (mode == SS_WRITE_ALL_TIME) {
    __ss_set_stream_storage_status(1);
  }
}

// An empty directory removes the session's entry.
void ss_pb_mark_open(int session, const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_pb_open_mutex);
  if (dir.empty()) {
    g_pb_open.erase(session);
  } else {
    g_pb_open[session] = dir;
  }
}

bool ss_pb_is_open(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_pb_open_mutex);
  for (const auto& entry : g_pb_open) {
    if (entry.second == dir) return true;
  }
  return false;
}

// Sets state 1 and starts the monitor thread; the recording thread starts later in
// __orvi_ipc_ss_init_real. A second init before uninit returns -1.
int orvi_ipc_ss_init(const char* base_path, const MediaInfo* media, int max_event_per_day) {
  SsManager& m = g_mgr;
  if (base_path == nullptr || base_path[0] == '\0' || media == nullptr) {
    PR_ERR("the base path is null");
    return -2;
  }
  // The event path adds "/DCIM/yyyy/mm/dd/" and 15 characters to the base.
  if (strlen(base_path) > SS_BASE_PATH_MAX - 38) {
    PR_ERR("the base path is too long %zu", strlen(base_path));
    return -2;
  }
  if (media->video_codec[0] > 98) {
    PR_ERR("video codec invalid %d", media->video_codec[0]);
    return -2;
  }
  if (m.state.load() != 0) {
    PR_ERR("stream storage is inited already %d", m.state.load());
    return -1;
  }
  // Created once and kept until orvi_ipc_ss_uninit; if creation fails, the ss_log_* calls do
  // nothing.
  if (m.log_seq == nullptr) {
    int ret = create_log_seq("stream_stg", log_ss_err_log_seq_cb, &m.log_seq);
    if (ret != 0) PR_ERR("create log seq <http> fail..%d", ret);
  }
  PR_NOTICE("Init stream_storage.base_path:%s v:%d a:%d, max event per day %d", base_path,
            media->channel_enable[0], media->channel_enable[ORVI_IPC_CHANNEL_AUDIO], max_event_per_day);
  snprintf(m.base_path, sizeof(m.base_path), "%s", base_path);
  size_t len = strlen(base_path);
  // "/mnt/sd/" and "/mnt/sd" both give "/mnt/sd/DCIM".
  snprintf(m.dcim_path, sizeof(m.dcim_path), base_path[len - 1] == '/' ? "%sDCIM" : "%s/DCIM", base_path);
  m.media = *media;
  // Defaults: 2 s of pre-record, the maximum event length, real audio data, write mode NONE and
  // IDLE.
  m.pre_record = 2;
  m.max_event_len = SS_EVENT_DURATION_MAX;
  m.data_mode = 1;
  m.write_mode = SS_WRITE_NONE;
  m.status = SS_STATUS_IDLE;
  m.event_type = 0;
  m.max_event_per_day = max_event_per_day;
  m.last_mday = -1;
  m.event_open = false;
  m.used = 0;
  m.retry = 0;
  m.state = 1;
  try {
    m.monitor = std::thread(__thread_disk_monitor);
  } catch (...) {
    PR_ERR("__thread_disk_monitor create failed ret[%d]", -1);
    ss_log_text(1, "thread_err", true);
    // A failed thread start puts the state back to 0 so init can be called again.
    m.state = 0;
    return -1;
  }
  const int local_storage = 1;
  orvi_ipc_skill_enable(ORVI_SKILL_LOCAL_STORAGE, &local_storage);
  ss_log_text(1, "init_ok", true);
  ss_log_clear();
  PR_NOTICE("stream storage task init success");
  return 0;
}

// Needs the base path to be a real directory. Once the thread runs, a repeat call only redoes the
// checks and returns 0.
int __orvi_ipc_ss_init_real(void) {
  SsManager& m = g_mgr;
  if (!ss_is_real_dir(m.base_path)) {
    PR_ERR("the base path NOT exist %s", m.base_path);
    ss_log_text(5, "path_none");
    return -2;
  }
  if (__ss_make_dirs(m.dcim_path) != 0) {
    ss_log_text(5, "mkdir_err");
    return -1;
  }
  if (__ss_prepare_working_buffer(m) != 0) {
    ss_log_text(5, "buf_err");
    return -1;
  }
  ss_log_num(6, static_cast<int32_t>(m.buffer.size()));
  if (m.state.load() == 2) return 0;
  m.state = 2;
  try {
    m.recorder = std::thread(__thread_stream_storage);
  } catch (...) {
    PR_ERR("__thread_stream_storage create failed ret[%d]", -1);
    m.state = 1;
    // Frees the buffer so a later call sizes it again.
    m.buffer.clear();
    m.buffer.shrink_to_fit();
    ss_log_text(5, "thread_err");
    return -1;
  }
  ss_log_text(5, "real_ok");
  PR_NOTICE("stream storage with SD init success");
  return 0;
}

int orvi_ipc_ss_uninit(void) {
  SsManager& m = g_mgr;
  m.write_mode = SS_WRITE_NONE;
  // State 0 ends the recording thread's loop, which runs only while state is 2, before the joins.
  m.state = 0;
  if (m.monitor.joinable()) m.monitor.join();
  if (m.recorder.joinable()) m.recorder.join();
  // An event the recording thread left open keeps its "_0000" name.
  m.event_open = false;
  m.status = SS_STATUS_IDLE;
  m.buffer.clear();
  m.buffer.shrink_to_fit();
  m.used = 0;
  m.silence.clear();
  if (m.log_seq != nullptr) {
    destroy_log_seq(m.log_seq);
    m.log_seq = nullptr;
  }
  return 0;
}

// Accepted only while the recording thread runs, for modes 0..2, under the same mutex as the
// monitor.
int orvi_ipc_ss_set_write_mode(int mode) {
  if (g_mgr.state.load() != 2) {
    PR_ERR("storage not inited");
    return -1;
  }
  if (mode < 0 || mode > 2) {
    PR_ERR("unsupported write mode %d", mode);
    return -2;
  }
  std::lock_guard<std::mutex> lock(g_write_mode_mutex);
  ss_apply_write_mode(mode);
  return 0;
}

int orvi_ipc_ss_get_write_mode(void) { return g_mgr.write_mode.load(); }

int orvi_ipc_ss_set_data_mode(int mode) {
  SsManager& m = g_mgr;
  PR_NOTICE("cur write_mode %d enable[%d]", m.write_mode.load(), mode);
  // In event mode, stops any recording and waits up to 60 × 50 ms = 3 s for busy to clear before
  // asking for a start again.
  if (m.write_mode.load() == SS_WRITE_EVENT) {
    __ss_set_stream_storage_status(0);
    for (int i = 0; i < 60 && m.busy.load() != 0; ++i) SleepMs(50);
    __ss_set_stream_storage_status(1);
  }
  m.data_mode = mode ? 1 : 0;
  return 0;
}

namespace {

bool Ready() {
  if (g_mgr.state.load() == 2) return true;
  PR_ERR("the ss mgr not inited");
  return false;
}

// Passes when the write mode is a or b; otherwise it logs mode_err and fails.
bool ModeIs(int a, int b) {
  int mode = g_mgr.write_mode.load();
  if (mode == a || mode == b) return true;
  PR_ERR("curr mode:%d not support event.", mode);
  ss_log_text(20, "mode_err");
  return false;
}

}  // namespace

int orvi_ipc_ss_start_event(void) {
  SsManager& m = g_mgr;
  if (!Ready() || !ModeIs(SS_WRITE_EVENT, SS_WRITE_EVENT)) return -1;
  ss_log_num(20, static_cast<int32_t>(uni_get_posix_time()));
  int status = m.status.load();
  // Only from IDLE or FAULT. Of two racing starts, the compare-exchange lets just one succeed.
  if ((status == SS_STATUS_IDLE || status == SS_STATUS_FAULT) &&
      m.status.compare_exchange_strong(status, SS_STATUS_START)) {
    m.event_limit = m.max_event_len.load();
    return 0;
  }
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

int orvi_ipc_ss_stop_event(void) {
  SsManager& m = g_mgr;
  if (!Ready() || !ModeIs(SS_WRITE_EVENT, SS_WRITE_EVENT)) return -1;
  ss_log_num(21, static_cast<int32_t>(uni_get_posix_time()));
  int status = m.status.load();
  if (status == SS_STATUS_START || status == SS_STATUS_RECORDING || status == SS_STATUS_RESTART) {
    // Only zeroes the limit; the next video frame ends the event because its age is at least 0.
    // From START that leaves a one-frame event.
    m.event_limit = 0;
    return 0;
  }
  PR_ERR("No event on going now");
  return -1;
}

int orvi_ipc_ss_start_event_by_type(int type) {
  SsManager& m = g_mgr;
  if (!Ready() || !ModeIs(SS_WRITE_EVENT, SS_WRITE_ALL_TIME)) return -1;
  PR_NOTICE("start new event type[%d]", type);
  // The type is stored even when the call fails; __set_info writes it at the next event start.
  m.event_type = type;
  int status = m.status.load();
  if ((status == SS_STATUS_IDLE || status == SS_STATUS_FAULT) &&
      m.status.compare_exchange_strong(status, SS_STATUS_START)) {
    m.event_limit = SS_EVENT_DURATION_MAX;
    return 0;
  }
  if (m.write_mode.load() == SS_WRITE_ALL_TIME) {
    PR_NOTICE("cur all time mode,force split new file type[%d]", type);
    // In all-time mode a running recording is split at the next frame, yet the call returns -1.
    m.status = SS_STATUS_RESTART;
    return -1;
  }
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

int orvi_ipc_ss_stop_event_by_type(int type) {
  SsManager& m = g_mgr;
  (void)type;
  if (!Ready()) return -1;
  int mode = m.write_mode.load();
  if (mode == SS_WRITE_EVENT) return orvi_ipc_ss_stop_event();
  if (mode == SS_WRITE_ALL_TIME) {
    PR_NOTICE("cur all write mode,force restart");
    // All-time mode splits the recording and resets the type to 0 for the next event.
    m.status = SS_STATUS_RESTART;
    m.event_type = 0;
    return 0;
  }
  PR_ERR("cur not support");
  return -1;
}

int orvi_ipc_ss_trigger_event(int seconds) {
  SsManager& m = g_mgr;
  if (!Ready()) return -1;
  // seconds must lie within 0..max_event_len.
  if (seconds < 0 || seconds > m.max_event_len.load()) {
    PR_ERR("max event duration %d(%d)", seconds, m.max_event_len.load());
    return -2;
  }
  if (m.write_mode.load() != SS_WRITE_EVENT) return -1;
  int status = m.status.load();
  switch (status) {
    case SS_STATUS_IDLE:
      m.event_limit = seconds;
      if (!m.status.compare_exchange_strong(status, SS_STATUS_START)) return -1;
      return 0;
    case SS_STATUS_START:
    case SS_STATUS_RESTART:
    case SS_STATUS_RECORDING:
      // A running event is only lengthened: starting another here would lose
      // the buffered frames of this one and leave its directory unnamed.
      m.event_limit += seconds;
      return 0;
    default:
      PR_ERR("curr status:%d not valid for new event.", status);
      return -1;
  }
}

int orvi_ipc_ss_set_pre_record_time(int seconds) {
  if (g_mgr.state.load() == 0) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  // Read at the next START to move the SD reader back.
  if (seconds < 0 || seconds > SS_PRE_RECORD_MAX) {
    PR_ERR("pre record frame num too big, %d max", SS_PRE_RECORD_MAX);
    return -1;
  }
  g_mgr.pre_record = seconds;
  return 0;
}

int orvi_ipc_ss_set_max_event_duration(int seconds) {
  if (g_mgr.state.load() == 0) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  if (seconds < 0 || seconds > SS_EVENT_DURATION_MAX) {
    PR_ERR("max event duration should NOT > %d", SS_EVENT_DURATION_MAX);
    return -1;
  }
  g_mgr.max_event_len = seconds;
  return 0;
}

int __ss_get_stream_storage_status(void) { return g_mgr.status.load(); }

// 0 before init, 1 with only the monitor thread, 2 while the recording thread runs.
int orvi_ipc_ss_get_state(void) { return g_mgr.state.load(); }
