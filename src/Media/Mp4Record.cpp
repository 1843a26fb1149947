// Opening and closing a recording: the file and its audio tracks, the cached
// pictures and silent audio of the same length in front, the closed name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AACEncode.h"
#include "Common/DebugLog.h"
#include "Common/TimeTask.h"
#include "GopCache.h"
#include "Mp4RecordState.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "Video.h"
#include "VideoStream.h"
#include "mp4Encode.h"
#include "orvi/OrviSDCard.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {
constexpr uint32_t kTimeScale = 90000;
constexpr uint32_t kAudioTimeScale = 8000;
constexpr uint8_t kAudioProfileLevel = 2;
// One silent AAC frame (8000 Hz mono, ADTS) and one silent 40 ms PCM frame.
const uint8_t kSilentAac[13] = {0xFF, 0xF1, 0x6C, 0x40, 0x01, 0xBF, 0xFC, 0x00, 0xC8, 0x00, 0x80, 0x23, 0x80};
constexpr uint32_t kSilentPcmBytes = 640;

RecordState record_state;

std::string RecordPath() { return std::string(record_state.names.dir) + "/" + record_state.names.name; }

// Writes a cached group's listed frames and notes the first and last PTS.
void WriteCachedGroup(const uint8_t* buffer, uint32_t buffer_length, uint32_t count, const uint32_t* lengths,
                      const uint64_t* pts, bool h265, uint64_t* first, uint64_t* last, bool* have_first) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < count && buffer != nullptr; ++i) {
    if (lengths[i] > buffer_length - at) break;  // the list never runs past the cached bytes
    if (h265) {
      RecordWriteH265(buffer + at, lengths[i], pts[i], true);
    } else {
      RecordWriteH264(buffer + at, lengths[i], pts[i], true);
    }
    if (!*have_first) {
      *first = pts[i];
      *have_first = true;
    }
    *last = pts[i];
    at += lengths[i];
  }
}

// The previous and current groups of pictures, then silent audio of their length.
// They are written as the codec they were cached in, which is not yet the
// setting's while a codec change waits for the encoder to be rebuilt.
void WritePreRecord() {
  bool h265 = GetGopCodec() == kVideoCodecH265;
  uint64_t start = 0, end = 0;
  bool have_first = false;
  WriteCachedGroup(GetPrevGopBuffer(), GetPrevGopLength(), GetPrevGopCount(), GetPrevGopFrameLengths(),
                   GetPrevGopFramePts(), h265, &start, &end, &have_first);
  WriteCachedGroup(GetCurGopBuffer(), GetCurGopLength(), GetCurGopCount(), GetCurGopFrameLengths(), GetCurGopFramePts(),
                   h265, &start, &end, &have_first);
  long long pre_record_ms = end > start ? static_cast<long long>((end - start) / 1000) : 0;
  int aac_frames = static_cast<int>((pre_record_ms % 32768) / 128);
  int pcm_frames = static_cast<int>(pre_record_ms / 40);
  for (int i = 0; i < aac_frames; ++i) RecordWriteAAC(kSilentAac, sizeof(kSilentAac), true);
  static const uint8_t kSilence[kSilentPcmBytes] = {};
  for (int i = 0; i < pcm_frames; ++i) RecordWritePCM(kSilence, kSilentPcmBytes, true);
  LOG_INFO("PreRecordTime = %lld AACFrameCnt = %d PCMFrameCnt = %d", pre_record_ms, aac_frames, pcm_frames);
}

void ResetTracks() {
  record_state.file = MP4_INVALID_FILE_HANDLE;
  record_state.video = record_state.aac = record_state.pcm = MP4_INVALID_TRACK_ID;
  record_state.vps_seen = record_state.sps_seen = record_state.pps_seen = false;
  record_state.video_kind = 0;
  record_state.other_codec_logged = false;
}

