// On-screen regions and the time-stamp thread.
#include "Osd.h"

#include <time.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "MiLog.h"
#include "OsdImage.h"
#include "OsdRegion.h"
#include "mi/mi_rgn.h"
#include "platform/Clock.h"

namespace {
// Layer that every region is attached on, the same for the stamps and the images.
constexpr MI_U32 kLayer = 100;
// Wait in microseconds before the thread's first redraw, and after a redraw whose measured time is
// zero or negative.
constexpr long kFirstWaitUs = 980000;

// One time-stamp region: its size, the scaler ports it is attached to, its position on them and
// the ASCII font index its text is drawn in.
struct StampPlace {
  int region;
  uint32_t width, height;
  int ports[2];  // -1: none
  uint32_t x, y;
  int font;
};
const StampPlace kStamps[2] = {
    {kOsdStampRegionLarge, 600, 40, {0, 1}, 20, 10, 1},
    {kOsdStampRegionSmall, 200, 40, {2, -1}, 6, 4, 0},
};

// Set by OSDInit only once every region exists, and cleared by OSDDeInit under stamp_lock;
// OSDUpdateTimeStamp reads it under the same lock, so no redraw starts after the clear.
std::atomic<int> osd_initialised{0};
// The time-stamp thread: started once by OSDInit, ended only by
// OSDStopTimeStampThread (the regions come and go under it).
std::mutex thread_lock;
// Notified by OSDStopTimeStampThread to end the thread's wait early instead of letting it run out.
std::condition_variable thread_wake;
bool thread_running = false;  // under thread_lock
bool thread_stop = false;     // under thread_lock
// Meaningful only while thread_running is true.
pthread_t stamp_thread;
// Held by each redraw and by the take-down, so the thread never draws into a
// region that is being destroyed.
std::mutex stamp_lock;

// Output `port` of scaler device 0, channel 0; the stream index doubles as the port.
MI_RGN_ChnPort_t VpePort(int port) { return MI_RGN_ChnPort_t{E_MI_MODULE_ID_VPE, 0, 0, port}; }

int Attach(int region, int port, uint32_t x, uint32_t y) {
  MI_RGN_ChnPort_t target = VpePort(port);
  MI_RGN_ChnPortParam_t param;
  memset(&param, 0, sizeof(param));
  param.bShow = TRUE;
  param.stPoint = MI_RGN_Point_t{x, y};
  param.stOsdChnPort.u32Layer = kLayer;
  return MI_LOGGED("MI_RGN_AttachToChn", MI_RGN_AttachToChn(static_cast<MI_RGN_HANDLE>(region), &target, &param));
}

void Detach(int region, int port) {
  MI_RGN_ChnPort_t target = VpePort(port);
  MI_LOGGED("MI_RGN_DetachFromChn", MI_RGN_DetachFromChn(static_cast<MI_RGN_HANDLE>(region), &target));
}

// The gate image draws into the lock image's regions, so it is skipped here; otherwise those
// regions would be created, attached and destroyed twice.
bool HasRegions(int item) { return item != kOsdImageGate; }

// Returns the first non-zero result at once; regions made before it stay created.
int CreateRegions() {
  int result;
  for (const StampPlace& stamp : kStamps) {
    if ((result = OSDCreateRegion(stamp.region, stamp.width, stamp.height, kOsdFormatArgb4444)) != 0) return result;
    for (int port : stamp.ports) {
      if (port >= 0 && (result = Attach(stamp.region, port, stamp.x, stamp.y)) != 0) return result;
    }
  }
  // One region per image and stream, attached to the port of that stream's number: the talk image
  // on stream 1 is region 7, 60 x 60 at (1150, 140) on port 1.
  for (int item = 0; item < kOsdImageCount; ++item) {
    if (!HasRegions(item)) continue;
    for (int stream = 0; stream < kOsdImageStreams; ++stream) {
      OsdImagePlace place = OSD_GetImagePlace(item, stream);
      int region = OSD_GetImageRegion(item, stream);
      if ((result = OSDCreateRegion(region, place.width, place.height, kOsdFormatArgb4444)) != 0) return result;
      if ((result = Attach(region, stream, place.x, place.y)) != 0) return result;
    }
  }
  return 0;
}

void* ST_UpdateRgnOsdProcExt(void*) {
  SetThreadName("ST_UpdateRgnOsdProcExt");
  long wait_us = kFirstWaitUs;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(thread_lock);
      // The predicate returns true once thread_stop is set, also when it was set during the last
      // redraw, so a stop is seen without another full wait.
      if (thread_wake.wait_for(guard, std::chrono::microseconds(wait_us), [] { return thread_stop; })) break;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // A failed redraw ends the thread here.
    if (OSDUpdateTimeStamp() != 0) {
      printf("localtime error\n");
      return nullptr;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Microseconds, with a negative nanosecond difference borrowed from the seconds: start 5 s
    // 999000000 ns, end 6 s 1000000 ns gives 1000000 - 998000 = 2000.
    long elapsed = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
    wait_us = OSDNextTimeStampWaitUs(elapsed);
  }
  return nullptr;
}
}  // namespace

