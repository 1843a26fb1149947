// The app's view of the door's own recordings on the SD card: which days of
// a month have recordings, which recordings a day has, and the playback of a
// chosen recording (and the day's later ones) through the SDK's playback
// senders.
#pragma once

#include <stdint.h>

#include <string>

constexpr const char* kRecordRoot = "/mnt/sdcard/DVR";

struct MonthQuery {
  int index;
  int year;
  int month;
  uint32_t day_bitmap;  // out: bit d for day d (not cleared first)
};
// 0, or -1 when the tree cannot be opened or the year or month is out of range.
int SeekFileByMonth(MonthQuery* query);

struct DayQuery {
  int index;
  int year;
  int month;
  int day;
  // out: malloc'd answer (the session commands free it): u32 count, then per
  // recording {u32 type 0, u32 start UTC, u32 end UTC}, little-endian.
  uint8_t* answer;
  uint32_t answer_len;
};
// Rebuilds the day table; 0 with at least one recording, else -1 (an answer
// with count 0 is stored all the same).
int SeekFileInfoByDate(DayQuery* query);

// One entry of the day table.
struct DayEntry {
  uint32_t index;
  uint32_t start_utc;
  uint32_t end_utc;
  std::string path;  // device path
};
// The current day table (a copy).
int Orvi_DayTable(DayEntry* out, int max);

// Plays the day-table entry whose UTC start and end match from play_time on,
// then the day's later recordings; 0, or -1 when nothing matches or the file
// cannot be read. Frames go to the client's session.
int StartPlayback(uint32_t play_time, uint32_t start, uint32_t end, int client);
void Orvi_PausePlayback(int paused);
// The same for the app's events: only the client whose playback runs is
// heard (one playback on the device); 0, or -1 for another client.
int Orvi_PausePlaybackOf(int client, int paused);
int Orvi_StopPlaybackOf(int client);
// 1 while the playback thread runs.
int Orvi_IsPlaying();

// Sends the file of the day-table entry that starts at start (and ends at
// end, unless 0) to the client's download channel, then the finished status;
// 0, or -1 when no entry matches. One download at a time.
int StartDownload(uint32_t start, uint32_t end, int client);
enum { ORVI_DOWNLOAD_STOP = 2, ORVI_DOWNLOAD_PAUSE = 3, ORVI_DOWNLOAD_RESUME = 4, ORVI_DOWNLOAD_CANCEL = 5 };
// The app's download commands for the client's download; -1 for another client.
int Orvi_DownloadControl(int client, int state);
// 1 while the download thread runs.
int Orvi_IsDownloading();

// A recording's tracks as the playback needs them.
struct Mp4Header {
  void* handle;
  uint32_t video_track;
  uint32_t audio_track;
  uint32_t video_samples;
  uint32_t audio_samples;
  uint32_t video_interval_ms;
  uint32_t audio_interval_ms;
  int h265;
  std::string vps, sps, pps;  // parameter sets without start codes
};
// 0, or -1 when the file cannot be read or has no usable video track.
int ReadMP4Header(const char* path, Mp4Header* header);
void CloseMP4Header(Mp4Header* header);

// Turns a sample's 4-byte length prefixes into start codes, each length
// checked against the sample's bytes. 0, or -1 for a malformed sample.
int LengthPrefixedToAnnexB(uint8_t* data, uint32_t size);

// Tests: the 10 ms step of the playback loop.
void Orvi_SetPlaybackStepMs(uint32_t ms);
