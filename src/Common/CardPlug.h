// SD-card plug supervision: mounts the card at "/mnt/sdcard" when one is
// inserted, remounts an abnormal mount, removes the mount point when the card
// goes, and reports presence changes to the cloud integration. Start-up does
// not start the thread on this board (the card is mounted outside the program).
#pragma once

#include <stddef.h>

// Starts CardPlugEventThread (no caller on this board); 0 or -1.
int StartCardPlugThread();
// One pass of the supervision (the thread runs it every 200 ms).
void CheckSdCard();
// The card's device node: the partition when there is one, else the disk
// ("/dev/mmcblk0p1" or "/dev/mmcblk0"); 0, or -1 when there is none.
int GetMmcDevice(char* output, size_t size);
// Mounts a card device on "/mnt/sdcard" as vfat ("usefree"), else as exfat; 0 or -1.
int MountSdCard(const char* device);

// Stops remounting an abnormal mount while set (SD format and unmount data points).
void SetSdAbnormalHold(int hold);
int IsSdPresenceReported();
int IsSdMounted();
// Back to the power-on state: no card reported, none mounted, no hold.
void CardPlugResetForTest();
