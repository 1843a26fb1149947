// Simulated audio output: device 0, channel 0. Queued PCM drains in real time
// at the configured rate, one frame of the configured size after the other,
// into the simulated loudspeaker ("sim/speaker.wav") with the device's gain
// and mute applied as it plays; so busy-frame counts rise and fall as they do
// on the board. Attribute, volume and mute changes are journalled in "sim/ao.log".
#include "mi/mi_ao.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Journal.h"
#include "../SpeakerWav.h"
#include "SimAudioDevice.h"
#include "SimModules.h"

namespace {
using Clock = std::chrono::steady_clock;

// Room of the channel buffer, in frames of the configured size.
constexpr MI_U32 kBufferFrames = 32;

// Adds a play queue, gain, mute and decoder configuration to the shared device state.
struct AoDevice : SimAudioDevice {
  AoDevice()
      : SimAudioDevice({MI_AO_ERR_INVALID_DEVID, MI_AO_ERR_INVALID_CHNID, MI_AO_ERR_NULL_PTR, MI_AO_ERR_NOT_PERM}) {}
  // Stopping also drops what was queued; the frame in play is dropped by the drain.
  void StopChannel() override {
    queue.clear();
    SimAudioDevice::StopChannel();
  }
  void PowerOn() override {
    // The base power-on runs first. Then volume, mute and decoder configuration go back to their
    // power-on values under the lock.
    SimAudioDevice::PowerOn();
    std::lock_guard<std::mutex> guard(lock);
    volume_db = 0;
    muted = false;
    adec = kPowerOnAdec;
  }

