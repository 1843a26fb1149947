// What the simulated microphone hears, from "sim/audio.ini" (read when the
// input channel is enabled):
//   microphone=PATH  a WAV file (16-bit PCM, any rate; the first channel of a
//                    stereo file), a device path or a name under sim/, played
//                    in a loop and resampled to the capture rate
//   tone=HZ          a sine tone instead (default 1000 Hz)
//   amplitude=N      peak of the tone (default 6000)
// Without the file, or with an unusable WAV (journalled in "sim/ai.log"), the
// microphone hears the tone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct SimMicrophone {
  std::vector<int16_t> loop;  // one period of the source at the capture rate
};

// Loads the source for a capture rate.
SimMicrophone SimLoadMicrophone(unsigned rate);
// Fills count samples starting at an absolute sample position of the loop.
void SimMicrophoneRead(const SimMicrophone& microphone, uint64_t position, int16_t* out, size_t count);
