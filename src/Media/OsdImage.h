// On-screen status images per stream: 0 lock, 1 gate, 2 talk, 3 door open,
// each with a blink and a hold countdown that the timer thread runs.
#pragma once

#include <stdint.h>

constexpr int kOsdImageLock = 0;
constexpr int kOsdImageGate = 1;
constexpr int kOsdImageTalk = 2;
constexpr int kOsdImageDoorOpen = 3;
constexpr int kOsdImageCount = 4;
constexpr uint16_t kOsdCountdownStopped = 65535;

struct OsdImageItem {
  uint16_t blink;  // ticks to the next toggle; 65535 stopped
  uint16_t hold;   // ticks until hidden; 65535 no limit
  uint8_t shown;
};

// Shows an image, blinking every blink ticks (65535 none), hidden after hold ticks.
void OSD_ShowImage(int item, uint16_t blink, uint16_t hold);
void OSD_HideImage(int item);
// Both countdowns stopped and the image hidden.
void OSD_StopImage(int item);
OsdImageItem OSD_GetImageState(int item);
// One 10 ms step of every image's countdowns.
void OSD_TickImages();
