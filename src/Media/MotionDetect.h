// Motion detection on the down-scaled picture of the detection zone: the
// zone crop of DIVP channel 0, block differences (SAD) of two pictures on
// IVE handle 3, and the motion threshold that the cloud's sensitivity sets.
// The alarm thread is the only caller of MotionDetectInit/DeInit/Proc.
#pragma once

#include <stdint.h>

#include "mi/mi_sys.h"

struct AlarmZone;

// The crop of the 640 x 360 picture and the size it is scaled to.
struct MotionZoneWindow {
  uint16_t crop_x, crop_y, crop_width, crop_height;
  uint16_t out_width, out_height;
};
// Zone off: the whole picture at 480 x 288; zone on: the zone's percentages
// (above 100: 0 for x and y, 100 for the sizes), outputs rounded down to
// multiples of 32 after adding 31, a crop starting above y 32 moved down.
MotionZoneWindow MotionZoneToWindow(int enable, const AlarmZone& zone);
// The window of the current zone settings.
MotionZoneWindow MotionCurrentWindow();

// Applies the current detection zone to DIVP channel 0; 0 or the failing SoC result.
int MotionDetectSetZone();

// IVE handle 3; 0 or the SoC result (logged).
int MotionDetectInit();
void MotionDetectDeInit();
// 1 when any 8 x 8 block of the two pictures' luminance differs by at least
// the threshold, else 0 (also when the engine or its memory fails).
int MotionDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b);

// Cloud alarm sensitivity 0, 1, 2: with the human filter off the threshold
// becomes 7680, 5680 or 2880 (result 0; another level changes nothing);
// with the filter on 960 whatever the level (result 1).
int SetMotionSensitivity(int level);
uint16_t GetMotionThreshold();
// Tests: the threshold as at process start.
void MotionDetectResetForTest();
