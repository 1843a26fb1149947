// SD-card probes and space keeping for recordings and pictures.
#pragma once

enum SdCardState {
  SD_STATE_NO_READ = 0,     // "/proc/mounts" unreadable
  SD_STATE_MOUNTED = 1,
  SD_STATE_NOT_MOUNTED = 2, // not mounted, read-only, wrong file system or node missing
  SD_STATE_NO_CARD = 5,
};

int CheckSDCardMount();
// The card's device path ("/dev/mmcblk0", or "/dev/mmcblk0p1" when that exists).
const char* GetSDCardDevicePath();
// Kind 0 recordings (DVR, ".mp4", 307200 KB wanted), kind 1 pictures (DCIM, ".jpg", 102400 KB).
int FreeSize(int kind);
void StopPlayback();
