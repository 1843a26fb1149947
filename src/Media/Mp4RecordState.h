// The recording state shared by the recorder's own files (Mp4Record.cpp and
// Mp4RecordWriters.cpp); no other module includes it. Everything here is
// guarded by the recorder write lock, except the active flag that producers poll.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Global.h"
#include "mp4v2/mp4v2.h"

struct RecordState {
  std::atomic<uint8_t> active{0};
  MP4FileHandle file = MP4_INVALID_FILE_HANDLE;
  MP4TrackId video = MP4_INVALID_TRACK_ID;
  MP4TrackId aac = MP4_INVALID_TRACK_ID;
  MP4TrackId pcm = MP4_INVALID_TRACK_ID;
  MediaFileName names{};
  char end_time[8] = "";
  bool vps_seen = false, sps_seen = false, pps_seen = false;
  // The codec of the file's video track (kMP4FrameH264 or kMP4FrameH265), 0
  // before it is made: pictures of the other codec (the encoder was rebuilt
  // for a codec change during the recording) stay out of it.
  int video_kind = 0;
  bool other_codec_logged = false;  // once per file
  uint64_t base_pts = 0;        // PTS of the last video sample written
  std::vector<uint8_t> sample;  // a video frame with its length field in place of the start code
};

RecordState& Recording();
// The recorder write lock: never destroyed, since a stop may come while
// another thread holds it.
std::mutex& RecordLock();

// The writers (caller holds the lock). forced writes although the recording
// is not active yet (the cached pictures at the start).
void RecordWriteH264(const uint8_t* frame, uint32_t length, uint64_t pts, bool forced);
void RecordWriteH265(const uint8_t* frame, uint32_t length, uint64_t pts, bool forced);
void RecordWriteAAC(const uint8_t* frame, uint32_t length, bool forced);
void RecordWritePCM(const uint8_t* frame, uint32_t length, bool forced);
// Closes the file and gives it its closed name (caller holds the lock).
void MP4Encoder_FileClose();

// 1 when the file (a host path) is a whole MP4 file: its top-level boxes
// run from "ftyp" to the end of the file and hold the index ("moov"); else 0.
int Mp4FileIsWhole(const char* mapped_path);
// The closed file of a recording: renamed to "<start>_<end>.mp4" when whole,
// set aside as "<start>_<end>.mp4.unfinished" when not, removed when empty.
// The closed name's device path, or "" when it got none.
std::string FinishRecordingFile(const std::string& path, const char* end_time);
