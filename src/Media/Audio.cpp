// Audio device layer: the output bring-up and its volume (the loudspeaker that
// beeps and tones use); capture, tones and talk audio are not built yet.
#include "Audio.h"

#include <atomic>
#include <cstring>

#include "Common/DebugLog.h"
#include "mi/mi_ao.h"

namespace {
constexpr MI_AUDIO_DEV kAoDevice = 0;
constexpr MI_AO_CHN kAoChannel = 0;
std::atomic<uint8_t> audio_running{0};
std::atomic<uint8_t> ring_volume_mark{0xFF};

void LogFail(const char* call, MI_S32 result) { LOG_ERROR("%s Fail %#x", call, static_cast<unsigned>(result)); }

// Output: 8000 Hz, 16 bit, mono, 320 samples a frame; the decoder attribute
// is set but never enabled, so the output always takes plain PCM.
void OutputInit() {
  MI_AUDIO_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  MI_S32 result = MI_AO_GetPubAttr(kAoDevice, &attr);
  if (result != MI_SUCCESS) LogFail("MI_AO_GetPubAttr", result);
  attr.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_8000;
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eWorkmode = E_MI_AUDIO_MODE_I2S_MASTER;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32PtNumPerFrm = 320;
  attr.u32ChnCnt = 1;
  if ((result = MI_AO_SetPubAttr(kAoDevice, &attr)) != MI_SUCCESS) LogFail("MI_AO_SetPubAttr", result);
  if ((result = MI_AO_Enable(kAoDevice)) != MI_SUCCESS) LogFail("MI_AO_Enable", result);
  if ((result = MI_AO_EnableChn(kAoDevice, kAoChannel)) != MI_SUCCESS) LogFail("MI_AO_EnableChn", result);
  MI_AO_AdecConfig_t adec;
  memset(&adec, 0, sizeof(adec));
  if ((result = MI_AO_GetAdecAttr(kAoDevice, kAoChannel, &adec)) != MI_SUCCESS) LogFail("MI_AO_GetAdecAttr", result);
  adec.eAdecType = E_MI_AUDIO_ADEC_TYPE_G711U;
  adec.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_8000;
  adec.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  if ((result = MI_AO_SetAdecAttr(kAoDevice, kAoChannel, &adec)) != MI_SUCCESS) LogFail("MI_AO_SetAdecAttr", result);
}
}  // namespace

int AudioInit() {
  OutputInit();
  audio_running = 1;
  SetAoVolume(-25, 0);
  return 0;
}

void AudioUnInit() {
  audio_running = 0;
  MI_AO_DisableChn(kAoDevice, kAoChannel);
  MI_AO_Disable(kAoDevice);
}

uint8_t IsAudioInit() { return audio_running; }

// (not built yet)
int PlayTone(int tone) {
  (void)tone;
  return 0;
}
void StopTone() {}
void StopToneReset(int) { StopTone(); }
uint8_t IsTonePlaying() { return 0; }
// (not built yet) every tone file counts as present.
int CheckToneFile(int tone) { return tone >= 0 && tone <= 6 ? 1 : 0; }
uint8_t GetRingVolumeMark() { return ring_volume_mark; }

int SetAoVolume(int volume_db, int mute) {
  if (volume_db < -60 || volume_db > 30) {
    LOG_ERROR("Volume out of range [%d]", volume_db);
    return -1;
  }
  if (!audio_running) {
    LOG_ERROR("Audio not initialized");
    return -1;
  }
  MI_S32 result;
  if (mute) {
    if ((result = MI_AO_SetMute(kAoDevice, 1)) != MI_SUCCESS) LogFail("MI_AO_SetMute", result);
    return 0;
  }
  if ((result = MI_AO_SetVolume(kAoDevice, volume_db)) != MI_SUCCESS) LogFail("MI_AO_SetVolume", result);
  if ((result = MI_AO_SetMute(kAoDevice, 0)) != MI_SUCCESS) LogFail("MI_AO_SetMute", result);
  return 0;
}

void SaveAoVolume(int volume_db) { (void)volume_db; }

// (not built yet) the output keeps its 8000 Hz PCM configuration.
void AudioDecodeInit(int payload, uint32_t index) {
  LOG_DEBUG("payload:%d index:%u", payload, index);
}
void SaveAoConfig(uint8_t payload, uint8_t index, uint8_t mark) {
  (void)payload;
  (void)index;
  (void)mark;
}
// Talk audio to the loudspeaker (not built yet: the frame is dropped).
void SendFrameToAo(const void* pcm, int length) {
  (void)pcm;
  (void)length;
}
// (not built yet) Index 11 (8000 Hz) is the output's format while no tone or
// talk sets another.
uint8_t GetAoSampleRateIndex() { return 11; }
