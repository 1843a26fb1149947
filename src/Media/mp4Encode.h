// MP4 recording to the SD card through the MP4 writer queue and thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

int MP4WriterStart();
int IsMP4Recording();
void MP4RecordStop();
// Frame kinds of the writer queue.
constexpr int kMP4FrameH264 = 1;
constexpr int kMP4FrameH265 = 2;
constexpr int kMP4FrameAAC = 3;
constexpr int kMP4FramePCM = 4;
// Posts a heap copy of one frame (64-bit PTS in microseconds) to the writer; 0 or -1.
int MP4EncoderSendFrame(int kind, const uint8_t* data, size_t length, uint64_t pts);
