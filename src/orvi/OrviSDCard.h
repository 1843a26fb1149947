// SD-card probes and space keeping for recordings and pictures.
#pragma once

#include <stdint.h>

enum SdCardState {
  SD_STATE_NO_READ = 0,     // "/proc/mounts" unreadable
  SD_STATE_MOUNTED = 1,
  SD_STATE_NOT_MOUNTED = 2, // not mounted, read-only, wrong file system or node missing
  SD_STATE_NO_CARD = 5,
};

// The mount probe: 5 without "/dev/mmcblk0"; else the card's device path is
// the node that "/proc/mounts" names for "/mnt/sdcard" (or, before that,
// "/dev/mmcblk0p1" when it exists, else "/dev/mmcblk0"), and the state is 1
// for a read-write vfat or exfat mount of an existing card node, else 2.
int CheckSDCardMount();
// "/dev/mmcblk<n>" or "/dev/mmcblk<n>p<m>": 1, else 0.
int IsSDCardNode(const char* path);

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
// The card's device path as the mount probe found it last.
const char* GetSDCardDevicePath();
// Sets it (the cloud storage start-up names the partition).
void SetSDCardDevicePath(const char* path);
// A recording's file name "hhmmss_hhmmss.mp4" (local start and end): 1 and
// the six numbers (each within its clock range), else 0.
int ParseRecordingName(const char* name, int times[6]);
// Removes the files of the recording tree whose names are not recordings (the
// recording being written stays) and day folders left empty.
void ClearBadFile();
// Kind 0 recordings (DVR, ".mp4", 307200 KB wanted), kind 1 pictures (DCIM,
// ".jpg", 102400 KB): the oldest day folders' files go first (kind 0 after
// ClearBadFile), never the recording being written. 0, or -1 when the card
// is not usable.
int FreeSize(int kind);
// Stops the SD playback for the app (nothing to stop without the cloud).
void StopPlayback();
