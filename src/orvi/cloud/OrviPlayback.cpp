// The recording index and the SD playback for the app. The recording tree is
// outside input: symbolic links are not followed, names must be recordings,
// sample lengths are checked before any byte is read. One playback at a time;
// its thread is joined only by StartPlayback and StopPlayback (under one
// lock), never by itself, so exactly one owner ends it.
#include "orvi/cloud/OrviPlayback.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "Common/ThreadUtil.h"
#include "mp4v2/mp4v2.h"
#include "orvi/OrviSDCard.h"
#include "orvi/cloud/OrviSystemHooks.h"
#include "orvi_ipc_sdk/orvi_ipc_media.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "platform/Paths.h"

namespace {

// Recordings of 120 s or more, by the times in their names, are left out of the day table.
constexpr uint32_t kMaxSeconds = 120;
// The Annex B start code that replaces each NAL length prefix and goes ahead of each parameter
// set.
const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Guards day_table, which SeekFileInfoByDate replaces while the playback thread and StartDownload
// read it.
std::mutex table_lock;
// The last queried day's recordings in name order; each entry's index is its position here.
std::vector<DayEntry> day_table;

struct Playback {
  std::mutex owner;  // start and stop, and the thread handle
  std::thread thread;
  // Cleared to ask the thread to stop, and by the thread itself when it ends.
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  // The client the thread sends to; -1 when no client owns the playback.
  std::atomic<int> client{-1};
  // Position in day_table of the recording being played; the thread advances it to the next
  // recording.
  size_t index = 0;
};
// Never destroyed: a thread still running at exit must not end the process
// from a destructor.
Playback& playback = *new Playback;

// The download of one recording's file to a client's download channel.
struct Download {
  std::mutex owner;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<int> client{-1};
};
// Kept for the process's lifetime for the same reason as the playback.
Download& download = *new Download;
// Bytes read and sent per download piece.
constexpr uint32_t kDownloadChunk = 32768;
// Pause between playback send steps; each step sends at most one video and one audio sample. Set
// by Orvi_SetPlaybackStepMs.
std::atomic<uint32_t> step_ms{10};

// lstat, so a symbolic link is never taken for a file or a folder.
bool IsRegular(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ValidDate(int year, int month, int day) {
  // A range check only: day 31 passes for any month.
  return year >= 1970 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  // Little-endian: 1 becomes the bytes 01 00 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t TrackMs(MP4FileHandle file, MP4TrackId track, MP4Timestamp t) {
  uint32_t scale = MP4GetTrackTimeScale(file, track);
  // Track time to milliseconds: 180000 at a scale of 90000 gives 2000 ms; a zero scale gives 0.
  return scale != 0 ? t * 1000 / scale : 0;
}

uint32_t IntervalMs(MP4FileHandle file, MP4TrackId track, uint32_t samples) {
  uint32_t scale = MP4GetTrackTimeScale(file, track);
  if (scale == 0 || samples == 0) return 0;
  // Mean sample spacing: a track of 900000 ticks at 90000 per second with 250 samples gives 10 s /
  // 250 = 40 ms.
  return static_cast<uint32_t>(static_cast<double>(MP4GetTrackDuration(file, track)) / scale * 1000.0 / samples);
}

// The first parameter set of each array, freed here.
std::string First(uint8_t** sets, uint32_t* sizes) {
  std::string out;
  // Only the first set is kept, copied with its length; null arrays give an empty string.
  if (sets != nullptr && sets[0] != nullptr && sizes != nullptr) out.assign(reinterpret_cast<char*>(sets[0]), sizes[0]);
  return out;
}

// One open recording and where the thread stands in it.
struct Cursor {
  Mp4Header header{};
  DayEntry entry;
  // Next sample ids to send; MP4 sample ids start at 1.
  uint32_t video_next = 1;
  uint32_t audio_next = 1;
  uint64_t base_ms = 0;          // time stamp of the first video sample sent
  MP4Timestamp video_origin = 0;  // its track time
  bool video_done = false;
  bool audio_done = false;
};

bool OpenCursor(const DayEntry& entry, uint32_t skip_s, Cursor* c) {
  // Any file the cursor held is closed before the cursor is reused.
  CloseMP4Header(&c->header);
  *c = Cursor();
  c->entry = entry;
  if (ReadMP4Header(entry.path.c_str(), &c->header) != 0) return false;
  MP4FileHandle file = c->header.handle;
  // Samples to skip: 5 s at 40 ms per sample is 125, so video_next becomes 126; a skip past the
  // last sample plays from the start.
  uint32_t first = c->header.video_interval_ms != 0 ? skip_s * 1000 / c->header.video_interval_ms : 0;
  if (first >= c->header.video_samples) first = 0;
  // The skipped samples' durations give the time of the first one sent.
  uint64_t skipped = 0;
  for (uint32_t id = 1; id <= first; ++id) {
    MP4Duration duration = 0;
    uint8_t* none = nullptr;
    uint32_t size = 0;
    if (MP4ReadSample(file, c->header.video_track, id, &none, &size, nullptr, &duration, nullptr, nullptr)) {
      skipped += duration;
    }
    MP4Free(none);
  }
  uint64_t skipped_ms = TrackMs(file, c->header.video_track, skipped);
  printf("%d %lld\r\n", static_cast<int>(first), static_cast<long long>(skipped_ms));
  c->video_next = first + 1;
  c->video_origin = skipped;
  // Wall time of the first sent sample: the recording's UTC start plus the skipped time.
  c->base_ms = static_cast<uint64_t>(entry.start_utc) * 1000 + skipped_ms;
  c->video_done = c->header.video_samples == 0;
  c->audio_done = c->header.audio_track == MP4_INVALID_TRACK_ID || c->header.audio_samples == 0;
  if (!c->audio_done && c->header.audio_interval_ms != 0) {
    // Audio starts at the same time: 5000 ms skipped at 20 ms per sample starts at sample 251;
    // past the last sample there is no audio.
    c->audio_next = static_cast<uint32_t>(skipped_ms / c->header.audio_interval_ms) + 1;
    if (c->audio_next > c->header.audio_samples) c->audio_done = true;
  }
  return true;
}

// Sends the next video sample; the sender's result (1 when nothing was sent).
int SendVideo(Cursor* c, int client) {
  MP4FileHandle file = c->header.handle;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  MP4Timestamp start = 0;
  bool sync = false;
  // The id advances before the read, so a sample that cannot be read is passed over rather than
  // retried.
  uint32_t id = c->video_next++;
  if (c->video_next > c->header.video_samples) c->video_done = true;
  if (!MP4ReadSample(file, c->header.video_track, id, &bytes, &size, &start, nullptr, nullptr, &sync)) return 1;
  int ret = 1;
  // Samples under five bytes are passed over silently; longer ones must convert wholly or are
  // dropped with a log.
  if (size >= 5 && LengthPrefixedToAnnexB(bytes, size) == 0) {
    std::vector<uint8_t> frame;
    // Key frames carry the parameter sets (VPS, then SPS and PPS) ahead of the sample, each behind
    // a start code; empty sets are left out.
    if (sync) {
      for (const std::string* set : {&c->header.vps, &c->header.sps, &c->header.pps}) {
        if (set->empty()) continue;
        frame.insert(frame.end(), kStartCode, kStartCode + 4);
        frame.insert(frame.end(), set->begin(), set->end());
      }
    }
    frame.insert(frame.end(), bytes, bytes + size);
    // Time since the first sent sample is added to base_ms; a sample stamped before that origin
    // counts as 0.
    uint64_t ms = c->base_ms + TrackMs(file, c->header.video_track, start - std::min(start, c->video_origin));
    // Codec field 4 for H.265 files and 2 otherwise; the time goes once multiplied by 1000 and
    // once in milliseconds.
    PbVideoFrame out{c->header.h265 ? 4u : 2u, sync ? 1u : 0u, frame.data(), static_cast<uint32_t>(frame.size()),
                     ms * 1000, ms};
    ret = orvi_ipc_playback_send_video_frame(client, &out);
    if (ret == -6) {
      // Not sent: the session stopped playing (or paused under the sample).
      c->video_next = id;
      c->video_done = false;
    }
  } else if (size >= 5) {
    printf("Err:sample %u of %s is malformed: dropped\r\n", id, c->entry.path.c_str());
  }
  MP4Free(bytes);
  return ret;
}

int SendAudio(Cursor* c, int client) {
  MP4FileHandle file = c->header.handle;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  MP4Timestamp start = 0;
  uint32_t id = c->audio_next++;
  if (c->audio_next > c->header.audio_samples) c->audio_done = true;
  if (!MP4ReadSample(file, c->header.audio_track, id, &bytes, &size, &start, nullptr, nullptr, nullptr)) return 1;
  // Audio time is counted from the recording's start, since audio began at the sample matching the
  // skipped time.
  uint64_t ms = static_cast<uint64_t>(c->entry.start_utc) * 1000 + TrackMs(file, c->header.audio_track, start);
  // The recorder writes 16-bit linear PCM at 8000 Hz into this track.
  PbAudioFrame out{ORVI_IPC_CODEC_AUDIO_PCM, 8000, 16, 0, bytes, size, ms * 1000, ms};
  int ret = orvi_ipc_playback_send_audio_frame(client, &out);
  if (ret == -6) {
    c->audio_next = id;
    c->audio_done = false;
  }
  MP4Free(bytes);
  return ret;
}

// -6 (the session does not play) ends the playback unless it is paused: the
// app's pause may come between the pause check and the send.
bool SessionGone(int ret) { return (ret == -6 && !playback.paused.load()) || ret == -2 || ret == -1; }

void PlaybackThread(uint32_t skip_s) {
  SetThreadName("sd_playback");
  Cursor c;
  // Read once: a later StartPlayback starts a new thread rather than changing this one's client.
  int client = playback.client;
  bool opened = false;
  {
    std::lock_guard<std::mutex> guard(table_lock);
    // An index past the table (the table was replaced after the start) opens nothing, and the
    // finish is sent at once.
    if (playback.index < day_table.size()) opened = OpenCursor(day_table[playback.index], skip_s, &c);
  }
  bool finished = !opened;
  // Each step sends the next video sample and then the next audio sample, so the two tracks
  // interleave sample by sample.
  while (playback.running.load() && !finished) {
    if (playback.paused.load()) {
      SleepMs(20);
      continue;
    }
    int ret = c.video_done ? 0 : SendVideo(&c, client);
    if (SessionGone(ret)) break;
    // No audio after a video -6, which can only reach this point while paused.
    if (ret != -6 && !c.audio_done) ret = SendAudio(&c, client);
    if (SessionGone(ret)) break;
    // -6 while paused: back to the pause wait without sleeping.
    if (ret == -6) continue;
    if (c.video_done && c.audio_done) {
      DayEntry next;
      bool more = false;
      {
        std::lock_guard<std::mutex> guard(table_lock);
        // The next recording of the day plays from its start; after the last one, or one that will
        // not open, the playback is finished.
        if (playback.index + 1 < day_table.size()) {
          next = day_table[++playback.index];
          more = true;
        }
      }
      if (!more || !OpenCursor(next, 0, &c)) finished = true;
      continue;
    }
    SleepMs(step_ms.load());
  }
  CloseMP4Header(&c.header);
  // Finish is sent only when the recordings ran out; a stop or a lost session sends none.
  if (finished && playback.running.load()) {
    printf("Dbg:playback of the day finished\r\n");
    orvi_ipc_playback_send_finish(client);
  }
  // The thread object stays joinable until StopLocked joins it.
  playback.running = false;
}

// With the owner lock held.
void StopLocked() {
  // Cleared before the join so the thread's loop ends.
  playback.running = false;
  if (playback.thread.joinable()) {
    playback.thread.join();
    // Caches are dropped only after a thread actually ran.
    Orvi_DropCaches();
  }
  playback.paused = false;
  // So the old client's pause or stop no longer matches.
  playback.client = -1;
}

// Sends the file in pieces (piece header words: 0, size, offset as u64, file
// size as u64), then the finished status. A failed send ends it: the
// senders have told the app.
void DownloadThread(std::string path, int client) {
  SetThreadName("sd_download");
  FILE* file = fopen(Plat_Path(path).c_str(), "rb");
  if (file == nullptr) {
    printf("Err:download cannot open %s\r\n", path.c_str());
    download.running = false;
    return;
  }
  // The file's size, found by seeking to its end and back.
  fseeko(file, 0, SEEK_END);
  uint64_t total = static_cast<uint64_t>(ftello(file));
  fseeko(file, 0, SEEK_SET);
  printf("Dbg:download %s %llu bytes to client %d\r\n", path.c_str(), static_cast<unsigned long long>(total), client);
  std::vector<uint8_t> chunk(kDownloadChunk);
  uint64_t offset = 0;
  bool failed = false;
  while (download.running.load() && offset < total) {
    if (download.paused.load()) {
      SleepMs(20);
      continue;
    }
    size_t n = fread(chunk.data(), 1, chunk.size(), file);
    // Zero bytes before the total is reached counts as a failed read: no finished status is sent.
    if (n == 0) {
      printf("Err:download read failed at %llu\r\n", static_cast<unsigned long long>(offset));
      failed = true;
      break;
    }
    // Offset and size each go as low then high 32 bits: an offset of 0x100008000 sends 0x8000 then
    // 1.
    const uint32_t desc[6] = {0,
                              static_cast<uint32_t>(n),
                              static_cast<uint32_t>(offset),
                              static_cast<uint32_t>(offset >> 32),
                              static_cast<uint32_t>(total),
                              static_cast<uint32_t>(total >> 32)};
    if (orvi_ipc_4_app_download_data(client, desc, chunk.data()) != 0) {
      failed = true;
      break;
    }
    offset += n;
  }
  fclose(file);
  // Finished only when every byte went out and no stop came.
  if (!failed && offset == total && download.running.load()) {
    printf("Dbg:download of %s finished\r\n", path.c_str());
    orvi_ipc_4_app_download_status(client, 100);
  }
  download.running = false;
}

void StopDownloadLocked() {
  // Paused is cleared so the next download starts unpaused; the loop checks running first, so a
  // paused thread still ends.
  download.running = false;
  download.paused = false;
  if (download.thread.joinable()) download.thread.join();
  download.client = -1;
}

}  // namespace

// Each four-byte big-endian length becomes a start code in place, and the NALs must fill the
// sample exactly. For 10 bytes, 00 00 00 06 and six bytes, at reaches 10 and 0 is returned; a
// length of 7 would pass the end and give -1.
int LengthPrefixedToAnnexB(uint8_t* data, uint32_t size) {
  if (data == nullptr) return -1;
  uint32_t at = 0;
  while (at < size) {
    if (size - at < 4) return -1;
    uint32_t length = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                      static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    // A zero length or one past the end fails; any prefixes before it have already been rewritten.
    if (length == 0 || length > size - at - 4) return -1;
    memcpy(data + at, kStartCode, 4);
    at += 4 + length;
  }
  // An empty sample fails too.
  return at == size && size > 0 ? 0 : -1;
}

int SeekFileByMonth(MonthQuery* query) {
  // Year and month are checked with day 1.
  if (query == nullptr || !ValidDate(query->year, query->month, 1)) return -1;
  std::string root = Plat_Path(kRecordRoot);
  DIR* folder = opendir(root.c_str());
  if (folder == nullptr) {
    printf("fail to open dir\r\n");
    return -1;
  }
  char prefix[16];
  snprintf(prefix, sizeof(prefix), "%04d%02d", query->year, query->month);
  for (;;) {
    // errno is reset before each read, so a null return after an error can be told from the end of
    // the folder.
    errno = 0;
    struct dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    printf("d_type = %d\r\n", entry->d_type);
    const char* name = entry->d_name;
    // Only eight-character names starting with this year and month and ending in two digits count,
    // and only if they are real folders.
    if (strlen(name) != 8 || strncmp(name, prefix, 6) != 0) continue;
    if (name[6] < '0' || name[6] > '9' || name[7] < '0' || name[7] > '9') continue;
    if (!IsFolder(root + "/" + name)) continue;
    int day = atoi(name + 6);
    // A name ending in 15 sets bit 15; bits are only added to what the caller passed in.
    if (day >= 0 && day <= 31) query->day_bitmap |= 1u << day;
  }
  int read_error = errno;
  closedir(folder);
  if (read_error != 0) {
    printf("fail to read dir\r\n");
    return -1;
  }
  return 0;
}

int SeekFileInfoByDate(DayQuery* query) {
  if (query == nullptr) return -1;
  // Reset first, so a null answer later means only a failed allocation.
  query->answer = nullptr;
  query->answer_len = 0;
  std::vector<DayEntry> table;
  if (ValidDate(query->year, query->month, query->day)) {
    char day_dir[64];
    snprintf(day_dir, sizeof(day_dir), "%s/%04d%02d%02d", kRecordRoot, query->year, query->month, query->day);
    printf("Open %s/\r\n", day_dir);
    std::string dir = Plat_Path(day_dir);
    std::vector<std::string> names;
    if (IsFolder(dir)) {
      DIR* folder = opendir(dir.c_str());
      while (folder != nullptr) {
        struct dirent* entry = readdir(folder);
        if (entry == nullptr) break;
        // Only regular files by lstat; links and subfolders are skipped.
        if (IsRegular(dir + "/" + entry->d_name)) names.push_back(entry->d_name);
      }
      if (folder != nullptr) closedir(folder);
    }
    // Name order gives the table its order and each entry its index.
    std::sort(names.begin(), names.end());
    table.reserve(names.size());  // never more entries than files counted
    int32_t zone = Orvi_GetTimeZoneOffset();
    for (const std::string& name : names) {
      int t[6];
      // Names that are not recordings are skipped; t holds start hour, minute and second, then end
      // hour, minute and second.
      if (!ParseRecordingName(name.c_str(), t)) continue;
      struct tm start_tm {};
      start_tm.tm_year = query->year - 1900;
      start_tm.tm_mon = query->month - 1;
      start_tm.tm_mday = query->day;
      struct tm end_tm = start_tm;
      start_tm.tm_hour = t[0];
      start_tm.tm_min = t[1];
      start_tm.tm_sec = t[2];
      end_tm.tm_hour = t[3];
      end_tm.tm_min = t[4];
      end_tm.tm_sec = t[5];
      // The clock and the names hold local time.
      long long start = static_cast<long long>(timegm(&start_tm));
      long long end = static_cast<long long>(timegm(&end_tm));
      // An end not after the start, negative times, and lengths of 120 s or more are left out.
      if (start < 0 || end < 0 || start >= end || end - start >= kMaxSeconds) continue;
      DayEntry entry;
      entry.index = static_cast<uint32_t>(table.size());
      // The zone offset turns the local times into UTC: with an offset of 3600, a name read as
      // 10:00 becomes 09:00 UTC.
      entry.start_utc = static_cast<uint32_t>(start - zone);
      entry.end_utc = static_cast<uint32_t>(end - zone);
      entry.path = std::string(day_dir) + "/" + name;
      table.push_back(entry);
    }
  }
  std::vector<uint8_t> answer;
  // Answer: the count, then per recording a 0 word, its UTC start and its UTC end, all
  // little-endian.
  PutU32(&answer, static_cast<uint32_t>(table.size()));
  for (const DayEntry& entry : table) {
    PutU32(&answer, 0);
    PutU32(&answer, entry.start_utc);
    PutU32(&answer, entry.end_utc);
  }
  query->answer = static_cast<uint8_t*>(malloc(answer.size()));
  if (query->answer != nullptr) {
    memcpy(query->answer, answer.data(), answer.size());
    query->answer_len = static_cast<uint32_t>(answer.size());
  }
  {
    std::lock_guard<std::mutex> guard(table_lock);
    // Replaced even when empty, so an invalid or empty day clears the playable list.
    day_table = table;
  }
  // An empty day returns -1 but still leaves an answer holding a count of 0.
  if (table.empty()) return -1;
  printf("PlayFileCount = %d\r\n", static_cast<int>(table.size()));
  return 0;
}

// Copies at most max entries into out, which must hold that many.
int Orvi_DayTable(DayEntry* out, int max) {
  std::lock_guard<std::mutex> guard(table_lock);
  int n = 0;
  for (const DayEntry& entry : day_table) {
    if (n >= max) break;
    out[n++] = entry;
  }
  return n;
}

int ReadMP4Header(const char* path, Mp4Header* header) {
  *header = Mp4Header();
  // On success the handle stays open in the header and is closed by CloseMP4Header.
  MP4FileHandle file = MP4Read(Plat_Path(path).c_str());
  if (file == MP4_INVALID_FILE_HANDLE) {
    printf("Read error....%s\r\n", path);
    return -1;
  }
  uint32_t tracks = MP4GetNumberOfTracks(file, nullptr, 0);
  printf("filename:%s\r\n", path);
  printf("numTracks:%d\r\n", static_cast<int>(tracks));
  for (uint32_t i = 0; i < tracks; ++i) {
    MP4TrackId track = MP4FindTrackId(file, static_cast<uint16_t>(i), nullptr, 0);
    const char* type = MP4GetTrackType(file, track);
    if (type == nullptr) continue;
    uint32_t samples = MP4GetTrackNumberOfSamples(file, track);
    // The first video track with H.264 or H.265 parameter sets is used; later video tracks are
    // ignored.
    if (strcmp(type, "vide") == 0 && header->video_track == MP4_INVALID_TRACK_ID) {
      uint8_t **sps = nullptr, **pps = nullptr, **vps = nullptr;
      uint32_t *sps_len = nullptr, *pps_len = nullptr, *vps_len = nullptr;
      if (MP4GetTrackH264SeqPictHeaders(file, track, &sps, &sps_len, &pps, &pps_len)) {
        header->sps = First(sps, sps_len);
        header->pps = First(pps, pps_len);
        MP4FreeH264SeqPictHeaders(sps, sps_len, pps, pps_len);
      } else {
        printf("Cannot Find sps|pps, IsNot H264\r\n");
        if (!MP4GetTrackH265SeqPictHeaders(file, track, &vps, &vps_len, &sps, &sps_len, &pps, &pps_len)) {
          printf("Cannot Find vps|sps|pps, IsNot H265\r\n");
          // A video track with neither kind of parameter sets is skipped, so a later one can still
          // be taken.
          continue;
        }
        header->vps = First(vps, vps_len);
        header->sps = First(sps, sps_len);
        header->pps = First(pps, pps_len);
        header->h265 = 1;
        MP4FreeH265SeqPictHeaders(vps, vps_len, sps, sps_len, pps, pps_len);
      }
      header->video_track = track;
      header->video_samples = samples;
      header->video_interval_ms = IntervalMs(file, track, samples);
      printf("%s FrameScale is %d numSamples is %d\r\n", type, static_cast<int>(header->video_interval_ms),
             static_cast<int>(samples));
    } else if (strcmp(type, "priv") == 0 && header->audio_track == MP4_INVALID_TRACK_ID) {
      header->audio_track = track;
      header->audio_samples = samples;
      header->audio_interval_ms = IntervalMs(file, track, samples);
      printf("%s FrameScale is %d numSamples is %d\r\n", type, static_cast<int>(header->audio_interval_ms),
             static_cast<int>(samples));
    }
  }
  // Without a usable video track the file is closed and the header left empty.
  if (header->video_track == MP4_INVALID_TRACK_ID) {
    MP4Close(file, 0);
    *header = Mp4Header();
    return -1;
  }
  header->handle = file;
  return 0;
}

void CloseMP4Header(Mp4Header* header) {
  // Also fine on a header never opened, since a null handle is skipped.
  if (header->handle != nullptr) MP4Close(header->handle, 0);
  *header = Mp4Header();
}

int StartPlayback(uint32_t play_time, uint32_t start, uint32_t end, int client) {
  // Under the owner lock any earlier playback is stopped and joined before the new one is set up.
  std::lock_guard<std::mutex> owner(playback.owner);
  StopLocked();
  printf("%d %d\r\n", static_cast<int>(start), static_cast<int>(end));
  size_t index = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(table_lock);
    for (const DayEntry& entry : day_table) {
      // Only a recording matching both times exactly can be played.
      if (entry.start_utc == start && entry.end_utc == end) {
        index = entry.index;
        found = true;
        break;
      }
    }
  }
  if (!found) return -1;
  // Skip only when the play time lies strictly inside: start 1000, end 1060, play 1030 gives 30 s;
  // otherwise play from the recording's beginning.
  uint32_t skip = play_time > start && play_time < end ? play_time - start : 0;
  printf("Skip Time = %d\r\n", static_cast<int>(skip));
  // Set before the thread starts, since the thread reads them.
  playback.client = client;
  playback.index = index;
  playback.paused = false;
  playback.running = true;
  playback.thread = std::thread(PlaybackThread, skip);
  return 0;
}

