// Human detection for the alarm thread: the area that changed between two
// zone pictures (SAD on IVE handle 4) is cut out of the luminance, grown to
// multiples of 32, and run through the person detector; a box counts as a
// person only where enough of its blocks changed.
#pragma once

#include <stdint.h>

#include "mi/mi_sys.h"

struct NetworkConfig;

// Alarm thread start: IVE handle and images for pictures of the zone output
// size, then the network (model index 0). 0, or -1 when the network is
// missing (detection then always answers 0).
int HumanDetectInit();
void HumanDetectDeInit();
// 1 when a person was found, else 0.
int HumanDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b);

// Tests: a configuration to load in place of the human detector's (null: the
// built-in one).
void HumanDetectSetConfigForTest(NetworkConfig* config);

// The crop around the changed blocks of a mask (columns x rows blocks of 8
// pixels) in a picture of width x height: 0 with no changed block, else 1
// with the crop (multiples of 32, inside the picture).
struct HumanCrop {
  int x, y, width, height;
};
int HumanFindCrop(const uint8_t* mask, int columns, int rows, int stride, int width, int height, HumanCrop* crop);
// Whether a box (crop coordinates) lies over changed blocks: at least 15 % of
// the blocks whose centres lie inside it changed (and at least one lies inside).
int HumanBoxOnChange(const uint8_t* mask, int columns, int rows, int stride, const HumanCrop& crop, int x0, int y0,
                     int x1, int y1);
