// MP4 recording to the SD card. The producers (stream pump, AAC encoder,
// audio capture) only post frames to the writer queue (id 1250, message type
// 1250; the web process's commands share the queue with other types); the
// writer thread writes them to "/mnt/sdcard/DVR/<yyyymmdd>/<hhmmss>.mp4",
// which gets the end time in its name ("hhmmss_hhmmss.mp4") when closed.
#pragma once

#include <string>

#include <stddef.h>
#include <stdint.h>

constexpr int kMP4WriterQueueId = 1250;
constexpr long kMP4WriterMsgType = 1250;

// Frame kinds of the writer queue.
constexpr int kMP4FrameH264 = 1;
constexpr int kMP4FrameH265 = 2;
constexpr int kMP4FrameAAC = 3;
constexpr int kMP4FramePCM = 4;

// Starts MP4Encoder_WriteThread (nothing while it runs); 0 or -1.
int MP4WriterStart();
// Ends the writer thread after the messages before it and waits for it; the
// queue is kept (other processes use it) but looked up again by the next start.
void MP4WriterStop();
// Posts a start (kind 0) or stop (kind 1) message; 0 or -1.
int MP4Encoder_SendStartMsg();
int MP4Encoder_SendStopMsg();
// Posts a heap copy of one frame (one unit behind its 4-byte start code for
// video, an ADTS frame, or PCM) with its 64-bit PTS in microseconds; -1 when
// nothing was posted.
int MP4EncoderSendFrame(int kind, const uint8_t* data, size_t length, uint64_t pts);
// 1 while a recording is active.
int IsMP4Recording();
// The device path of the recording being written, or "" (takes the record lock).
std::string ActiveRecordPath();
// Opens a recording with the cached groups of pictures in front (the writer
// thread's work on a start message); 0, or -1 when it cannot start.
int MP4RecordStart();
// Closes an active recording on the caller's thread and stops timer 7.
void MP4RecordStop();
// Writes one frame of a kind to the active recording (the writer thread's
// work on a frame message).
void MP4RecordWriteFrame(int kind, const uint8_t* data, uint32_t length, uint64_t pts);
// Start-up of the writer: on a mounted card, every recording file that a
// crash, a full card or a pulled card left without its index is set aside as
// "<name>.unfinished" (no playback list takes it) and every empty one removed,
// so the lists offer only files that play; the recording being written is
// left alone. The number of files handled.
int SweepUnfinishedRecordings();
// The alarm's recording: with an SD card, no card format going on, no
// recording and timer 7 stopped, posts a start and runs timer 7 for 60 s; 0,
// or -1 when it did nothing.
int AlarmRecordTrigger();
