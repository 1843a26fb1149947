// On-screen status images: the image table, drawing and clearing them in
// their regions, and their countdowns.
#include "OsdImage.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/TimeTask.h"
#include "MiLog.h"
#include "Osd.h"
#include "loadbmp.h"
#include "mi/mi_rgn.h"

namespace {
constexpr uint16_t kBlinkTicks = 50;
constexpr uint16_t kOpaqueRed = 0xFF00;       // ARGB4444 after loading
constexpr uint16_t kTransparentRed = 0x0F00;  // the icons' background

struct ImageEntry {
  OsdImagePlace places[kOsdImageStreams];
  const char* paths[kOsdImageStreams];
};

const ImageEntry kImages[kOsdImageCount] = {
    {{{380, 12, 90, 90}, {360, 10, 60, 60}, {190, 5, 30, 30}},
     {"/customer/res/LOCK_L.bmp", "/customer/res/LOCK_M.bmp", "/customer/res/LOCK_S.bmp"}},
    {{{380, 12, 90, 90}, {360, 10, 60, 60}, {190, 5, 30, 30}},
     {"/customer/res/GATE_L.bmp", "/customer/res/GATE_M.bmp", "/customer/res/GATE_S.bmp"}},
    {{{1580, 210, 90, 90}, {1150, 140, 60, 60}, {576, 70, 30, 30}},
     {"/customer/res/TALK_L.bmp", "/customer/res/TALK_M.bmp", "/customer/res/TALK_S.bmp"}},
    {{{500, 12, 90, 90}, {460, 10, 60, 60}, {230, 5, 30, 30}},
     {"/customer/res/DSNR_L.bmp", "/customer/res/DSNR_M.bmp", "/customer/res/DSNR_S.bmp"}},
};

// Drawing of images, one at a time. A show, a hide or a stop holds it from
// the state it looks at to the drawing that follows, and so does a tick from
// the countdown that ends to its drawing: a stop never lands between a
// blink's decision and its drawing, which would leave the image shown for
// good, nor a show between a hold's end and its hiding, which would lose it.
std::mutex osd_lock;
// Countdowns and shown flags, shared with the timer thread.
std::mutex state_lock;
OsdImageItem states[kOsdImageCount] = {
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
    {kOsdCountdownStopped, kOsdCountdownStopped, 0},
};

bool Valid(int item) { return item >= 0 && item < kOsdImageCount; }
bool ValidStream(int stream) { return stream >= 0 && stream < kOsdImageStreams; }
bool Counting(uint16_t countdown) { return countdown > 0 && countdown != kOsdCountdownStopped; }

// A countdown set now, with the ticks the timer thread has still to run added.
uint16_t CountingFromNow(uint16_t countdown, uint32_t pending) {
  if (!Counting(countdown)) return countdown;
  uint32_t value = countdown + pending;
  return value >= kOsdCountdownStopped ? kOsdCountdownStopped - 1 : static_cast<uint16_t>(value);
}

void SetBitmap(int region, const OsdImagePlace& place, std::vector<uint8_t>* pixels) {
  MI_RGN_Bitmap_t bitmap;
  bitmap.ePixelFormat = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
  bitmap.stSize = MI_RGN_Size_t{place.width, place.height};
  bitmap.pData = pixels->data();
  MI_LOGGED("MI_RGN_SetBitMap", MI_RGN_SetBitMap(static_cast<MI_RGN_HANDLE>(region), &bitmap));
}

std::mutex tick_hook_lock;
std::function<void()> tick_decided_hook;  // tests

// Loads and shows one stream's BMP; false when it cannot be loaded.
bool DrawStream(int item, int stream) {
  const OsdImagePlace& place = kImages[item].places[stream];
  std::vector<uint8_t> pixels(static_cast<size_t>(place.width) * place.height * 2, 0);
  OsdBitmap image{place.width, place.height, pixels.data(), pixels.size()};
  if (LoadBitmapImage(kImages[item].paths[stream], &image, OSD_COLOR_FMT_ARGB4444) != 0) return false;
  for (size_t at = 0; at + 1 < pixels.size(); at += 2) {
    if ((pixels[at] | (pixels[at + 1] << 8)) == kOpaqueRed) {
      pixels[at] = kTransparentRed & 0xFF;
      pixels[at + 1] = kTransparentRed >> 8;
    }
  }
  SetBitmap(OSD_GetImageRegion(item, stream), place, &pixels);
  return true;
}

// The show and hide steps, with osd_lock held.
void ShowImageLocked(int item, uint16_t blink, uint16_t hold) {
  if (!OSD_IsInit()) return;
  {
    std::lock_guard<std::mutex> state_guard(state_lock);
    if (states[item].shown) return;
  }
  for (int stream = 0; stream < kOsdImageStreams; ++stream) {
    if (!DrawStream(item, stream)) return;
  }
  // The timer thread may be asleep with ticks to catch up, none of them this image's.
  WithTimeTaskPendingTicks([item, blink, hold](uint32_t pending) {
    std::lock_guard<std::mutex> state_guard(state_lock);
    states[item].shown = 1;
    if (blink != 0) states[item].blink = CountingFromNow(blink, pending);
    if (hold != 0) states[item].hold = CountingFromNow(hold, pending);
  });
  if (Counting(blink) || Counting(hold)) TimeTaskWake();
}

void HideImageLocked(int item) {
  {
    std::lock_guard<std::mutex> state_guard(state_lock);
    states[item].shown = 0;
  }
  if (!OSD_IsInit()) return;
  for (int stream = 0; stream < kOsdImageStreams; ++stream) {
    const OsdImagePlace& place = kImages[item].places[stream];
    std::vector<uint8_t> clear(static_cast<size_t>(place.width) * place.height * 2, 0);
    SetBitmap(OSD_GetImageRegion(item, stream), place, &clear);
  }
}
}  // namespace

