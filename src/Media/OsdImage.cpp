// On-screen status images: countdowns and visibility.
#include "OsdImage.h"

#include <mutex>

namespace {
std::mutex images_lock;
OsdImageItem images[kOsdImageCount] = {
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
};
constexpr uint16_t kBlinkTicks = 50;

bool Valid(int item) { return item >= 0 && item < kOsdImageCount; }

bool Counting(uint16_t countdown) { return countdown > 0 && countdown != kOsdCountdownStopped; }
}  // namespace

void OSD_ShowImage(int item, uint16_t blink, uint16_t hold) {
  if (!Valid(item)) return;
  std::lock_guard<std::mutex> guard(images_lock);
  images[item].blink = blink;
  images[item].hold = hold;
  images[item].shown = 1;
}

void OSD_HideImage(int item) {
  if (!Valid(item)) return;
  std::lock_guard<std::mutex> guard(images_lock);
  images[item].shown = 0;
}

void OSD_StopImage(int item) {
  if (!Valid(item)) return;
  std::lock_guard<std::mutex> guard(images_lock);
  images[item].blink = kOsdCountdownStopped;
  images[item].hold = kOsdCountdownStopped;
  images[item].shown = 0;
}

OsdImageItem OSD_GetImageState(int item) {
  if (!Valid(item)) return OsdImageItem{kOsdCountdownStopped, kOsdCountdownStopped, 0};
  std::lock_guard<std::mutex> guard(images_lock);
  return images[item];
}

void OSD_TickImages() {
  std::lock_guard<std::mutex> guard(images_lock);
  for (OsdImageItem& image : images) {
    if (Counting(image.hold) && --image.hold == 0) {
      image.hold = kOsdCountdownStopped;
      image.blink = kOsdCountdownStopped;
      image.shown = 0;
    }
    if (Counting(image.blink) && --image.blink == 0) {
      image.shown = image.shown ? 0 : 1;
      image.blink = kBlinkTicks;
    }
  }
}
