// State shared by the audio device layer's own files (Audio.cpp,
// AudioCapture.cpp, AudioTone.cpp); no other module includes it.
#pragma once

#include <stdint.h>

// What a tone gives back when it ends.
struct AoRestoreState {
  uint8_t payload;
  uint8_t index;
  uint8_t ring_mark;
  int32_t volume_db;
};

AoRestoreState AudioGetRestoreState();
// The current output payload and index into the restore state.
void AudioSaveCurrentConfig();
void AudioSaveRingMark(uint8_t mark);
uint8_t AudioCurrentPayload();

// The capture thread.
int AudioCaptureStart();
void AudioCaptureStop();
