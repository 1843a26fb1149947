// Key and event beeps played straight on the loudspeaker.
#pragma once

#include <stdint.h>

// 1 while a beep plays: tones, capture and talk-back leave the speaker alone.
uint8_t IsBeeping();
