// Playback and download of the SD event recordings. Every length read from a
// slice is checked before the bytes are read: the card is outside input.
#include "orvi_ipc_sdk/stream_storage/stream_playback.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/stream_storage/ss_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Per-session playback and download state. The video task and the API calls share it: the atomics
// are read without the lock, while file, slice, day_path, event_name, duration, event, play_over
// and saved_offset are changed under mutex. run is 1 while the task should loop, and stop sets it
// to 2.
struct PlaybackSession {
  std::atomic<int> in_use{0};
  SsPbFinishCb finish = nullptr;
  SsPbVideoCb video = nullptr;
  SsPbAudioCb audio = nullptr;
  // Matches the default that __get_info writes when ".info" names no codec. A value of 4 makes the
  // task set bit 0x100 in each video frame type.
  uint32_t codec = 2;
  std::thread task;
  std::atomic<int> run{0};
  // Start and end seconds of the event being played. When its slices run out, end is the search
  // key for the event that follows it.
  SsPbEvent event{};
  std::atomic<int> muted{0};
  std::atomic<int> paused{0};
  FILE* file = nullptr;
  std::string day_path;
  std::string event_name;
  int slice = 0;
  // Number of slices in the event, taken from the name's four digits or, when those are 0, from
  // the largest slice number present.
  int duration = 0;
  std::vector<uint8_t> send;
  std::mutex mutex;
  // Frames whose stamp in seconds reaches this value end the playback. 0 sets no limit.
  uint32_t play_over = 0;
  // Position in the current slice, saved when the session pauses and sought again on resume.
  // Opening a slice resets it to 0.
  uint32_t saved_offset = 0;
  // Download.
  std::atomic<int> dl_state{0};
  std::thread dl_task;
  std::atomic<int> dl_run{0};
  std::string dl_day_path;
  std::string dl_event_name;
  int dl_event_size = 0;
};

PlaybackSession g_sessions[SS_PB_SESSIONS];
// Per session, the latest event end seen by orvi_ipc_pb_query_by_day. orvi_ipc_ss_pb_start copies
// it into play_over, and stop_all zeroes it.
std::atomic<uint32_t> g_latest_end[SS_PB_SESSIONS];
// Milliseconds subtracted from each inter-frame wait; orvi_ipc_ss_pb_accelerate_send_frame accepts
// -10 to 50.
std::atomic<int> g_trim_ms{0};

// Size of the send and download buffers. A non-positive answer from the ring buffer falls back to
// SS_PB_SEND_BUFFER_DEFAULT.
uint32_t MaxFrame() {
  int max = orvi_ipc_ring_buffer_get_max_frame_size();
  return max > 0 ? static_cast<uint32_t>(max) : SS_PB_SEND_BUFFER_DEFAULT;
}

bool ValidIndex(int session) { return session >= 0 && session < SS_PB_SESSIONS; }

// Builds "<dcim>/YYYY/MM/DD", the year, month and day levels below the DCIM root.
std::string DayPath(uint32_t year, uint32_t month, uint32_t day) {
  char path[SS_PATH_MAX + 16];
  snprintf(path, sizeof(path), "%s/%04u/%02u/%02u", ss_mgr().dcim_path, year, month, day);
  return path;
}

// Takes the day from the local time of a second count, so events are looked up under the day they
// began.
std::string DayPathOf(uint32_t time) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  uni_get_local_tm(time, &tm);
  return DayPath(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// O_NOFOLLOW makes a link in the last component fail. fstat checks the descriptor actually opened,
// not a second lookup of the path. After fdopen succeeds the FILE owns the descriptor, and on
// failure the descriptor is closed here.
FILE* OpenRegular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) close(fd);
  return f;
}