int OSDInit() {
  if (osd_initialised) return 0;
  int result = CreateRegions();
  if (result != 0) return result;
  // Set before the thread is started, so its first redraw finds the regions up.
  osd_initialised = 1;
  std::lock_guard<std::mutex> guard(thread_lock);
  // The thread outlives OSDDeInit, so a later OSDInit finds it running and starts no second one; a
  // failed start is logged, yet the call still returns 0.
  if (!thread_running) {
    thread_stop = false;
    if (pthread_create(&stamp_thread, nullptr, ST_UpdateRgnOsdProcExt, nullptr) == 0) {
      thread_running = true;
    } else {
      LOG_ERROR("create ST_UpdateRgnOsdProcExt failed");
    }
  }
  return 0;
}

void OSDStopTimeStampThread() {
  std::unique_lock<std::mutex> guard(thread_lock);
  if (!thread_running) return;
  thread_stop = true;
  // Released before the join: the thread needs thread_lock to leave its wait, and holding it here
  // would block both.
  guard.unlock();
  thread_wake.notify_all();
  pthread_join(stamp_thread, nullptr);
  guard.lock();
  thread_running = false;
}

void OSDDeInit() {
  // Held throughout, so a redraw in progress finishes before any region goes, and the next one
  // sees the cleared flag and draws nothing.
  std::lock_guard<std::mutex> guard(stamp_lock);
  osd_initialised = 0;
  for (const StampPlace& stamp : kStamps) {
    for (int port : stamp.ports) {
      if (port >= 0) Detach(stamp.region, port);
    }
  }
  for (int item = 0; item < kOsdImageCount; ++item) {
    if (!HasRegions(item)) continue;
    for (int stream = 0; stream < kOsdImageStreams; ++stream) Detach(OSD_GetImageRegion(item, stream), stream);
  }
  for (const StampPlace& stamp : kStamps) OSDDestroyRegion(stamp.region);
  for (int item = 0; item < kOsdImageCount; ++item) {
    if (!HasRegions(item)) continue;
    for (int stream = 0; stream < kOsdImageStreams; ++stream) OSDDestroyRegion(OSD_GetImageRegion(item, stream));
  }
  OSDRegionSystemDeInit();
}

int OSD_IsInit() { return osd_initialised; }

int OSDUpdateTimeStamp() {
  time_t now = Plat_Time();
  struct tm calendar;
  // The device clock holds local time.
  if (gmtime_r(&now, &calendar) == nullptr) return -1;
  char text[64];
  FormatDateTime(&calendar, text, sizeof(text));
  // The time is formatted before the lock, so the lock covers only the drawing.
  std::lock_guard<std::mutex> guard(stamp_lock);
  if (!osd_initialised) return 0;
  for (const StampPlace& stamp : kStamps) {
    OSDClearCanvas(stamp.region);
    OSDDrawText(stamp.region, 0, 0, text, kOsdColourWhite, stamp.font);
  }
  // Both canvases are drawn before either is pushed to the display.
  for (const StampPlace& stamp : kStamps)
    MI_LOGGED("MI_RGN_UpdateCanvas", MI_RGN_UpdateCanvas(static_cast<MI_RGN_HANDLE>(stamp.region)));
  return 0;
}

long OSDNextTimeStampWaitUs(long elapsed_us) {
  // Keeps about one second between redraws: 30000 µs of drawing gives 970000; 1200000 µs gives
  // 10000, a short wait rather than none.
  if (elapsed_us <= 0) return kFirstWaitUs;
  if (elapsed_us >= 1000000) return 10000;
  return 1000000 - elapsed_us;
}
