// Audio device layer: input and output bring-up and shutdown, the output's
// configurations and volume, and one frame to the loudspeaker.
#include "Audio.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "AACDecode.h"
#include "AudioState.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/SerialKeyboard.h"
#include "mi/mi_ai.h"
#include "mi/mi_ao.h"
#include "mi/mi_sys.h"

namespace {
// Device 0 channel 0 serve both the microphone (MI_AI_*) and the loudspeaker (MI_AO_*) calls.
constexpr MI_AUDIO_DEV kAudioDevice = 0;
constexpr MI_AO_CHN kAudioChannel = 0;
// 2048 bytes is 1024 16-bit mono samples; SendFrameToAo drops any longer frame instead of
// splitting it.
constexpr int kMaxFrameBytes = 2048;
constexpr int kSendTimeoutMs = 100;
// 700 ticks, which the header gives as 7 s for the RecordDelay timer.
constexpr uint32_t kRecordDelayTicks = 700;
// Position of 8000 in kSampleRates, the PCM output's index.
constexpr uint8_t kIndex8000 = 11;

// The output's rates by ADTS sampling index; 96001 stands where the output has none.
const int kSampleRates[13] = {96001, 96001, 96001, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 96001};

// 1 only between AudioInit and AudioUnInit; StartDecodeAACFile refuses tones while it is 0.
std::atomic<uint8_t> running{0};
// Set once the output is up, so volume changes reach a configured device.
std::atomic<uint8_t> output_ready{0};
// The payload and sampling index that AudioDecodeInit last applied; AudioSaveCurrentConfig copies
// them into restore_state before a tone changes the output.
std::atomic<uint8_t> current_payload{kAoPayloadPcm};
std::atomic<uint8_t> current_index{kIndex8000};
// 0xFF means no ring volume is pending.
std::atomic<uint8_t> RingVolumeMark{0xFF};
// Guards restore_state, which tone starters write and RingDecodeThread reads when the tone ends.
std::mutex restore_lock;
// Start values: PCM at the 8000 Hz index, no ring mark, -25 dB (the volume AudioInit sets).
AoRestoreState restore_state{kAoPayloadPcm, kIndex8000, 0xFF, -25};

// Failures are logged and never stop a bring-up sequence; the code prints in hex.
void LogFail(const char* call, MI_S32 result) { LOG_ERROR("%s Fail %#x", call, static_cast<unsigned>(result)); }

// The rate in Hz is cast straight to the sample-rate enum. Every attribute is 16-bit mono, I2S
// master, one channel, 6 frames buffered.
MI_AUDIO_Attr_t MonoAttr(int rate, MI_U32 samples_per_frame) {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  attr.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eWorkmode = E_MI_AUDIO_MODE_I2S_MASTER;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32FrmNum = 6;
  attr.u32PtNumPerFrm = samples_per_frame;
  attr.u32ChnCnt = 1;
  return attr;
}

// Microphone: 8000 Hz, 320 samples (40 ms) a frame, 6 frames of buffering.
void InputInit() {
  MI_AUDIO_Attr_t attr = MonoAttr(8000, 320);
  MI_S32 result;
  if ((result = MI_AI_SetPubAttr(kAudioDevice, &attr)) != MI_SUCCESS) LogFail("MI_AI_SetPubAttr", result);
  if ((result = MI_AI_GetPubAttr(kAudioDevice, &attr)) != MI_SUCCESS) LogFail("MI_AI_GetPubAttr", result);
  if ((result = MI_AI_Enable(kAudioDevice)) != MI_SUCCESS) LogFail("MI_AI_Enable", result);
  MI_SYS_ChnPort_t port;
  memset(&port, 0, sizeof(port));
  port.eModId = E_MI_MODULE_ID_AI;
  port.u32DevId = kAudioDevice;
  port.u32ChnId = kAudioChannel;
  port.u32PortId = 0;
  if ((result = MI_SYS_SetChnOutputPortDepth(&port, 1, 8)) != MI_SUCCESS) {
    LogFail("MI_SYS_SetChnOutputPortDepth", result);
  }
  if ((result = MI_AI_EnableChn(kAudioDevice, kAudioChannel)) != MI_SUCCESS) LogFail("MI_AI_EnableChn", result);
  if ((result = MI_AI_SetVqeVolume(kAudioDevice, kAudioChannel, 6)) != MI_SUCCESS) {
    LogFail("MI_AI_SetVqeVolume", result);
  }
}

// Loudspeaker: 8000 Hz, 320 samples a frame. The decoder attribute is set but
// never enabled: the output always takes plain PCM.
void OutputInit() {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  MI_S32 result = MI_AO_GetPubAttr(kAudioDevice, &attr);
  if (result != MI_SUCCESS) LogFail("MI_AO_GetPubAttr", result);
  attr = MonoAttr(8000, 320);
  if ((result = MI_AO_SetPubAttr(kAudioDevice, &attr)) != MI_SUCCESS) LogFail("MI_AO_SetPubAttr", result);
  if ((result = MI_AO_Enable(kAudioDevice)) != MI_SUCCESS) LogFail("MI_AO_Enable", result);
  if ((result = MI_AO_EnableChn(kAudioDevice, kAudioChannel)) != MI_SUCCESS) LogFail("MI_AO_EnableChn", result);
  MI_AO_AdecConfig_t adec;
  memset(&adec, 0, sizeof(adec));
  if ((result = MI_AO_GetAdecAttr(kAudioDevice, kAudioChannel, &adec)) != MI_SUCCESS) {
    LogFail("MI_AO_GetAdecAttr", result);
  }
  adec.eAdecType = E_MI_AUDIO_ADEC_TYPE_G711U;  // type value 1
  adec.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_8000;
  adec.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  if ((result = MI_AO_SetAdecAttr(kAudioDevice, kAudioChannel, &adec)) != MI_SUCCESS) {
    LogFail("MI_AO_SetAdecAttr", result);
  }
  // Set only after the channel is enabled, so SetAoVolume reaches a configured device; AudioInit's
  // first SetAoVolume depends on this order.
  output_ready = 1;
}

// The output taken down and brought up again at a rate and frame size.
void ReconfigureOutput(int rate, MI_U32 samples_per_frame) {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  MI_S32 result;
  // The current attributes are read so that only rate and frame size change; channel then device
  // go down before SetPubAttr and come back in reverse order.
  if ((result = MI_AO_GetPubAttr(kAudioDevice, &attr)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_GetPubAttr %#x", static_cast<unsigned>(result));
  }
  if ((result = MI_AO_DisableChn(kAudioDevice, kAudioChannel)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_DisableChn %#x", static_cast<unsigned>(result));
  }
  if ((result = MI_AO_Disable(kAudioDevice)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_Disable %#x", static_cast<unsigned>(result));
  }
  attr.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
  attr.u32PtNumPerFrm = samples_per_frame;
  if ((result = MI_AO_SetPubAttr(kAudioDevice, &attr)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_SetPubAttr %#x", static_cast<unsigned>(result));
  }
  if ((result = MI_AO_Enable(kAudioDevice)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_Enable %#x", static_cast<unsigned>(result));
  }
  if ((result = MI_AO_EnableChn(kAudioDevice, kAudioChannel)) != MI_SUCCESS) {
    LOG_ERROR("MI_AO_EnableChn %#x", static_cast<unsigned>(result));
  }
}
}  // namespace

// Order matters: OutputInit must set output_ready before SetAoVolume(-25, 0), or the volume call
// is refused. running is set before the capture thread starts. Always returns 0.
int AudioInit() {
  InputInit();
  OutputInit();
  SetAoVolume(-25, 0);
  AACAsyncDecoderQueueInit();
  running = 1;
  AudioCaptureStart();
  return 0;
}

// running is cleared first so new tones are refused. The capture thread is joined before the input
// is disabled, and output_ready is cleared before the output goes down, so SetAoVolume refuses
// from then on.
void AudioUnInit() {
  running = 0;
  AudioCaptureStop();
  output_ready = 0;
  MI_AI_DisableVqe(kAudioDevice, kAudioChannel);
  MI_AI_DisableChn(kAudioDevice, kAudioChannel);
  MI_AI_Disable(kAudioDevice);
  MI_AO_DisableAdec(kAudioDevice, kAudioChannel);
  MI_AO_DisableChn(kAudioDevice, kAudioChannel);
  MI_AO_Disable(kAudioDevice);
}

uint8_t IsAudioInit() { return running; }

// Tests only; running and output_ready are left as AudioUnInit set them.
void AudioResetForTest() {
  current_payload = kAoPayloadPcm;
  current_index = kIndex8000;
  RingVolumeMark = 0xFF;
  std::lock_guard<std::mutex> guard(restore_lock);
  restore_state = AoRestoreState{kAoPayloadPcm, kIndex8000, 0xFF, -25};
}

void SendFrameToAo(const void* pcm, int length) {
  // Null, empty or over-2048-byte frames are dropped silently, as is any frame while a key beep
  // plays.
  if (pcm == nullptr || length <= 0 || length > kMaxFrameBytes || IsBeeping()) return;
  MI_AUDIO_Frame_t frame;
  memset(&frame, 0, sizeof(frame));
  frame.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  frame.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  // The SDK field takes a non-const pointer; the caller's buffer is passed as it is.
  frame.apVirAddr[0] = const_cast<void*>(pcm);
  frame.u32Len[0] = static_cast<MI_U32>(length);
  MI_S32 result = MI_AO_SendFrame(kAudioDevice, kAudioChannel, &frame, kSendTimeoutMs);
  if (result != MI_SUCCESS) LogFail("MI_AO_SendFrame", result);
}

// Range is checked before readiness. With mute set, only mute is switched on: SetAoVolume(-25, 1)
// keeps the old level, while SetAoVolume(-10, 0) sets -10 dB and then unmutes.
int SetAoVolume(int volume_db, int mute) {
  if (volume_db < -60 || volume_db > 30) {
    LOG_ERROR("Volume out of range [%d]", volume_db);
    return -1;
  }
  if (!output_ready) {
    LOG_ERROR("Audio not initialized");
    return -1;
  }
  MI_S32 result;
  if (mute) {
    if ((result = MI_AO_SetMute(kAudioDevice, 1)) != MI_SUCCESS) LogFail("MI_AO_SetMute", result);
    return 0;
  }
  if ((result = MI_AO_SetVolume(kAudioDevice, volume_db)) != MI_SUCCESS) LogFail("MI_AO_SetVolume", result);
  if ((result = MI_AO_SetMute(kAudioDevice, 0)) != MI_SUCCESS) LogFail("MI_AO_SetMute", result);
  return 0;
}

// For example, index 3 gives 48000, index 11 gives 8000, index 0 gives 96001 and index 13 gives 0.
int AoSampleRate(uint32_t index) { return index <= 12 ? kSampleRates[index] : 0; }

// The speaker amplifier is switched off and given 100 ms before the output is rebuilt. AAC uses
// 1024-sample frames at the stream rate, for example index 4 gives 44100 Hz. A payload that is
// neither 0 nor 97 rebuilds nothing, yet it is still recorded as current.
void AudioDecodeInit(int payload, uint32_t index) {
  if (index > 12) {
    LOG_DEBUG("payload:%d index:%u refused", payload, index);
    return;
  }
  int rate = kSampleRates[index];
  LOG_DEBUG("payload:%d rate:%d", payload, rate);
  current_index = static_cast<uint8_t>(index);
  int amplifier = Per_GetSpeakerAmp(0);
  Per_CtrSpeakerAmp(0);
  SleepMs(100);
  if (payload == kAoPayloadAac) {
    ReconfigureOutput(rate, 1024);
  } else if (payload == kAoPayloadPcm) {
    ReconfigureOutput(8000, 320);
  }
  // Drops samples still queued in the old configuration.
  MI_AO_ClearChnBuf(kAudioDevice, kAudioChannel);
  current_payload = static_cast<uint8_t>(payload);
  current_index = static_cast<uint8_t>(index);
  // The customer media settings are applied again after the rebuild, and the amplifier comes back
  // only if it was on before.
  AudioReapplyMediaConfig();
  if (amplifier) Per_CtrSpeakerAmp(1);
  AEC_ExtControl(1);
}

uint8_t GetAoSampleRateIndex() { return current_index; }
uint8_t GetRingVolumeMark() { return RingVolumeMark; }
void SetRingVolumeMark(uint8_t mark) { RingVolumeMark = mark; }
uint8_t AudioCurrentPayload() { return current_payload; }

// The volume is left as it is; SaveAoVolume sets it separately.
void SaveAoConfig(uint8_t payload, uint8_t index, uint8_t mark) {
  std::lock_guard<std::mutex> guard(restore_lock);
  restore_state.payload = payload;
  restore_state.index = index;
  restore_state.ring_mark = mark;
}

void SaveAoVolume(int volume_db) {
  std::lock_guard<std::mutex> guard(restore_lock);
  restore_state.volume_db = volume_db;
}

// Returns a copy taken under the lock, so the caller never sees a half-written save.
AoRestoreState AudioGetRestoreState() {
  std::lock_guard<std::mutex> guard(restore_lock);
  return restore_state;
}

// Only payload and index change; volume and ring mark keep their saved values.
void AudioSaveCurrentConfig() {
  std::lock_guard<std::mutex> guard(restore_lock);
  restore_state.payload = current_payload;
  restore_state.index = current_index;
}

void AudioSaveRingMark(uint8_t mark) {
  std::lock_guard<std::mutex> guard(restore_lock);
  restore_state.ring_mark = mark;
}

void AudioReapplyMediaConfig() {
  MediaConfig media;
  GetCustomerMediaConfig(&media);
  UpdateMediaConfig(&media);
}

// Each call restarts the 700-tick timer, so repeated alarm cycles push its end further out.
void StartRecordDelayTimer() { StartTimeTask(TIMER_RECORD_DELAY, kRecordDelayTicks); }
