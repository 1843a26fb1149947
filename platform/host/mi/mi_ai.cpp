// Simulated audio input: device 0, channel 0. Frames come in real time from
// the moment the channel is enabled, one every frame's duration, from the
// source of SimMicrophone.h; a reader that falls further behind than the
// device's buffering loses the oldest frames, as on the board. Attribute and
// enable changes are journalled in "sim/ai.log".
#include "mi/mi_ai.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "../Journal.h"
#include "SimAudioDevice.h"
#include "SimMicrophone.h"
#include "SimModules.h"

namespace {
using Clock = std::chrono::steady_clock;

// Frames the device keeps besides those of the attributes' buffering.
constexpr uint64_t kQueuedFrames = 8;

// Frame n of the capture is ready at start plus n+1 frame durations. next_frame is the first frame
// the reader has not yet taken.
struct AiDevice : SimAudioDevice {
  AiDevice()
      : SimAudioDevice({MI_AI_ERR_INVALID_DEVID, MI_AI_ERR_INVALID_CHNID, MI_AI_ERR_NULL_PTR, MI_AI_ERR_NOT_PERM}) {}
  Clock::time_point start;
  uint64_t next_frame = 0;
  SimMicrophone microphone;
  std::set<void*> held;  // frame buffers handed out and not yet released
};

// Never destroyed: a capture thread may still wait in it when the process ends.
AiDevice& Device() {
  static AiDevice* device = new AiDevice;
  return *device;
}

// These are the only capture rates accepted. SetPubAttr rejects any other with
// MI_AI_ERR_ILLEGAL_PARAM.
bool ValidRate(MI_AUDIO_SampleRate_e rate) {
  switch (rate) {
    case E_MI_AUDIO_SAMPLE_RATE_8000:
    case E_MI_AUDIO_SAMPLE_RATE_16000:
    case E_MI_AUDIO_SAMPLE_RATE_32000:
    case E_MI_AUDIO_SAMPLE_RATE_48000:
      return true;
    default:
      return false;
  }
}

// Frames are multiplied by samples before the division, so rounding happens once for the whole
// span and frame times never drift. The enum's value is taken as hertz. For example, one frame of
// 320 samples at 16000 lasts 20000 µs.
Clock::duration FrameTime(const AiDevice& dev, uint64_t frames) {
  uint64_t samples = frames * dev.attr.u32PtNumPerFrm;
  return std::chrono::microseconds(samples * 1000000ull / static_cast<unsigned>(dev.attr.eSamplerate));
}

uint64_t MonotonicMicroseconds(Clock::time_point at) {
  // The steady clock is CLOCK_MONOTONIC: the same time base as the board's
  // stamps.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}
}  // namespace

void SimAiPowerOn() { Device().PowerOn(); }

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, const MI_AUDIO_Attr_t* pstAttr) {
  if (MI_S32 result = Device().CheckDevice(AiDevId)) return result;
  if (pstAttr == nullptr) return MI_AI_ERR_NULL_PTR;
  // Capture is accepted only as 16-bit mono with 1..4096 samples per frame.
  if (!ValidRate(pstAttr->eSamplerate) || pstAttr->eBitwidth != E_MI_AUDIO_BIT_WIDTH_16 ||
      pstAttr->eSoundmode != E_MI_AUDIO_SOUND_MODE_MONO || pstAttr->u32PtNumPerFrm == 0 ||
      pstAttr->u32PtNumPerFrm > 4096) {
    return MI_AI_ERR_ILLEGAL_PARAM;
  }
  if (MI_S32 result = Device().StoreAttr(*pstAttr)) return result;
  HostJournal("ai.log", "attr " + std::to_string(pstAttr->eSamplerate) + " " + std::to_string(pstAttr->u32PtNumPerFrm) +
                            " frames " + std::to_string(pstAttr->u32FrmNum));
  return MI_SUCCESS;
}

MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr) {
  return Device().GetPubAttr(AiDevId, pstAttr);
}

MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId) { return Device().Enable(AiDevId); }

MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId) { return Device().Disable(AiDevId); }

// The lock is released while SimLoadMicrophone reads its file. That is why enabled is checked
// again afterwards: the device may have been disabled meanwhile. An already enabled channel
// returns success without loading the source again.
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  AiDevice& dev = Device();
  unsigned rate;
  {
    std::lock_guard<std::mutex> guard(dev.lock);
    if (!dev.enabled) return MI_AI_ERR_NOT_ENABLED;
    if (dev.channel_enabled) return MI_SUCCESS;
    rate = static_cast<unsigned>(dev.attr.eSamplerate);
  }
  SimMicrophone microphone = SimLoadMicrophone(rate);
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.enabled) return MI_AI_ERR_NOT_ENABLED;
  dev.microphone = std::move(microphone);
  dev.channel_enabled = true;
  // The capture clock restarts here, so frame 0 becomes ready one frame duration after enabling.
  dev.start = Clock::now();
  dev.next_frame = 0;
  HostJournal("ai.log", "capture on");
  return MI_SUCCESS;
}

MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  AiDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (dev.channel_enabled) HostJournal("ai.log", "capture off");
  dev.StopChannel();
  return MI_SUCCESS;
}

MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm, MI_AUDIO_AecFrame_t* pstAecFrm,
                      MI_S32 s32MilliSec) {
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  if (pstFrm == nullptr) return MI_AI_ERR_NULL_PTR;
  AiDevice& dev = Device();
  std::unique_lock<std::mutex> guard(dev.lock);
  if (!dev.channel_enabled) return MI_AI_ERR_NOT_ENABLED;
  // If the device's generation changes while this call waits, the channel is treated as stopped.
  unsigned generation = dev.generation;
  // A reader too far behind finds only the newest frames the device kept.
  uint64_t depth = dev.attr.u32FrmNum + kQueuedFrames;
  Clock::time_point now = Clock::now();
  uint64_t captured = static_cast<uint64_t>((now - dev.start) / FrameTime(dev, 1));
  // Example: with u32FrmNum 4 the depth is 12. If 30 frames are captured while next_frame is 5,
  // next_frame jumps to 18 and frames 5..17 are lost.
  if (captured > dev.next_frame + depth) dev.next_frame = captured - depth;
  Clock::time_point ready = dev.start + FrameTime(dev, dev.next_frame + 1);
  auto stopped = [&dev, generation] { return dev.generation != generation; };
  // A negative timeout waits only until the frame is ready. A timeout of 0 sets the limit to now,
  // so the call returns at once.
  if (s32MilliSec < 0) {
    dev.changed.wait_until(guard, ready, stopped);
  } else {
    Clock::time_point limit = now + std::chrono::milliseconds(s32MilliSec);
    dev.changed.wait_until(guard, ready < limit ? ready : limit, stopped);
  }
  if (stopped() || !dev.channel_enabled) return MI_AI_ERR_NOT_ENABLED;
  // If the wait ended on the timeout before the frame was ready, the caller gets
  // MI_AI_ERR_BUF_EMPTY.
  if (Clock::now() < ready) return MI_AI_ERR_BUF_EMPTY;

  size_t count = dev.attr.u32PtNumPerFrm;
  // Each frame gets its own heap buffer. The buffer stays in held until MI_AI_ReleaseFrame frees
  // it.
  auto* samples = static_cast<int16_t*>(malloc(count * sizeof(int16_t)));
  if (samples == nullptr) return MI_ERR_NOMEM;
  // The source position counts in samples (next_frame × count), so the loop plays on without a
  // seam from frame to frame.
  SimMicrophoneRead(dev.microphone, dev.next_frame * count, samples, count);
  dev.held.insert(samples);
  memset(pstFrm, 0, sizeof(*pstFrm));
  pstFrm->eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  pstFrm->eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  pstFrm->apVirAddr[0] = samples;
  pstFrm->u32Len[0] = static_cast<MI_U32>(count * sizeof(int16_t));
  // The stamp is the frame's ready time, not the moment it is delivered, so a late reader still
  // sees evenly spaced stamps.
  pstFrm->u64TimeStamp = MonotonicMicroseconds(ready);
  // The sequence number is the frame index, so frames dropped for a slow reader show up as gaps.
  pstFrm->u32Seq = static_cast<MI_U32>(dev.next_frame);
  ++dev.next_frame;
  if (pstAecFrm != nullptr) memset(pstAecFrm, 0, sizeof(*pstAecFrm));
  return MI_SUCCESS;
}

MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* pstAecFrm) {
  (void)pstAecFrm;
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  if (pstFrm == nullptr) return MI_AI_ERR_NULL_PTR;
  AiDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  // Only buffers handed out and not yet released are accepted. An unknown or twice-released
  // pointer gives MI_AI_ERR_ILLEGAL_PARAM.
  auto found = dev.held.find(pstFrm->apVirAddr[0]);
  if (found == dev.held.end()) return MI_AI_ERR_ILLEGAL_PARAM;
  free(*found);
  dev.held.erase(found);
  pstFrm->apVirAddr[0] = nullptr;
  return MI_SUCCESS;
}

MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_S32 s32VolumeDb) {
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  // The volume is range-checked and journalled, but it does not change the captured samples.
  if (s32VolumeDb < 0 || s32VolumeDb > 21) return MI_AI_ERR_ILLEGAL_PARAM;
  HostJournal("ai.log", "vqe volume " + std::to_string(s32VolumeDb));
  return MI_SUCCESS;
}

MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  if (MI_S32 result = Device().CheckChannel(AiDevId, AiChn)) return result;
  HostJournal("ai.log", "vqe off");
  return MI_SUCCESS;
}