// The largest slice number (regular files named "nnnn.media") in an event.
int __ss_pb_get_max_file_by_dir(const std::string& dir_path) {
  DIR* dir = ss_open_real_dir(dir_path);
  if (dir == nullptr) return 0;
  int best = 0;
  while (struct dirent* e = readdir(dir)) {
    // Ten characters are four digits followed by ".media".
    if (strlen(e->d_name) != 10 || strcmp(e->d_name + 4, ".media") != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t n = ss_parse_number(std::string(e->d_name, 4).c_str(), 4);
    if (n > best) best = static_cast<int>(n);
  }
  closedir(dir);
  return best;
}

// The smallest slice number above n; -1 with none.
int __ss_pb_find_next_filename(const std::string& dir_path, int n) {
  DIR* dir = ss_open_real_dir(dir_path);
  if (dir == nullptr) {
    PR_ERR("open dir fail maybe not exist: %s", dir_path.c_str());
    return -1;
  }
  int best = -1;
  while (struct dirent* e = readdir(dir)) {
    if (strlen(e->d_name) != 10 || strcmp(e->d_name + 4, ".media") != 0) continue;
    int64_t v = ss_parse_number(std::string(e->d_name, 4).c_str(), 4);
    if (v > n && (best < 0 || v < best)) best = static_cast<int>(v);
  }
  closedir(dir);
  return best;
}

// ".info": the event type and codec; a missing codec is H.264.
void __get_info(const std::string& event_dir, uint32_t* type, uint32_t* codec) {
  *type = 0;
  *codec = 2;
  FILE* f = OpenRegular(event_dir + "/.info");
  if (f == nullptr) {
    PR_ERR("info %s open failed", event_dir.c_str());
    return;
  }
  char text[1024];
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = '\0';
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    PR_ERR("info parse failed");
    return;
  }
  cJSON* t = cJSON_GetObjectItem(root, "eventType");
  if (cJSON_IsNumber(t)) {
    *type = static_cast<uint32_t>(t->valueint);
  } else {
    PR_ERR("eventtype parse failed");
  }
  cJSON* c = cJSON_GetObjectItem(root, "codec");
  if (cJSON_IsNumber(c)) *codec = static_cast<uint32_t>(c->valueint);
  cJSON_Delete(root);
}

// The event directory whose name begins with the ten digits of start.
// The session's codec, from the event folder's ".info".
int __ss_pb_set_codec(int index, const std::string& event_dir) {
  if (!ValidIndex(index)) {
    PR_ERR("param is invalid!");
    return -1;
  }
  uint32_t type = 0;
  __get_info(event_dir, &type, &g_sessions[index].codec);
  return 0;
}

// Event directories are named with 15 characters: ten digits of start, one separator and four
// digits of duration. Example: start 42 gives key "0000000042", which matches "0000000042_0030".
// The first match in readdir order wins, and the separator is not checked.
bool __ss_pb_search_event_dir(const std::string& day_path, uint32_t start, std::string* name) {
  char key[16];
  snprintf(key, sizeof(key), "%010u", start);
  DIR* dir = ss_open_real_dir(day_path);
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (strlen(e->d_name) != 15 || strncmp(e->d_name, key, 10) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    *name = e->d_name;
    found = true;
    break;
  }
  closedir(dir);
  return found;
}

// Reads the four digits after the separator, so "…_0030" gives 30. Non-digits give -1. Callers
// pass only 15-character names.
int NameDuration(const std::string& name) {
  return static_cast<int>(ss_parse_number(name.substr(11).c_str(), 4));
}

// Example: n = 7 gives "<day>/<event>/0007.media".
std::string SlicePath(const std::string& day, const std::string& event, int n) {
  char slice[16];
  snprintf(slice, sizeof(slice), "/%04d.media", n);
  return day + "/" + event + slice;
}

void CloseFiles(PlaybackSession& s) {
  if (s.file != nullptr) fclose(s.file);
  s.file = nullptr;
}

// Clearing event_name makes the next seek look the event up again. Clearing the open mark lets the
// monitor's deletion reach this event once more.
void Forget(int index, PlaybackSession& s) {
  CloseFiles(s);
  s.event_name.clear();
  ss_pb_mark_open(index, "");
}

// Slice n becomes the session's current one; false when it cannot be read
// (logged when the file is there, with its number when indexed).
bool __open_pb_files(int index, PlaybackSession& s, int n, bool indexed = false) {
  std::string path = SlicePath(s.day_path, s.event_name, n);
  FILE* f = OpenRegular(path);
  if (f == nullptr) {
    if (access(path.c_str(), F_OK) == 0) {
      if (indexed) {
        PR_ERR("file access but open failed[%s] index[%d]", path.c_str(), n);
      } else {
        PR_ERR("file access but open failed[%s]", path.c_str());
      }
    }
    return false;
  }
  CloseFiles(s);
  PR_DEBUG("open new file");
  if (indexed) PR_DEBUG("file[%s] index[%d] open success", path.c_str(), n);
  s.file = f;
  s.slice = n;
  s.saved_offset = 0;
  // Marks the event as open for playback so the monitor's oldest-event deletion passes over it.
  ss_pb_mark_open(index, s.day_path + "/" + s.event_name);
  return true;
}

