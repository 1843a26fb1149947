// The simulated loudspeaker: what the audio output plays is appended to the
// root's "sim/speaker.wav" (16-bit mono PCM), so tests can hear it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Appends samples played at a rate. The file takes the rate of its first
// samples; later samples at another rate are resampled to it, so durations in
// the file stay true. The header's sizes are correct after every append.
void HostSpeakerAppend(const int16_t* samples, size_t count, unsigned rate);