void StopPlayback() {
  std::lock_guard<std::mutex> owner(playback.owner);
  StopLocked();
}

int Orvi_StopPlaybackOf(int client) {
  std::lock_guard<std::mutex> owner(playback.owner);
  // Another client's stop is refused with -1.
  if (playback.client.load() != client) return -1;
  StopLocked();
  return 0;
}

int Orvi_PausePlaybackOf(int client, int paused) {
  // Only atomics change, so no owner lock is taken; a wrong client gets -1.
  if (playback.client.load() != client) return -1;
  playback.paused = paused != 0;
  return 0;
}

// Pauses whatever playback runs, whichever client owns it.
void Orvi_PausePlayback(int paused) { playback.paused = paused != 0; }
int Orvi_IsPlaying() { return playback.running.load() ? 1 : 0; }
void Orvi_SetPlaybackStepMs(uint32_t ms) { step_ms = ms; }

int StartDownload(uint32_t start, uint32_t end, int client) {
  std::lock_guard<std::mutex> owner(download.owner);
  StopDownloadLocked();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(table_lock);
    for (const DayEntry& entry : day_table) {
      // An end of 0 matches any end; the first recording starting at start is sent.
      if (entry.start_utc == start && (end == 0 || entry.end_utc == end)) {
        path = entry.path;
        break;
      }
    }
  }
  if (path.empty()) {
    printf("Err:no recording %u-%u to download\r\n", start, end);
    return -1;
  }
  download.client = client;
  download.running = true;
  // The path is copied into the thread.
  download.thread = std::thread(DownloadThread, path, client);
  return 0;
}

int Orvi_DownloadControl(int client, int state) {
  std::lock_guard<std::mutex> owner(download.owner);
  // Only the client that started the download can control it.
  if (download.client.load() != client) return -1;
  switch (state) {
    case ORVI_DOWNLOAD_PAUSE:
      download.paused = true;
      break;
    case ORVI_DOWNLOAD_RESUME:
      download.paused = false;
      break;
    default:  // stop, cancel
      StopDownloadLocked();
      break;
  }
  return 0;
}

int Orvi_IsDownloading() { return download.running.load() ? 1 : 0; }