// The file's data and its folder entry reach the card before anyone may pull it.
void SyncToCard(const std::string& path, const char* dir) {
  int fd = open(Plat_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  fd = open(Plat_Path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  FILE* caches = fopen(Plat_Path("/proc/sys/vm/drop_caches").c_str(), "w");
  if (caches != nullptr) {
    fputs("3", caches);
    fclose(caches);
  }
}
}  // namespace

RecordState& Recording() { return record_state; }

std::mutex& RecordLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

int IsMP4Recording() { return record_state.active; }

std::string ActiveRecordPath() {
  std::lock_guard<std::mutex> guard(RecordLock());
  return record_state.active ? RecordPath() : std::string();
}

void MP4Encoder_FileClose() {
  record_state.active = 0;
  MP4Close(record_state.file, 0);
  record_state.file = MP4_INVALID_FILE_HANDLE;
  time_t now = Plat_Time();
  struct tm calendar;
  gmtime_r(&now, &calendar);  // the clock holds local time
  snprintf(record_state.end_time, sizeof(record_state.end_time), "%02d%02d%02d", calendar.tm_hour, calendar.tm_min,
           calendar.tm_sec);
  // Only a whole file gets the name the playback lists take.
  std::string closed = FinishRecordingFile(RecordPath(), record_state.end_time);
  record_state.vps_seen = record_state.sps_seen = record_state.pps_seen = false;
  record_state.video_kind = 0;
  record_state.other_codec_logged = false;
  if (!closed.empty()) SyncToCard(closed, record_state.names.dir);
}

int MP4RecordStart() {
  if (record_state.active) return 0;
  if (FreeSize(0) == -1) {
    LOG_ERROR("free size error");
    return -1;
  }
  MediaFileName names;
  GetMediaFileName(0, &names);
  LOG_INFO("MP4 File Path: %s", names.dir);
  DIR* dir = opendir(Plat_Path(names.dir).c_str());
  if (dir != nullptr) {
    closedir(dir);
  } else {
    Plat_MakeParentDirs(Plat_Path(std::string(names.dir) + "/" + names.name));
  }
  InitAACEncoder();

  std::lock_guard<std::mutex> guard(RecordLock());
  // A stop that came meanwhile waited for this lock; a start while recording does nothing.
  if (record_state.active) return 0;
  record_state.names = names;
  std::string path = RecordPath();
  LOG_INFO("MP4 File Name: %s", path.c_str());
  ResetTracks();
  record_state.file = MP4CreateEx(Plat_Path(path).c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
  if (record_state.file == MP4_INVALID_FILE_HANDLE) {
    LOG_ERROR("MP4Encoder_FileOpen Fail %s", strerror(errno));
    return -1;
  }
  MP4SetTimeScale(record_state.file, kTimeScale);
  record_state.aac = MP4AddAudioTrack(record_state.file, kAudioTimeScale, 1024, MP4_MPEG4_AUDIO_TYPE);
  MP4SetAudioProfileLevel(record_state.file, kAudioProfileLevel);
  unsigned char* config = nullptr;
  unsigned long config_size = 0;
  // Under the encoder lock: a stop on another thread may be closing the encoder.
  LockAACEncoder();
  faacEncHandle encoder = GetAACEncoderHandle();
  int have_config = encoder != nullptr ? faacEncGetDecoderSpecificInfo(encoder, &config, &config_size) : -1;
  UnlockAACEncoder();
  if (have_config == 0) {
    MP4SetTrackESConfiguration(record_state.file, record_state.aac, config, static_cast<uint32_t>(config_size));
    free(config);
  }
  record_state.pcm = MP4AddTrack(record_state.file, "priv", kAudioTimeScale);
  // The microphone runs only with the echo canceller on.
  if (RTSPGetBindClientCount() == 0) Per_CtrAECMode(1);

  LockGopCache();
  WritePreRecord();
  record_state.active = 1;
  UnlockGopCache();
  RequestVideoIDR();
  return 0;
}

void MP4RecordStop() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(RecordLock());
    if (record_state.active) {
      if (CheckSDCardMount() == SD_STATE_MOUNTED) {
        MP4Encoder_FileClose();
      } else {
        // No card to finish the file on: only the handle is let go.
        record_state.active = 0;
        MP4Close(record_state.file, 0);
      }
      record_state.active = 0;
      ResetTracks();
      stopped = true;
    }
  }
  if (stopped) DeInitAACEncoder();
  StopTimeTask(TIMER_RECORD);
}