// Moves to slice n (or the next one there is), else into the event that
// begins where this one ends. 0, or -1 when the recording is over.
int __ss_pb_move_to_next_file(int index, PlaybackSession& s, int n) {
  for (int i = n; i < n + 15; ++i) {
    if (__open_pb_files(index, s, i)) return 0;
  }
  if (n + 15 < s.duration) {
    int next = __ss_pb_find_next_filename(s.day_path + "/" + s.event_name, n);
    PR_DEBUG("unnormel curPath[%s] curEvent[%s] curPbTimeValue[%d] curFileTimeSize[%d]", s.day_path.c_str(),
             s.event_name.c_str(), n, s.duration);
    if (next >= 0 && __open_pb_files(index, s, next, true)) return 0;
  }
  uint32_t key = s.event.end;
  PR_DEBUG("searchKey = %u", key);
  std::string day = DayPathOf(key);
  std::string name;
  if (!__ss_pb_search_event_dir(day, key, &name)) {
    PR_ERR("cant find file time[%u]", key);
    return -1;
  }
  PR_DEBUG("get fileName[%s]", name.c_str());
  // Durations over 3600 or unparsable are refused. A 0 in the name falls back to the largest slice
  // number.
  int duration = NameDuration(name);
  if (duration > 3600 || duration < 0) {
    PR_ERR("curFileTimeSize[%d]  error", duration);
    return -1;
  }
  if (duration == 0) {
    duration = __ss_pb_get_max_file_by_dir(day + "/" + name);
    if (duration == 0) {
      PR_ERR("get max file failed");
      return -1;
    }
  }
  // Restores the old day and name if slice 0 of the next event cannot be opened, so the session
  // keeps pointing at what it had.
  std::string saved_day = s.day_path, saved_name = s.event_name;
  s.day_path = day;
  s.event_name = name;
  PR_DEBUG("fopen file[%s]", SlicePath(day, name, 0).c_str());
  if (!__open_pb_files(index, s, 0)) {
    PR_ERR("file [%s] open failed", SlicePath(day, name, 0).c_str());
    s.day_path = saved_day;
    s.event_name = saved_name;
    return -1;
  }
  uint32_t type = 0;
  __get_info(day + "/" + name, &type, &s.codec);
  s.duration = duration;
  // Example: an event ending at second 100 followed by "0000000100_0030" gives the new event
  // {type, 100, 130}.
  s.event = {type, key, key + static_cast<uint32_t>(duration)};
  PR_NOTICE("next fragment info [%u-%u]", s.event.start, s.event.end);
  return 0;
}

// Reads a record header; 1 read, 0 end of file, -1 torn.
int ReadHeader(FILE* f, uint8_t header[SS_RECORD_HEADER_LEN]) {
  size_t n = fread(header, 1, SS_RECORD_HEADER_LEN, f);
  if (n == SS_RECORD_HEADER_LEN) return 1;
  return n == 0 ? 0 : -1;
}

// Header layout in native byte order: type, length, stamp, pts. The stamp is in milliseconds,
// since it is divided by 1000 and compared with second times.
void ParseHeader(const uint8_t* h, uint32_t* type, uint32_t* len, uint64_t* stamp, uint64_t* pts) {
  memcpy(type, h, 4);
  memcpy(len, h + 4, 4);
  memcpy(stamp, h + 8, 8);
  memcpy(pts, h + 16, 8);
}

// Positions the slice at the last I-frame before t (the first one when none
// is, the last when all are). 0 or -1.
int __ss_pb_seek_file(PlaybackSession& s, uint32_t t) {
  constexpr int kMaxI = 50;
  long offsets[kMaxI];
  uint64_t stamps[kMaxI];
  int count = 0;
  fseek(s.file, 0, SEEK_SET);
  for (;;) {
    long at = ftell(s.file);
    uint8_t h[SS_RECORD_HEADER_LEN];
    int r = ReadHeader(s.file, h);
    if (r == 0) break;
    if (r < 0) {
      PR_ERR("fread failed readLen[%d] sizeof[%d] errno[%d]", 0, SS_RECORD_HEADER_LEN, errno);
      break;
    }
    uint32_t type, len;
    uint64_t stamp, pts;
    ParseHeader(h, &type, &len, &stamp, &pts);
    if (len > SS_PB_SEEK_RECORD_MAX) {
      PR_ERR("date too big [%u]", len);
      return -1;
    }
    if (type == ORVI_IPC_FRAME_I) {
      if (count == kMaxI) {
        PR_WARN("INum[%d] overflow max[%d]", count, kMaxI);
        break;
      }
      offsets[count] = at;
      stamps[count] = stamp;
      ++count;
    }
    // A seek past the end succeeds, and the next header read then reports end of file.
    if (fseek(s.file, len, SEEK_CUR) != 0) break;
  }
  long target = 0;
  if (count > 0) {
    target = offsets[0];
    for (int i = 0; i < count; ++i)
      if (stamps[i] / 1000 < t) target = offsets[i];
  }
  return fseek(s.file, target, SEEK_SET) == 0 ? 0 : -1;
}

