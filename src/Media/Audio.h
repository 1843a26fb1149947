// Audio capture, playback and tones: the one audio device layer (output
// device 0, channel 0 is the loudspeaker).
#pragma once

#include <stdint.h>

enum ToneType {
  TONE_DINGDONG = 0,
  TONE_ALARM = 1,
  TONE_BEEP = 2,
  TONE_GATE_BEEP = 3,
  TONE_BEEP_DIRECT = 4,
  TONE_BUSY = 5,
  TONE_OFFLINE = 6,
  TONE_WG_BEEP = 7,
  TONE_NONE = 8,
};

int AudioInit();
void AudioUnInit();
uint8_t IsAudioInit();
int PlayTone(int tone);
void StopTone();
void StopToneReset(int ignored);
uint8_t IsTonePlaying();
// Whether a tone's file resolves (ids 0 to 6): 1 or 0.
int CheckToneFile(int tone);
// Ring volume mark: 0xFF when no ring volume is pending (a tone sets it while it plays).
uint8_t GetRingVolumeMark();
// Volume in dB (-60..30); mute non-zero mutes and leaves the volume.
int SetAoVolume(int volume_db, int mute);
void SaveAoVolume(int volume_db);
// Re-configures the loudspeaker output for a payload (97 AAC at the rate of
// the sample-rate index, 0 PCM at 8000 Hz).
void AudioDecodeInit(int payload, uint32_t index);
// The output configuration a playing tone gives back when it ends.
void SaveAoConfig(uint8_t payload, uint8_t index, uint8_t mark);
// Plays one frame of 16-bit PCM on the loudspeaker; nothing for 0 or more
// than 2048 bytes, or while a key beep plays.
void SendFrameToAo(const void* pcm, int length);
// Sample-rate index (ADTS numbering) of the loudspeaker output.
uint8_t GetAoSampleRateIndex();