  MI_S32 volume_db = 0;
  bool muted = false;
  // The decoder configuration reported from power-on until MI_AO_SetAdecAttr changes it.
  static constexpr MI_AO_AdecConfig_t kPowerOnAdec{E_MI_AUDIO_ADEC_TYPE_G711A, E_MI_AUDIO_SAMPLE_RATE_8000,
                                                   E_MI_AUDIO_SOUND_MODE_MONO};
  MI_AO_AdecConfig_t adec = kPowerOnAdec;
  std::deque<int16_t> queue;  // mono samples not yet played
  size_t playing = 0;         // samples of the frame being played now
  bool drain_running = false;
};

// Never destroyed: the drain thread may outlive every caller.
AoDevice& Device() {
  static AoDevice* device = new AoDevice;
  return *device;
}

// SetPubAttr rejects 0, so the rate/25 fallback applies only before attributes are stored. At 8000
// Hz that gives 320 samples.
size_t FrameSamples(const AoDevice& dev) {
  if (dev.attr.u32PtNumPerFrm > 0) return dev.attr.u32PtNumPerFrm;
  return static_cast<size_t>(dev.attr.eSamplerate) / 25;
}

// Queued samples are rounded up to whole frames, plus one for the frame in play. Example: with a
// frame of 320 and 700 queued samples while playing, 3 + 1 = 4.
MI_U32 BusyFrames(const AoDevice& dev) {
  size_t frame = FrameSamples(dev);
  size_t queued = (dev.queue.size() + frame - 1) / frame;
  return static_cast<MI_U32>(queued + (dev.playing > 0 ? 1 : 0));
}

// Output rates accepted by SetPubAttr.
bool ValidRate(MI_AUDIO_SampleRate_e rate) {
  switch (rate) {
    case E_MI_AUDIO_SAMPLE_RATE_8000:
    case E_MI_AUDIO_SAMPLE_RATE_11025:
    case E_MI_AUDIO_SAMPLE_RATE_12000:
    case E_MI_AUDIO_SAMPLE_RATE_16000:
    case E_MI_AUDIO_SAMPLE_RATE_22050:
    case E_MI_AUDIO_SAMPLE_RATE_24000:
    case E_MI_AUDIO_SAMPLE_RATE_32000:
    case E_MI_AUDIO_SAMPLE_RATE_44100:
    case E_MI_AUDIO_SAMPLE_RATE_48000:
    case E_MI_AUDIO_SAMPLE_RATE_96000:
      return true;
    default:
      return false;
  }
}

// The gain is 10^(dB/20): +6 dB is about ×1.995 and -60 dB is ×0.001. Muting gives 0. Results are
// clipped to the int16 range before rounding. The gain is applied at play time, so a volume change
// also affects audio that is already queued.
void Played(std::vector<int16_t>* samples, MI_S32 volume_db, bool muted) {
  double gain = muted ? 0.0 : std::pow(10.0, volume_db / 20.0);
  for (int16_t& sample : *samples) {
    double value = sample * gain;
    if (value > 32767) value = 32767;
    if (value < -32768) value = -32768;
    sample = static_cast<int16_t>(std::lround(value));
  }
}

// Plays the queue: one frame at a time, each lasting its true duration.
void DrainThread() {
  SimNameThread("speaker");
  AoDevice& dev = Device();
  // next_start is the scheduled start of the next frame. Each frame's end becomes the next start,
  // so frame times add up without drifting.
  Clock::time_point next_start = Clock::now();
  std::unique_lock<std::mutex> guard(dev.lock);
  unsigned timeline_generation = dev.generation;
  for (;;) {
    // The thread sleeps until the channel is enabled and something is queued.
    dev.changed.wait(guard, [&dev] { return dev.channel_enabled && !dev.queue.empty(); });
    // A channel stopped and enabled again plays from now on, owing nothing
    // to the time line of what it played before.
    if (dev.generation != timeline_generation) {
      timeline_generation = dev.generation;
      next_start = Clock::now();
    }
    // The last piece of a queue can be shorter than a frame.
    size_t count = std::min(FrameSamples(dev), dev.queue.size());
    std::vector<int16_t> frame(dev.queue.begin(), dev.queue.begin() + static_cast<long>(count));
    dev.queue.erase(dev.queue.begin(), dev.queue.begin() + static_cast<long>(count));
    // playing is set while the lock is still held, so BusyFrames and SendFrame's room check count
    // the frame in play.
    dev.playing = count;
    unsigned rate = static_cast<unsigned>(dev.attr.eSamplerate);
    // Rate, generation, volume and mute are copied before unlocking. This lets the gain, the WAV
    // write and the timing run without the lock.
    unsigned generation = dev.generation;
    MI_S32 volume = dev.volume_db;
    bool muted = dev.muted;
    guard.unlock();

    Played(&frame, volume, muted);
    HostSpeakerAppend(frame.data(), frame.size(), rate);
    Clock::time_point now = Clock::now();
    // After a pause the output starts again from now, not from the past.
    if (next_start < now - std::chrono::milliseconds(20)) next_start = now;
    // Example: 320 samples at 8000 Hz give 40000 µs.
    Clock::time_point end = next_start + std::chrono::microseconds(1000000ull * count / rate);
    next_start = end;

    guard.lock();
    // The wait ends early if the generation changes, so stopping the channel cuts the frame in
    // play short.
    dev.changed.wait_until(guard, end, [&dev, generation] { return dev.generation != generation; });
    dev.playing = 0;
    // This wakes senders waiting for room, which was freed by the frame that just ended.
    dev.changed.notify_all();
  }
}
}  // namespace

void SimAoPowerOn() { Device().PowerOn(); }

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV AoDevId, const MI_AUDIO_Attr_t* pstAttr) {
  if (MI_S32 result = Device().CheckDevice(AoDevId)) return result;
  if (pstAttr == nullptr) return MI_AO_ERR_NULL_PTR;
  // Mono and stereo are both accepted. Stereo is mixed down on each send.
  if (!ValidRate(pstAttr->eSamplerate) || pstAttr->eBitwidth != E_MI_AUDIO_BIT_WIDTH_16 ||
      pstAttr->eSoundmode > E_MI_AUDIO_SOUND_MODE_STEREO || pstAttr->u32PtNumPerFrm == 0) {
    return MI_AO_ERR_ILLEGAL_PARAM;
  }
  if (MI_S32 result = Device().StoreAttr(*pstAttr)) return result;
  HostJournal("ao.log", "attr " + std::to_string(pstAttr->eSamplerate) + " " + std::to_string(pstAttr->u32PtNumPerFrm) +
                            (pstAttr->eSoundmode == E_MI_AUDIO_SOUND_MODE_MONO ? " mono" : " stereo"));
  return MI_SUCCESS;
}

MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV AoDevId, MI_AUDIO_Attr_t* pstAttr) {
  return Device().GetPubAttr(AoDevId, pstAttr);
}

MI_S32 MI_AO_Enable(MI_AUDIO_DEV AoDevId) { return Device().Enable(AoDevId); }

MI_S32 MI_AO_Disable(MI_AUDIO_DEV AoDevId) { return Device().Disable(AoDevId); }

MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.enabled) return MI_AO_ERR_NOT_ENABLED;
  dev.channel_enabled = true;
  // The drain thread is started on the first enable only and detached.
  if (!dev.drain_running) {
    std::thread(DrainThread).detach();
    dev.drain_running = true;
  }
  return MI_SUCCESS;
}

MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  dev.StopChannel();
  return MI_SUCCESS;
}

MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AUDIO_Frame_t* pstData, MI_S32 s32MilliSec) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  // A zero-length frame may have a null address. It queues nothing.
  if (pstData == nullptr || (pstData->u32Len[0] > 0 && pstData->apVirAddr[0] == nullptr)) return MI_AO_ERR_NULL_PTR;
  AoDevice& dev = Device();
  std::unique_lock<std::mutex> guard(dev.lock);
  if (!dev.channel_enabled) return MI_AO_ERR_NOT_ENABLED;
  // Interleaved 16-bit samples; stereo is mixed down for the one loudspeaker.
  const auto* bytes = static_cast<const uint8_t*>(pstData->apVirAddr[0]);
  size_t channels = dev.attr.eSoundmode == E_MI_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  // Example: 1280 bytes of stereo give 320 samples. Trailing bytes that don't fill a sample are
  // ignored.
  size_t count = pstData->u32Len[0] / (2 * channels);
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    int sum = 0;
    for (size_t c = 0; c < channels; ++c) {
      const uint8_t* at = bytes + 2 * (i * channels + c);
      // The sample is built little-endian from the bytes, whatever the host's byte order.
      sum += static_cast<int16_t>(static_cast<uint16_t>(at[0] | at[1] << 8));
    }
    // The channels are averaged, and integer division truncates toward zero.
    samples[i] = static_cast<int16_t>(sum / static_cast<int>(channels));
  }
  // The room is 32 frames of the configured size, in samples.
  size_t room = kBufferFrames * FrameSamples(dev);
  unsigned generation = dev.generation;
  // The frame being played still holds its place; a frame larger than the
  // whole buffer is taken once the output is idle.
  auto fits = [&dev, room, count, generation] {
    bool idle = dev.queue.empty() && dev.playing == 0;
    return dev.generation != generation || idle || dev.queue.size() + dev.playing + count <= room;
  };
  // A negative timeout waits indefinitely for room. Otherwise the call gives MI_AO_ERR_BUF_FULL
  // when the time runs out; with 0 it checks once.
  if (s32MilliSec < 0) {
    dev.changed.wait(guard, fits);
  } else if (!dev.changed.wait_for(guard, std::chrono::milliseconds(s32MilliSec), fits)) {
    return MI_AO_ERR_BUF_FULL;
  }
  // A frame whose wait spans a stop is refused rather than queued on the channel's new time line.
  if (dev.generation != generation || !dev.channel_enabled) return MI_AO_ERR_NOT_ENABLED;
  dev.queue.insert(dev.queue.end(), samples.begin(), samples.end());
  dev.changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, MI_AO_ChnState_t* pstStatus) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  if (pstStatus == nullptr) return MI_AO_ERR_NULL_PTR;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.channel_enabled) return MI_AO_ERR_NOT_ENABLED;
  // The count is capped because an oversized frame accepted while idle can exceed the 32 frames.
  MI_U32 busy = std::min(BusyFrames(dev), kBufferFrames);
  pstStatus->u32ChnTotalNum = kBufferFrames;
  pstStatus->u32ChnBusyNum = busy;
  pstStatus->u32ChnFreeNum = busy >= kBufferFrames ? 0 : kBufferFrames - busy;
  return MI_SUCCESS;
}

