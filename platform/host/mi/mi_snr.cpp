// Simulated image sensor: answers only when its driver module is loaded (the
// fitted sensor comes from "sim/camera.ini"); while enabled, a thread makes
// pictures at the frame rate and hands them to the VIF.
#include "mi/mi_snr.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../Journal.h"
#include "../KernelModules.h"
#include "SimCamera.h"
#include "SimGraph.h"
#include "SimModules.h"
#include "platform/Paths.h"
#include "SimSettings.h"

namespace {
// The sensor plane in nominal pixels; pictures are held at SimScaled of these sizes.
constexpr int kPlaneWidth = 1920;
constexpr int kPlaneHeight = 1080;

// Never destroyed: the picture thread may still run when the process ends.
struct SensorState {
  std::mutex lock;
  std::condition_variable wake;
  std::thread picture_thread;
  std::string fitted_name;
};
SensorState& sensor = *new SensorState();
// These names are aliases for the members of the never-destroyed sensor state.
std::mutex& sensor_lock = sensor.lock;
std::condition_variable& sensor_wake = sensor.wake;
std::thread& picture_thread = sensor.picture_thread;
std::string& fitted_name = sensor.fitted_name;
// Read and written only under sensor_lock.
bool enabled = false;
// Set by Disable under sensor_lock and tested by the picture loop under the same lock, including
// in its wait predicate.
bool stopping = false;
// Atomic because the picture thread reads it without the lock, and changes take effect from the
// next period.
std::atomic<unsigned> set_fps{30};
std::atomic<bool> mirror{false}, flip{false};

// Monotonic microseconds, used as each picture's pts.
uint64_t NowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// For example, set 30 with fps_limit 15 gives 15. A limit of 0, or a limit at or above the set
// rate, leaves the set rate, and 0 becomes 1.
unsigned EffectiveFps(const SimCameraSettings& settings) {
  unsigned fps = set_fps;
  if (settings.fps_limit > 0 && static_cast<unsigned>(settings.fps_limit) < fps) fps = settings.fps_limit;
  return fps == 0 ? 1 : fps;
}

// The state of "sim/camera.ini" when last looked at.
struct IniStamp {
  bool exists = false;
  struct timespec modified {};
  off_t size = 0;
  // Any difference in existence, modification time to the nanosecond, or size counts as a change.
  bool operator!=(const IniStamp& other) const {
    return exists != other.exists || modified.tv_sec != other.modified.tv_sec ||
           modified.tv_nsec != other.modified.tv_nsec || size != other.size;
  }
};

IniStamp CameraIniStamp() {
  IniStamp stamp;
  struct stat info;
  // A missing file gives a stamp with exists false and all other fields zero.
  if (stat(Plat_SimPath("camera.ini").c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.modified = info.st_mtim;
  stamp.size = info.st_size;
  return stamp;
}

// A changed camera.ini switches the picture source (the scene) at run time.
void FollowSceneChange(IniStamp* seen, SimCameraSettings* settings, SimCamera* camera, int width, int height) {
  IniStamp now = CameraIniStamp();
  // An unchanged stamp means nothing is re-read.
  if (!(now != *seen)) return;
  *seen = now;
  SimCameraSettings fresh = SimReadCameraSettings();
  // Only the source and the YUV sizes are taken from the fresh settings; every other field keeps
  // the value read when the thread started.
  if (fresh.source == settings->source && fresh.yuv_width == settings->yuv_width &&
      fresh.yuv_height == settings->yuv_height)
    return;
  settings->source = fresh.source;
  settings->yuv_width = fresh.yuv_width;
  settings->yuv_height = fresh.yuv_height;
  camera->Open(*settings, width, height);
  HostJournal("camera.log", "source " + settings->source);
}

void PictureLoop() {
  SimNameThread("camera");
  SimCameraSettings settings = SimCameraSettingsNow();
  SimCamera camera;
  int width = SimScaled(kPlaneWidth), height = SimScaled(kPlaneHeight);
  camera.Open(settings, width, height);
  IniStamp seen = CameraIniStamp();
  SimScaler vif_scaler;
  uint32_t counter = 0;
  auto next = std::chrono::steady_clock::now();
  // The lock is held while waiting and released only while each picture is made, so Disable can
  // set stopping and wake the thread.
  std::unique_lock<std::mutex> guard(sensor_lock);
  while (!stopping) {
    // The period never divides by zero: EffectiveFps is at least 1.
    next += std::chrono::microseconds(1000000 / EffectiveFps(settings));
    auto now = std::chrono::steady_clock::now();
    // After a slow picture, the next deadline is a full period from now rather than an immediate
    // catch-up.
    if (next < now) next = now;  // fell behind: drop pictures, do not race
    // Returns true when stopping is set, even before the deadline, so the loop ends without making
    // a picture.
    if (sensor_wake.wait_until(guard, next, [] { return stopping; })) break;
    guard.unlock();
    MI_VIF_ChnPortAttr_t vif;
    FollowSceneChange(&seen, &settings, &camera, width, height);
    // Pictures are made only while the VIF streams, but counter still advances, so sequence
    // numbers skip over idle periods.
    if (SimVifStreaming(&vif)) {
      SimFramePtr picture = SimNewFrame(width, height);
      picture->nominal_width = kPlaneWidth;
      picture->nominal_height = kPlaneHeight;
      picture->pts = NowUs();
      picture->sequence = counter;
      camera.Render(counter, picture.get());
      SimMirrorFlip(picture.get(), mirror, flip);
      SimRect capture{};
      // The capture rectangle is given in nominal pixels and is converted to held pixels; a
      // zero-sized rectangle means the whole picture.
      if (vif.stCapRect.u16Width > 0 && vif.stCapRect.u16Height > 0)
        capture = SimNominalToHeld(*picture, vif.stCapRect.u16X, vif.stCapRect.u16Y, vif.stCapRect.u16Width,
                                   vif.stCapRect.u16Height);
      // A destination size of 0 means the full plane.
      int out_width = vif.u16DestWidth ? vif.u16DestWidth : kPlaneWidth;
      int out_height = vif.u16DestHeight ? vif.u16DestHeight : kPlaneHeight;
      // The whole picture at its own size goes on as it is: what takes it
      // (the scaler) makes pictures of its own and never writes into it.
      bool whole = capture.width <= 0 || (capture.x == 0 && capture.y == 0 && capture.width == picture->width &&
                                           capture.height == picture->height);
      // The same picture is passed on when there is no crop and the scaled output size equals the
      // held size; otherwise the scaler makes a new one.
      SimFramePtr out = whole && SimScaled(out_width) == picture->width && SimScaled(out_height) == picture->height
                            ? picture
                            : vif_scaler.Scale(*picture, capture, SimScaled(out_width), SimScaled(out_height));
      out->nominal_width = out_width;
      out->nominal_height = out_height;
      // Every picture goes to VIF device 0, channel 0, port 0.
      SimDeliver(SimPort{E_MI_MODULE_ID_VIF, 0, 0, 0}, out);
    }
    ++counter;
    guard.lock();
  }
}
}  // namespace

unsigned SimSensorFps() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  // Returns 0 while disabled; otherwise it returns the set rate, not the rate capped by fps_limit.
  return enabled ? set_fps.load() : 0;
}

MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e pad, MI_U32 res_index) {
  if (pad != E_MI_SNR_PAD_ID_0 || res_index != 0) return MI_ERR_ILLEGAL_PARAM;
  return SimSysReady() ? MI_SUCCESS : MI_ERR_NOT_READY;
}

MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e pad) {
  if (pad != E_MI_SNR_PAD_ID_0) return MI_ERR_ILLEGAL_PARAM;
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  SimCameraSettings settings = SimReloadCameraSettings();
  // The sensor must be named and its "<sensor>_MIPI" module loaded; otherwise the call journals
  // this and fails.
  if (settings.sensor == "none" || !HostModuleLoaded(settings.sensor + "_MIPI")) {
    HostJournal("camera.log", "sensor " + settings.sensor + " does not answer");
    return MI_ERR_FAILED;
  }
  std::lock_guard<std::mutex> guard(sensor_lock);
  // Enabling again while enabled succeeds without starting a second thread.
  if (enabled) return MI_SUCCESS;
  enabled = true;
  // Cleared before the thread starts, so a new loop does not end at once after an earlier Disable.
  stopping = false;
  fitted_name = settings.sensor;
  picture_thread = std::thread(PictureLoop);
  HostJournal("camera.log", "sensor " + settings.sensor + " enabled");
  return MI_SUCCESS;
}

MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e pad) {
  if (pad != E_MI_SNR_PAD_ID_0) return MI_ERR_ILLEGAL_PARAM;
  // The thread is moved out under the lock and joined after releasing it. The loop must retake the
  // lock to see stopping, so joining while holding it would deadlock.
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(sensor_lock);
    if (!enabled) return MI_SUCCESS;
    enabled = false;
    stopping = true;
    ending.swap(picture_thread);
  }
  sensor_wake.notify_all();
  if (ending.joinable()) ending.join();
  HostJournal("camera.log", "sensor disabled");
  return MI_SUCCESS;
}