OsdImagePlace OSD_GetImagePlace(int item, int stream) {
  if (!Valid(item) || !ValidStream(stream)) return OsdImagePlace{0, 0, 0, 0};
  return kImages[item].places[stream];
}

int OSD_GetImageRegion(int item, int stream) {
  if (!Valid(item) || !ValidStream(stream)) return -1;
  return (item == kOsdImageGate ? kOsdImageLock : item) * kOsdImageStreams + stream;
}

const char* OSD_GetImagePath(int item, int stream) {
  if (!Valid(item) || !ValidStream(stream)) return "";
  return kImages[item].paths[stream];
}

void OSD_ShowImage(int item, uint16_t blink, uint16_t hold) {
  if (!Valid(item) || !OSD_IsInit()) return;
  std::lock_guard<std::mutex> guard(osd_lock);
  ShowImageLocked(item, blink, hold);
}

void OSD_HideImage(int item) {
  if (!Valid(item)) return;
  std::lock_guard<std::mutex> guard(osd_lock);
  HideImageLocked(item);
}

void OSD_StopImage(int item) {
  if (!Valid(item)) return;
  std::lock_guard<std::mutex> guard(osd_lock);
  {
    std::lock_guard<std::mutex> state_guard(state_lock);
    states[item].blink = kOsdCountdownStopped;
    states[item].hold = kOsdCountdownStopped;
  }
  HideImageLocked(item);
}

OsdImageItem OSD_GetImageState(int item) {
  if (!Valid(item)) {
    printf("type input %d oversize\n", item);
    return OsdImageItem{kOsdCountdownStopped, kOsdCountdownStopped, 0};
  }
  std::lock_guard<std::mutex> guard(state_lock);
  return states[item];
}

void OSD_TickImages() {
  enum Action { kNone, kShow, kHide };
  Action actions[kOsdImageCount] = {kNone, kNone, kNone, kNone};
  std::lock_guard<std::mutex> drawing(osd_lock);
  {
    std::lock_guard<std::mutex> guard(state_lock);
    for (int item = 0; item < kOsdImageCount; ++item) {
      OsdImageItem& image = states[item];
      if (Counting(image.hold) && --image.hold == 0) {
        image.hold = kOsdCountdownStopped;
        image.blink = kOsdCountdownStopped;
        actions[item] = kHide;
        continue;
      }
      if (Counting(image.blink) && --image.blink == 0) {
        actions[item] = image.shown ? kHide : kShow;
        image.blink = kBlinkTicks;
      }
    }
  }
  std::function<void()> decided;
  {
    std::lock_guard<std::mutex> guard(tick_hook_lock);
    decided = tick_decided_hook;
  }
  if (decided) decided();
  // Drawn outside the state lock, which the drawing takes itself.
  for (int item = 0; item < kOsdImageCount; ++item) {
    if (actions[item] == kHide) HideImageLocked(item);
    if (actions[item] == kShow) ShowImageLocked(item, 0, 0);
  }
}

void OSD_SetTickDecidedForTest(std::function<void()> decided) {
  std::lock_guard<std::mutex> guard(tick_hook_lock);
  tick_decided_hook = std::move(decided);
}

uint32_t OSD_ImageTicksToNextChange() {
  uint32_t next = UINT32_MAX;
  std::lock_guard<std::mutex> guard(state_lock);
  for (const OsdImageItem& image : states) {
    if (Counting(image.hold) && image.hold < next) next = image.hold;
    if (Counting(image.blink) && image.blink < next) next = image.blink;
  }
  return next;
}

void OSD_ImageStateResetForTest() {
  std::lock_guard<std::mutex> guard(state_lock);
  for (OsdImageItem& state : states) state = OsdImageItem{kOsdCountdownStopped, kOsdCountdownStopped, 0};
}
