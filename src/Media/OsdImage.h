// On-screen status images: 0 lock, 1 gate, 2 talk, 3 door open, each with a
// BMP per stream drawn into its regions, and a blink and a hold countdown
// (10 ms ticks, 65535 stopped) that the timer thread runs. The gate image
// shares the lock image's place and regions.
#pragma once

#include <stdint.h>

#include <functional>

constexpr int kOsdImageLock = 0;
constexpr int kOsdImageGate = 1;
constexpr int kOsdImageTalk = 2;
constexpr int kOsdImageDoorOpen = 3;
constexpr int kOsdImageCount = 4;
constexpr int kOsdImageStreams = 3;  // 1920 x 1080, 1280 x 720, 640 x 360
constexpr uint16_t kOsdCountdownStopped = 65535;

struct OsdImageItem {
  uint16_t blink;  // ticks to the next toggle; 65535 stopped
  uint16_t hold;   // ticks until hidden; 65535 no limit
  uint8_t shown;
};

// Where an image shows in one stream (the stream's own picture coordinates).
struct OsdImagePlace {
  uint16_t x, y, width, height;
};
OsdImagePlace OSD_GetImagePlace(int item, int stream);
// The region an image is drawn into for a stream: item x 3 + stream (the
// gate image uses the lock image's); -1 for a bad item or stream.
int OSD_GetImageRegion(int item, int stream);
// The BMP file of an image for a stream ("" for a bad item or stream).
const char* OSD_GetImagePath(int item, int stream);

// While the OSD is up and the image is not shown: draws it into its three
// regions and marks it shown; a non-zero blink or hold becomes its countdown.
// An image that is already shown is left as it is. A BMP that cannot be
// loaded leaves the image not shown.
void OSD_ShowImage(int item, uint16_t blink, uint16_t hold);
// Marks the image not shown and clears its regions.
void OSD_HideImage(int item);
// Both countdowns stopped and the image hidden.
void OSD_StopImage(int item);
// The image's state (an item above 3 is reported and reads as not shown).
OsdImageItem OSD_GetImageState(int item);
// Tests: every image hidden and stopped, as at process start.
void OSD_ImageStateResetForTest();
// One 10 ms step of every image's countdowns, and the showing or hiding
// that a countdown's end asks for, as one step against the calls above.
void OSD_TickImages();
// Tests: called in each step once it has decided what to draw, before it
// draws (nullptr: none).
void OSD_SetTickDecidedForTest(std::function<void()> decided);
// Ticks until the next step that changes an image (1 when the next one does);
// UINT32_MAX while no image counts down. The timer thread sleeps until then.
uint32_t OSD_ImageTicksToNextChange();