void SimSensorPowerOn() {
  // Stops and joins any picture thread before the defaults are restored.
  MI_SNR_Disable(E_MI_SNR_PAD_ID_0);
  set_fps = 30;
  mirror = false;
  flip = false;
}

MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e pad, MI_U32 fps) {
  // Only 1 to 60 fps is accepted.
  if (pad != E_MI_SNR_PAD_ID_0 || fps == 0 || fps > 60) return MI_ERR_ILLEGAL_PARAM;
  set_fps = fps;
  HostJournal("camera.log", "fps " + std::to_string(fps));
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e pad, MI_U32* fps) {
  if (pad != E_MI_SNR_PAD_ID_0) return MI_ERR_ILLEGAL_PARAM;
  if (fps == nullptr) return MI_ERR_NULL_PTR;
  SimLightSettings light = SimReadLightSettings();
  *fps = light.sensor_fps > 0 ? static_cast<MI_U32>(light.sensor_fps) : set_fps.load();
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e pad, MI_SNR_PADInfo_t* info) {
  if (pad != E_MI_SNR_PAD_ID_0) return MI_ERR_ILLEGAL_PARAM;
  if (info == nullptr) return MI_ERR_NULL_PTR;
  memset(info, 0, sizeof(*info));
  info->u32PlaneCount = 1;
  info->eIntfMode = E_MI_VIF_MODE_MIPI;
  info->eHDRMode = E_MI_VIF_HDR_TYPE_OFF;
  info->stMipiAttr.u32LaneNum = 2;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e pad, MI_U32 plane, MI_SNR_PlaneInfo_t* info) {
  if (pad != E_MI_SNR_PAD_ID_0 || plane != 0) return MI_ERR_ILLEGAL_PARAM;
  if (info == nullptr) return MI_ERR_NULL_PTR;
  memset(info, 0, sizeof(*info));
  std::lock_guard<std::mutex> guard(sensor_lock);
  // The info was zeroed before this check, so it reads all zero even on MI_ERR_NOT_READY.
  if (!enabled) return MI_ERR_NOT_READY;
  info->u32PlaneID = 0;
  // A name longer than the buffer is truncated, and the result is always terminated.
  snprintf(info->s8SensorName, sizeof(info->s8SensorName), "%s", fitted_name.c_str());
  info->stCapRect = MI_SYS_WindowRect_t{0, 0, kPlaneWidth, kPlaneHeight};
  info->eBayerId = E_MI_SYS_PIXEL_BAYERID_RG;
  info->ePixPrecision = E_MI_SYS_DATA_PRECISION_10BPP;
  info->u32ShutterUs = 10000;
  info->u32SensorGainX1024 = 1024;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e pad, MI_BOOL mirror_on, MI_BOOL flip_on) {
  if (pad != E_MI_SNR_PAD_ID_0) return MI_ERR_ILLEGAL_PARAM;
  // The picture thread applies the new orientation from its next picture.
  mirror = mirror_on != 0;
  flip = flip_on != 0;
  HostJournal("camera.log",
              std::string("orientation mirror ") + (mirror_on ? "1" : "0") + " flip " + (flip_on ? "1" : "0"));
  return MI_SUCCESS;
}
