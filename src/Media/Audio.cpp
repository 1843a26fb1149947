// Audio device layer (not built yet: no sound, the volume is remembered).
#include "Audio.h"

#include <atomic>

namespace {
std::atomic<int> ao_volume{-25};
std::atomic<int> ao_muted{0};
}  // namespace

int AudioInit() { return 0; }
void AudioUnInit() {}
uint8_t IsAudioInit() { return 0; }
int PlayTone(int tone) {
  (void)tone;
  return 0;
}
void StopTone() {}
void StopToneReset(int) { StopTone(); }
uint8_t IsTonePlaying() { return 0; }
int SetAoVolume(int volume_db, int mute) {
  if (mute) {
    ao_muted = 1;
  } else {
    ao_volume = volume_db;
    ao_muted = 0;
  }
  return 0;
}
void SaveAoVolume(int volume_db) { (void)volume_db; }
void SendFrameToAo(const void* pcm, int length) {
  (void)pcm;
  (void)length;
}
// Index 11 (8000 Hz) is the output's format while no tone or talk sets another.
uint8_t GetAoSampleRateIndex() { return 11; }
