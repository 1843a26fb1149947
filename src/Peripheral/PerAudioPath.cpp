// Audio-path switches of the board: the speaker amplifier, the audio channel
// selector, the audio in/out mode chosen by the media and call code, and the
// echo-canceller mode handed to the active chip driver.
#include <atomic>
#include <cstring>

#include "AEC/AEC.h"
#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Peripheral.h"

namespace {
constexpr int kSpeakerAmpGpio = 36;
constexpr int kAudioChannelGpio = 81;
// The amplifier needs 100 ms to settle after a switch (timer 19 "Amp").
constexpr uint32_t kAmpSettleTicks = 10;
constexpr uint32_t kTakeupTicks = 12000;

std::atomic<int> audio_io_mode{0};
std::atomic<int> aec_mode{0};

const char* const kAecModeNames[] = {"Monitor Talk", "Mobile Talk", "Decode Ring", "Power Down",
                                     "Mute",         "Idle",        "Unknown"};

const char* AecModeName(int mode) { return (mode >= 0 && mode <= 5) ? kAecModeNames[mode] : kAecModeNames[6]; }

// Modes 0-2 play to the speaker; the amplifier stays on for 120 s after the
// last use. Runs in a step of "Takeup" (Per_CtrAudioIOMode).
void SpeakerPathOn(int channel) {
  Per_CtrAudioChannel(channel);
  if (!IsTimeTaskRunning(TIMER_TAKEUP)) Per_CtrSpeakerAmp(1);
  StartTimeTask(TIMER_TAKEUP, kTakeupTicks);
}
}  // namespace

int Per_CtrSpeakerAmp(int on) {
  // Switching on cancels a pending "AmpOff" as one step with its event, which
  // would otherwise switch the amplifier off right after.
  TimeTaskStep step(TIMER_AMP_OFF);
  if (on) StopTimeTask(TIMER_AMP_OFF);
  GPIO_SetValue(kSpeakerAmpGpio, on ? 1 : 0);
  StartTimeTask(TIMER_AMP, kAmpSettleTicks);
  return 0;
}

int Per_GetSpeakerAmp(int strict) {
  if (!strict && IsTimeTaskRunning(TIMER_AMP_OFF)) return 0;
  return GPIO_GetValue(kSpeakerAmpGpio);
}

int Per_GetAudioChannel() { return GPIO_GetValue(kAudioChannelGpio); }

void Per_CtrAudioChannel(int channel) {
  // The QZ3107 module switches its path itself.
  if (strcmp(AEC_GetName(), "qz3107") == 0) return;
  if (GPIO_GetValue(kAudioChannelGpio) == channel) return;
  int amp = Per_GetSpeakerAmp(0);
  if (amp == 0 && !IsTimeTaskRunning(TIMER_AMP)) {
    GPIO_SetValue(kAudioChannelGpio, channel);
    return;
  }
  // Switching the path under a live amplifier clicks: mute it first.
  Per_CtrSpeakerAmp(0);
  SleepMs(100);
  GPIO_SetValue(kAudioChannelGpio, channel);
  Per_CtrSpeakerAmp(amp != 0 ? 1 : 0);
}

int Per_CtrAudioIOMode(int mode) {
  // The whole change, the mode stored with the switching, is one step with
  // the end of the speaker's use ("Takeup"), which sets the idle mode: a use
  // that starts as that use ends is never left silent, nor the mode read as
  // idle while the speaker plays.
  TimeTaskStep step(TIMER_TAKEUP);
  int current = audio_io_mode;
  if (mode == current) {
    LOG_DEBUG("same mode:%d", mode);
    return 0;
  }
  LOG_INFO("audio IO %d->%d", current, mode);
  audio_io_mode = mode;
  switch (mode) {
    case 0:
    case 1:
      SpeakerPathOn(1);
      break;
    case 2:
      SpeakerPathOn(0);
      break;
    case 3:
      Per_CtrSpeakerAmp(0);
      Per_CtrAudioChannel(1);
      StopTimeTask(TIMER_TAKEUP);
      break;
    case 4:
    case 5:
      Per_CtrSpeakerAmp(0);
      Per_CtrAudioChannel(1);
      SetAoVolume(-20, 0);
      StopTimeTask(TIMER_TAKEUP);
      break;
    default:
      break;
  }
  return 0;
}

int Per_GetAudioIOMode() { return audio_io_mode; }

int Per_CtrAECMode(int mode) {
  if (mode == 5) mode = 1;
  if (mode < 0 || mode > 1) return 0;
  int current = aec_mode;
  if (mode == current) {
    LOG_DEBUG("same mode: %s", AecModeName(mode));
    return 0;
  }
  LOG_INFO("AEC %s->%s", AecModeName(current), AecModeName(mode));
  aec_mode = mode;
  AEC_SetMode(mode);
  return 0;
}

int Per_GetAECMode() { return aec_mode; }

void PerAudioPathResetForTest() {
  audio_io_mode = 0;
  aec_mode = 0;
}
