// Key and event beeps. A beep is one output frame: the whole small WAV file
// (header included) taken as 16-bit PCM at the output's format.
#include "SerialKeyboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "AEC/AEC.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Peripheral.h"
#include "mi/mi_ao.h"
#include "platform/Paths.h"

namespace {
constexpr MI_AUDIO_DEV kAoDevice = 0;
constexpr MI_AO_CHN kAoChannel = 0;
constexpr size_t kMaxBeepBytes = 2480;
constexpr int kBeepTargetDb = -15;
constexpr uint32_t kAmpOffTicks = 500;

const char kBeepNames[7][16] = {"BeepState", "BeepCard", "BeepLock", "BeepOk", "BeepMsgError", "BeepKey", "BeepRepeat"};

std::atomic<uint8_t> beeping{0};
std::atomic<uint8_t> serial_unbind_button{255};

void BoardBeepHook() {}

void PlayBeepFile(int type) {
  if (type < 0 || type > 6) return;
  char path[64];
  snprintf(path, sizeof(path), "/customer/res/%s.wav", kBeepNames[type]);
  int fd = open(Plat_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  uint8_t data[kMaxBeepBytes];
  ssize_t got = read(fd, data, sizeof(data));
  close(fd);
  if (got <= 0) return;
  MI_AUDIO_Frame_t frame;
  memset(&frame, 0, sizeof(frame));
  frame.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  frame.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  frame.apVirAddr[0] = data;
  frame.u32Len[0] = static_cast<MI_U32>(got);
  MI_S32 result = MI_AO_SendFrame(kAoDevice, kAoChannel, &frame, 100);
  if (result != MI_SUCCESS) LOG_ERROR("MI_AO_SendFrame Fail %#x", static_cast<unsigned>(result));
}

// Up to 1 s for the output to play out; a stuck output is cleared.
void WaitForOutput() {
  for (int poll = 0; poll < 100; ++poll) {
    MI_AO_ChnState_t state;
    memset(&state, 0, sizeof(state));
    if (MI_AO_QueryChnStat(kAoDevice, kAoChannel, &state) == MI_SUCCESS && state.u32ChnBusyNum == 0) return;
    SleepMs(10);
  }
  MI_AO_ClearChnBuf(kAoDevice, kAoChannel);
  LOG_ERROR("AO busy when beep!!");
}
}  // namespace

int BeepSetVolume(int amplifier_was_on) {
  MI_S32 current = 0;
  MI_AO_GetVolume(kAoDevice, &current);
  int target = kBeepTargetDb - AEC_GetVolumeOffset();
  if (target < -60) target = -60;
  SetAoVolume(target, 0);
  return (current == target && amplifier_was_on) ? 0 : 300;
}

void BeepHandler(int type) {
  int amplifier = Per_GetSpeakerAmp(1);
  BoardBeepHook();
  int status = GetMediaStatus();
  uint8_t ring_volume = GetRingVolumeMark();
  if (IsTonePlaying() || ring_volume != 0xFF || status == TALKING_CLOUD || status == TALKING_MONITOR) {
    LOG_WARN("RingDecodeThread: %d, AudioInit: %d, RingVol: 0x%02X, MediaStatus: %d, BeepType: %d", IsTonePlaying(),
             IsAudioInit(), ring_volume, status, type);
    return;
  }
  beeping = 1;
  int amplifier_was_on = IsTimeTaskRunning(TIMER_AMP_OFF) ? 0 : (amplifier != 0 ? 1 : 0);
  int wait = BeepSetVolume(amplifier_was_on);
  Per_CtrSpeakerAmp(1);
  SleepMs(wait);
  LOG_INFO("beep %d amp:%d d:%d", type, amplifier_was_on, wait);
  PlayBeepFile(type);
  WaitForOutput();
  beeping = 0;
  // The amplifier goes off a while after the beep, unless a use of the
  // speaker (a tone, a talk) holds it now: that use ends with its own
  // switch-off, and a later use within its time finds the amplifier still on.
  TimeTaskStep step(TIMER_TAKEUP);
  if (Per_GetSpeakerAmp(1) && !IsTimeTaskRunning(TIMER_TAKEUP)) StartTimeTask(TIMER_AMP_OFF, kAmpOffTicks);
}

uint8_t IsBeeping() { return beeping; }

void SetSerialUnbindBtn(int button) {
  LOG_ERROR("Button %d will be unbinded!", button);
  serial_unbind_button = static_cast<uint8_t>(button);
}

uint8_t GetSerialUnbindBtn() { return serial_unbind_button; }
void ClearSerialUnbindBtn() { serial_unbind_button = 255; }