// Only the queue is dropped. The frame in play runs to its end, and notify wakes senders now that
// there is room.
MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.channel_enabled) return MI_AO_ERR_NOT_ENABLED;
  dev.queue.clear();
  dev.changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV AoDevId, MI_S32 s32VolumeDb) {
  if (MI_S32 result = Device().CheckDevice(AoDevId)) return result;
  // The range is -60..30 dB. The device must be enabled, but the channel need not be.
  if (s32VolumeDb < -60 || s32VolumeDb > 30) return MI_AO_ERR_ILLEGAL_PARAM;
  AoDevice& dev = Device();
  {
    std::lock_guard<std::mutex> guard(dev.lock);
    if (!dev.enabled) return MI_AO_ERR_NOT_ENABLED;
    dev.volume_db = s32VolumeDb;
  }
  HostJournal("ao.log", "volume " + std::to_string(s32VolumeDb));
  return MI_SUCCESS;
}

MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV AoDevId, MI_S32* ps32VolumeDb) {
  if (MI_S32 result = Device().CheckDevice(AoDevId)) return result;
  if (ps32VolumeDb == nullptr) return MI_AO_ERR_NULL_PTR;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.enabled) return MI_AO_ERR_NOT_ENABLED;
  *ps32VolumeDb = dev.volume_db;
  return MI_SUCCESS;
}

MI_S32 MI_AO_SetMute(MI_AUDIO_DEV AoDevId, MI_BOOL bEnable) {
  if (MI_S32 result = Device().CheckDevice(AoDevId)) return result;
  AoDevice& dev = Device();
  {
    std::lock_guard<std::mutex> guard(dev.lock);
    if (!dev.enabled) return MI_AO_ERR_NOT_ENABLED;
    dev.muted = bEnable != 0;
  }
  HostJournal("ao.log", std::string("mute ") + (bEnable ? "1" : "0"));
  return MI_SUCCESS;
}

MI_S32 MI_AO_GetMute(MI_AUDIO_DEV AoDevId, MI_BOOL* pbEnable) {
  if (MI_S32 result = Device().CheckDevice(AoDevId)) return result;
  if (pbEnable == nullptr) return MI_AO_ERR_NULL_PTR;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  if (!dev.enabled) return MI_AO_ERR_NOT_ENABLED;
  *pbEnable = dev.muted ? 1 : 0;
  return MI_SUCCESS;
}

// The configuration is stored without checking that the channel or device is enabled.
MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AO_AdecConfig_t* pstAdecConfig) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  if (pstAdecConfig == nullptr) return MI_AO_ERR_NULL_PTR;
  if (pstAdecConfig->eAdecType >= E_MI_AUDIO_ADEC_TYPE_INVALID) return MI_AO_ERR_ILLEGAL_PARAM;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  dev.adec = *pstAdecConfig;
  return MI_SUCCESS;
}

MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, MI_AO_AdecConfig_t* pstAdecConfig) {
  if (MI_S32 result = Device().CheckChannel(AoDevId, AoChn)) return result;
  if (pstAdecConfig == nullptr) return MI_AO_ERR_NULL_PTR;
  AoDevice& dev = Device();
  std::lock_guard<std::mutex> guard(dev.lock);
  *pstAdecConfig = dev.adec;
  return MI_SUCCESS;
}

// The simulated output always takes plain PCM: the decoder is accepted and unused.
MI_S32 MI_AO_EnableAdec(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) { return Device().CheckChannel(AoDevId, AoChn); }
MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn) { return Device().CheckChannel(AoDevId, AoChn); }