// Sleeps in 10 ms steps, returning early once the session resumes or stops. Example: 1000 ms is at
// most 100 steps.
void SleepWhile(PlaybackSession& s, int ms) {
  for (int i = 0; i < ms / 10 && s.run.load() == 1 && s.paused.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Tells the peer the fragment ended, then drops the file. The task then waits for a seek.
void EndOfRecording(int index, PlaybackSession& s) {
  PbFragment fragment{s.event.start, s.event.end};
  orvi_ipc_playback_send_fragment_end(index, &fragment);
  Forget(index, s);
}

// The session's frame loop. It reads under the lock but calls the callbacks without it, so pause,
// seek and resume are not held up by a slow receiver. A missing file or a pause makes the loop
// wait instead of exit.
void __ss_pb_video_task_cb(int index) {
  PlaybackSession& s = g_sessions[index];
  PR_NOTICE("pb:%d video task start", index);
  bool first = true;
  uint64_t prev_stamp = 0;
  Clock::time_point prev_send_end{};
  int64_t prev_send_ms = 0;
  bool skip_to_i = false;
  int bad_types = 0;
  uint32_t video_count = 0, audio_count = 0;
  int waiting = 0;  // what the task last waited for: 1 a resume, 2 a file (logged once)
  while (s.run.load() == 1) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.paused.load() != 0 || s.file == nullptr) {
      lock.unlock();
      if (s.paused.load() != 0) {
        if (waiting != 1) PR_DEBUG("PB Pause %u", static_cast<unsigned>(index));
        waiting = 1;
        SleepWhile(s, 1000);
      } else {
        if (waiting != 2) PR_DEBUG("PB[%u] Video File NOT OPEN", static_cast<unsigned>(index));
        waiting = 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    waiting = 0;
    uint8_t h[SS_RECORD_HEADER_LEN];
    if (ReadHeader(s.file, h) != 1) {
      PR_DEBUG("video cfg read failed readLen[%d]. maybe reach the end", 0);
      if (__ss_pb_move_to_next_file(index, s, s.slice + 1) != 0) EndOfRecording(index, s);
      continue;
    }
    uint32_t type, len;
    uint64_t stamp, pts;
    ParseHeader(h, &type, &len, &stamp, &pts);
    uint32_t max = MaxFrame();
    // The frame is skipped, and everything up to the next I-frame is skipped too. Failing to seek
    // past it drops the file until the next seek.
    if (len > max || len > s.send.size()) {
      PR_WARN("pb[%d] frame size too big[%u], max frame size[%u] sendbBuf size[%zu], should skip", index, len, max,
              s.send.size());
      skip_to_i = true;
      if (fseek(s.file, len, SEEK_CUR) != 0) CloseFiles(s);
      continue;
    }
    if (skip_to_i && type != ORVI_IPC_FRAME_I) {
      PR_DEBUG("pb[%d] skip_to_I_frame, skip frame type[%u]", index, type);
      if (fseek(s.file, len, SEEK_CUR) != 0) CloseFiles(s);
      continue;
    }
    skip_to_i = false;
    size_t got = fread(s.send.data(), 1, len, s.file);
    if (got != len) {
      // A torn frame ends this slice, as a torn header does.
      PR_ERR("video raw read failed len[%u] readLen[%zu]", len, got);
      if (__ss_pb_move_to_next_file(index, s, s.slice + 1) != 0) EndOfRecording(index, s);
      continue;
    }
    // Reaching play_over closes the event and reports finish, with the lock released first.
    if (s.play_over != 0 && stamp / 1000 >= s.play_over) {
      PR_NOTICE("play over time1[%llu] time2[%u]", static_cast<unsigned long long>(stamp), s.play_over);
      Forget(index, s);
      lock.unlock();
      if (s.finish) s.finish(index, 0, 0);
      continue;
    }
    uint32_t codec = s.codec;
    lock.unlock();
    if (!first) {
      // Example: stamps 1000 and 1040 ms, a 5 ms previous send and trim 0 give a 35 ms sleep.
      // Waits outside 1 to 80 ms, such as after a seek or a gap, are not slept.
      int64_t wait = static_cast<int64_t>(stamp) - static_cast<int64_t>(prev_stamp) - prev_send_ms - g_trim_ms.load();
      if (wait > 0 && wait <= 80) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    first = false;
    prev_stamp = stamp;
    Clock::time_point send_start = Clock::now();
    SsPbFrame frame{type, s.send.data(), len, 0, pts, stamp};
    if (type == ORVI_IPC_FRAME_AUDIO) {
      bad_types = 0;
      ++audio_count;
      if (s.muted.load() == 0 && s.audio) s.audio(index, &frame);
    } else if (type == ORVI_IPC_FRAME_P || type == ORVI_IPC_FRAME_I) {
      bad_types = 0;
      if (codec == 4) frame.type |= 0x100;
      if (s.video) s.video(index, &frame, stamp);
      if (++video_count % 200 == 0) PR_DEBUG("PB send videoCnt = %u audioCnt = %u", video_count, audio_count);
    } else {
      PR_WARN("not support type = %u", type);
      // Any audio or video frame resets the count, so only 500 unknown types in a row end the
      // loop.
      if (++bad_types >= 500) {
        PR_ERR("error num = %d,exit", bad_types);
        if (s.finish) s.finish(index, 0, 0);
        break;
      }
    }
    prev_send_end = Clock::now();
    // Time the callbacks took, deducted from the next wait so the pacing follows the stamps.
    prev_send_ms = std::chrono::duration_cast<std::chrono::milliseconds>(prev_send_end - send_start).count();
  }
  PR_NOTICE("pb:%d video quit while", index);
  // Releases the file and the playback mark under the lock, so a concurrent status call sees a
  // consistent session.
  std::lock_guard<std::mutex> lock(s.mutex);
  Forget(index, s);
}

// dl_state 0 is what lets orvi_ipc_ss_donwload_pre accept a new request.
void __ss_dl_clear(PlaybackSession& s) {
  s.dl_state = 0;
  s.dl_day_path.clear();
  s.dl_event_name.clear();
  s.dl_event_size = 0;
}

// Sends every record of slices 0 through dl_event_size-1 in order, passing over slices that cannot
// be opened and waiting 5 ms between frames. A torn or oversized record ends only its own slice. A
// failed send ends the whole download.
void __ss_download_task(int index) {
  PlaybackSession& s = g_sessions[index];
  PR_NOTICE("__begin");
  PR_DEBUG("max media name[%04d]", s.dl_event_size);
  std::vector<uint8_t> buffer(MaxFrame());
  bool failed = false;
  int i = 0;
  for (; i < s.dl_event_size && s.dl_run.load() == 1 && !failed; ++i) {
    FILE* f = OpenRegular(SlicePath(s.dl_day_path, s.dl_event_name, i));
    if (f == nullptr) continue;
    PR_DEBUG("open new file");
    while (s.dl_run.load() == 1) {
      if (s.dl_state.load() == 3) {
        PR_DEBUG("index[%d] cur pause", index);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      uint8_t h[SS_RECORD_HEADER_LEN];
      if (ReadHeader(f, h) != 1) break;
      // The first six words of the header are handed on as they are. words[1] is the record
      // length.
      uint32_t words[6];
      memcpy(words, h, sizeof(words));
      if (words[1] > buffer.size()) {
        PR_ERR("frame size too big[%u]", words[1]);
        break;
      }
      size_t got = fread(buffer.data(), 1, words[1], f);
      if (got != words[1]) {
        PR_ERR("video raw read failed len[%u] readLen[%zu]", words[1], got);
        break;
      }
      if (orvi_ipc_4_app_download_data(index, words, buffer.data()) != 0) {
        PR_ERR("download data failed, exit task");
        failed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fclose(f);
  }
  // Completion (100) is reported only when every slice was walked without a send failure and
  // without a stop.
  if (!failed && s.dl_run.load() == 1) {
    PR_DEBUG("i[%d] pMgr->dlEventSize[%d]", i, s.dl_event_size);
    PR_NOTICE("send stop to app");
    orvi_ipc_4_app_download_status(index, 100);
  }
  __ss_dl_clear(s);
}

// Starts the session's download task: 0, or -1 with the download cleared.
int __ss_dl_start(int index, PlaybackSession& s) {
  if (s.dl_task.joinable()) s.dl_task.join();
  s.dl_run = 1;
  try {
    s.dl_task = std::thread(__ss_download_task, index);
  } catch (...) {
    PR_ERR("task create failed");
    __ss_dl_clear(s);
    return -1;
  }
  return 0;
}

// dl_run is cleared before the join so the task's loops exit. The state then goes back to 0.
void StopDownload(PlaybackSession& s) {
  s.dl_run = 0;
  if (s.dl_task.joinable()) s.dl_task.join();
  __ss_dl_clear(s);
}

}  // namespace

// Sets bit d for each two-digit day directory d between 1 and 31, so bit 0 is never used. Example:
// "03" and "17" give 0x20008. A missing month gives mask 0 and still returns 0.
int orvi_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t* mask) {
  if (mask == nullptr || year < 1970 || year > 2200 || month < 1 || month > 12) return -2;
  *mask = 0;
  char path[SS_PATH_MAX + 16];
  snprintf(path, sizeof(path), "%s/%04u/%02u", ss_mgr().dcim_path, year, month);
  DIR* dir = ss_open_real_dir(path);
  if (dir != nullptr) {
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Days are named with two digits ("07"): "7" and "123" are not days.
      if (strlen(e->d_name) != 2) {
        PR_WARN("input fail.");
        continue;
      }
      int64_t d = ss_parse_number(e->d_name, 2);
      if (d < 0) {
        PR_WARN("input fail. %s", e->d_name);
        continue;
      }
      if (d < 1 || d > 31) {
        PR_WARN("find day:%d But Invalid", static_cast<int>(d));
        continue;
      }
      PR_DEBUG("find day:%d", static_cast<int>(d));
      *mask |= 1u << d;
    }
    closedir(dir);
  }
  PR_DEBUG("query_bymonth final:0x%x", *mask);
  return 0;
}

// Lists the day's real directories into a calloc'd result that the caller releases with
// orvi_ipc_pb_query_free_ts_arr. Names that are not 15 characters with '_' at index 10 are passed
// over. An event whose duration resolves to 0 is dropped.
int orvi_ipc_pb_query_by_day(int session, uint32_t year, uint32_t month, uint32_t day, SsPbDayResult** out) {
  if (out == nullptr || !ValidIndex(session) || year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 ||
      day > 31)
    return -2;
  *out = nullptr;
  std::string path = DayPath(year, month, day);
  PR_DEBUG("pbIdx[%d]query_byday:%s", session, path.c_str());
  std::vector<SsPbEvent> events;
  DIR* dir = ss_open_real_dir(path);
  if (dir == nullptr) {
    // Answered as empty; the directory (if any) is left as it is.
    PR_WARN("query_byday open fails. maybe not exist:%s", path.c_str());
  } else {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      names.push_back(e->d_name);
    }
    closedir(dir);
    PR_DEBUG("find total cnt:%zu", names.size());
    int max = ss_mgr().max_event_per_day.load();
    // Every directory counts here, not only well-formed event names. Going over max_event_per_day
    // answers -1 with *out left null.
    if (static_cast<int>(names.size()) > max) {
      PR_ERR("find total cnt:%zu too big [%d]", names.size(), max);
      return -1;
    }
    for (const auto& name : names) {
      if (name.size() != 15 || name[10] != '_') continue;
      int64_t start = ss_parse_number(name.substr(0, 10).c_str(), 10);
      int64_t duration = ss_parse_number(name.substr(11).c_str(), 4);
      if (start < 0 || duration < 0) {
        PR_WARN("file[%s] invTime[%d] err", name.c_str(), static_cast<int>(duration));
        continue;
      }
      if (duration == 0) duration = __ss_pb_get_max_file_by_dir(path + "/" + name);
      if (duration == 0) continue;
      uint32_t type = 0, codec = 0;
      __get_info(path + "/" + name, &type, &codec);
      SsPbEvent ev{type, static_cast<uint32_t>(start), static_cast<uint32_t>(start + duration)};
      events.push_back(ev);
      // Remembers the latest end for this session. The next start uses it as the play_over limit.
      if (ev.end > g_latest_end[session].load()) g_latest_end[session] = ev.end;
    }
  }
  // The result type holds one event itself, so n events need n-1 more. An empty day still gets a
  // result, with count 0.
  size_t bytes = sizeof(SsPbDayResult) + (events.empty() ? 0 : events.size() - 1) * sizeof(SsPbEvent);
  SsPbDayResult* result = static_cast<SsPbDayResult*>(calloc(1, bytes));
  if (result == nullptr) return -3;
  result->count = static_cast<uint32_t>(events.size());
  for (size_t i = 0; i < events.size(); ++i) result->events[i] = events[i];
  PR_DEBUG("Get Success. Final Cnt:%u", result->count);
  *out = result;
  return 0;
}

int orvi_ipc_pb_query_free_ts_arr(SsPbDayResult* result) {
  if (result == nullptr) {
    PR_ERR("Input Is NULL");
    return -2;
  }
  free(result);
  return 0;
}

// A second start on a session in use only refreshes play_over and resumes, keeping its callbacks.
// A new session's task starts without a file and plays once a seek opens one.
int orvi_ipc_ss_pb_start(int session, SsPbFinishCb finish, SsPbVideoCb video, SsPbAudioCb audio) {
  if (!ValidIndex(session)) return -2;
  PR_NOTICE("start pb:%d", session);
  PlaybackSession& s = g_sessions[session];
  if (s.in_use.load()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.play_over = g_latest_end[session].load();
    s.paused = 0;
    PR_DEBUG("pb[%d] already start", session);
    return 0;
  }
  s.finish = finish;
  s.video = video;
  s.audio = audio;
  s.send.assign(MaxFrame(), 0);
  s.play_over = g_latest_end[session].load();
  s.paused = 0;
  s.muted = 0;
  s.event = {};
  s.event_name.clear();
  // in_use is set before the thread exists and reset if creating it throws.
  s.in_use = 1;
  s.run = 1;
  try {
    s.task = std::thread(__ss_pb_video_task_cb, session);
  } catch (...) {
    PR_ERR("Create PB Video Thread Fail. %d %u", -1, session);
    s.in_use = 0;
    return -1;
  }
  PR_NOTICE("start pb:%d success", session);
  return 0;
}

int orvi_ipc_ss_pb_seek(int session, const SsPbEvent* event, uint32_t time) {
  if (!ValidIndex(session) || event == nullptr) return -2;
  PlaybackSession& s = g_sessions[session];
  if (!s.in_use.load()) return -2;
  if (time < event->start || time > event->end) {
    PR_ERR("seek pb:%d to %u [%u %u] param error", session, time, event->start, event->end);
    return -1;
  }
  PR_NOTICE("seek pb:%d to %u [%u %u]", session, time, event->start, event->end);
  // Starts nine slices before the target so an earlier I-frame is likely in reach. Example: start
  // 100, time 125 gives slice 16. Times within 10 s of the start give slice 0.
  int first = time - event->start < 10 ? 0 : static_cast<int>(time - event->start - 9);
  std::lock_guard<std::mutex> lock(s.mutex);
  // The event is looked up again only when none is open or a different one is asked for. Otherwise
  // the current day and name are reused.
  if (s.event_name.empty() || event->start != s.event.start || event->end != s.event.end) {
    PR_DEBUG("seek to anothere file.");
    CloseFiles(s);
    std::string day = DayPathOf(event->start);
    std::string name;
    if (!__ss_pb_search_event_dir(day, event->start, &name)) {
      PR_ERR("cant find file time[%u]", event->start);
      return -1;
    }
    PR_DEBUG("pb_idx[%d]get fileName[%s]", session, name.c_str());
    PR_DEBUG("pb_idx[%d]p_pb_mgr->curFilePath = %s curDir = %s", session, (day + "/" + name).c_str(), day.c_str());
    int duration = NameDuration(name);
    // A name's duration may exceed the longest event by at most one slice length.
    int limit = ss_mgr().max_event_len.load() + ss_mgr().slice_duration.load();
    if (duration < 0 || duration > limit) {
      PR_ERR("pb_idx[%d]curFileTimeSize[%d]  error", session, duration);
      return -1;
    }
    if (duration == 0) duration = __ss_pb_get_max_file_by_dir(day + "/" + name);
    __ss_pb_set_codec(session, day + "/" + name);
    s.day_path = day;
    s.event_name = name;
    s.duration = duration;
    PR_DEBUG("pb_idx[%d]get eventtime = %d", session, duration);
  }
  s.event = *event;
  if (__ss_pb_move_to_next_file(session, s, first) != 0 || s.file == nullptr) {
    PR_ERR("pb_idx[%d]no suit file", session);
    return -1;
  }
  // A failed in-slice seek leaves no file, so the task waits rather than play from a wrong place.
  if (__ss_pb_seek_file(s, time) != 0) {
    PR_ERR("__ss_pb_seek_file failed [%d] time[%u]", -1, time);
    CloseFiles(s);
    return -1;
  }
  PR_NOTICE("pb_idx[%d]seek success", session);
  return 0;
}

// 0 mutes and 1 unmutes audio. 2 pauses, saving the offset and closing the slice. 3 resumes,
// reopening the same slice at that offset. An unknown status is logged but still returns 0.
int orvi_ipc_ss_pb_set_status(int session, int status) {
  if (!ValidIndex(session)) {
    PR_ERR("input pb idx is invalid %d %d", session, status);
    return -2;
  }
  PlaybackSession& s = g_sessions[session];
  if (!s.in_use.load()) {
    PR_ERR("curr pb %d not inited.", session);
    return -2;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (status) {
    case 0:
      s.muted = 1;
      break;
    case 1:
      s.muted = 0;
      break;
    case 2:
      s.paused = 1;
      if (s.file != nullptr) {
        s.saved_offset = static_cast<uint32_t>(ftell(s.file));
        PR_DEBUG("curPbFileSeek[%u]", s.saved_offset);
        CloseFiles(s);
      }
      break;
    case 3: {
      s.paused = 0;
      // Nothing is reopened when no event was chosen or a file is still open.
      if (s.event_name.empty() || s.file != nullptr) break;
      std::string path = SlicePath(s.day_path, s.event_name, s.slice);
      PR_DEBUG("abs file[%s] seek[%u]", path.c_str(), s.saved_offset);
      s.file = OpenRegular(path);
      if (s.file == nullptr) {
        PR_ERR("pb file[%s] open failed", path.c_str());
      } else if (fseek(s.file, s.saved_offset, SEEK_SET) != 0) {
        PR_ERR("pb file[%s] fseek failed", path.c_str());
        CloseFiles(s);
      }
      break;
    }
    default:
      PR_ERR("pb:%d status err %d", session, status);
      break;
  }
  return 0;
}

// run = 2 makes the task's loop end, and the join waits for it to release its file. The download
// is stopped too, and the send buffer is freed. This works whether or not the session was in use.
int orvi_ipc_ss_pb_stop(int session) {
  if (!ValidIndex(session)) return -2;
  PlaybackSession& s = g_sessions[session];
  if (s.task.joinable()) {
    PR_NOTICE("curr video thread not null. delete pb:%d", session);
    s.run = 2;
    s.task.join();
    PR_NOTICE("video task stop over");
  }
  StopDownload(s);
  s.send.clear();
  s.send.shrink_to_fit();
  s.in_use = 0;
  s.paused = 0;
  s.saved_offset = 0;
  PR_NOTICE("stop pb:%d", session);
  return 0;
}

int orvi_ipc_ss_pb_stop_all(void) {
  PR_NOTICE("stop all pb videos");
  for (int i = 0; i < SS_PB_SESSIONS; ++i) orvi_ipc_ss_pb_stop(i);
  // Without these ends, the next start has no play_over limit until another day query.
  for (auto& end : g_latest_end) end = 0;
  return 0;
}

int orvi_ipc_ss_pb_accelerate_send_frame(int ms) {
  if (ms < -10 || ms > 50) {
    PR_ERR("time_ms should in [-10,50]");
    return -1;
  }
  PR_NOTICE("set pb frame accelerate time_ms %d -> %d", g_trim_ms.load(), ms);
  g_trim_ms = ms;
  return 0;
}

// request[1] is the event start second, and no other word is read here. Only one download per
// session at a time: dl_state must be 0.
int orvi_ipc_ss_donwload_pre(int session, const uint32_t* request) {
  if (request == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  if (!ValidIndex(session)) return -2;
  PlaybackSession& s = g_sessions[session];
  if (s.dl_state.load() != 0) {
    PR_ERR("curr pb %d already start[%d].", session, s.dl_state.load());
    return -2;
  }
  uint32_t start = request[1];
  std::string day = DayPathOf(start);
  std::string name;
  if (!__ss_pb_search_event_dir(day, start, &name)) {
    PR_ERR("cant find file time[%u]", start);
    return -1;
  }
  PR_DEBUG("abs_file[%s/%s]", day.c_str(), name.c_str());
  s.dl_day_path = day;
  s.dl_event_name = name;
  // Example: "…_0030" gives 30 slices, numbered 0 through 29.
  s.dl_event_size = NameDuration(name);
  PR_DEBUG("dlEventSize [%d]", s.dl_event_size);
  if (s.dl_event_size <= 0) {
    // Slice numbers start at 0: the largest one is tried as well.
    s.dl_event_size = __ss_pb_get_max_file_by_dir(day + "/" + name) + 1;
    PR_DEBUG("get max size = %d", s.dl_event_size);
  }
  return 0;
}

// Setting the current state again returns -1. 1 starts the task, while 2 and 3 only store the
// state, with 3 pausing the task. 5 stops and clears, ending at 0.
int orvi_ipc_ss_download_set_status(int session, int status) {
  if (!ValidIndex(session)) return -2;
  PlaybackSession& s = g_sessions[session];
  if (!s.in_use.load()) {
    PR_ERR("pb index[%d] not init", session);
    return -2;
  }
  int old = s.dl_state.load();
  if (old == status) {
    PR_ERR("stat already set [%d]", status);
    return -1;
  }
  PR_DEBUG("index[%d] recv cmd[%d]", session, status);
  switch (status) {
    case 1:
      s.dl_state = 1;
      return __ss_dl_start(session, s);
    case 2:
    case 3:
      s.dl_state = status;
      return 0;
    case 4:
      s.dl_state = 4;
      // State 4 is stored even when the download was not paused, yet the call then reports -1.
      if (old != 3) {
        PR_ERR("index [%d] cur not in pause", session);
        return -1;
      }
      return 0;
    case 5:
      s.dl_state = 5;
      StopDownload(s);
      return 0;
    default:
      PR_ERR("not support stat[%d]", status);
      return -1;
  }
}

// Read without the session lock; 0 for a bad index.
uint32_t orvi_ipc_ss_pb_saved_offset(int session) {
  return ValidIndex(session) ? g_sessions[session].saved_offset : 0;
}

int orvi_ipc_ss_pb_muted(int session) { return ValidIndex(session) ? g_sessions[session].muted.load() : 0; }
