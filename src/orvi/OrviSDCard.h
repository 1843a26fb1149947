// SD-card probes and space keeping for recordings and pictures.
#pragma once

#include <stdint.h>

enum SdCardState {
  SD_STATE_NO_READ = 0,     // "/proc/mounts" unreadable
  SD_STATE_MOUNTED = 1,
  SD_STATE_NOT_MOUNTED = 2, // not mounted, read-only, wrong file system or node missing
  SD_STATE_NO_CARD = 5,
};

int CheckSDCardMount();

// The SD state record: total, used and free space of "/mnt/sdcard" in KB.
struct SdSpace {
  uint32_t total_kb;
  uint32_t used_kb;
  uint32_t free_kb;
};
// Reads the card's space into the record (64-bit products of blocks and
// fragment size); 0, or -1 when the card cannot be read and the last kept
// values stay. The record either way.
int Orvi_RefreshSdSpace(SdSpace* space);
SdSpace Orvi_GetSdSpace();
// Tests: the record as at process start (all zero).
void Orvi_SdSpaceResetForTest();
// The card's device path ("/dev/mmcblk0", or "/dev/mmcblk0p1" when that exists).
const char* GetSDCardDevicePath();
// Kind 0 recordings (DVR, ".mp4", 307200 KB wanted), kind 1 pictures (DCIM, ".jpg", 102400 KB).
int FreeSize(int kind);
void StopPlayback();
