// Floor configuration: room codes, single- or multi-floor mode, the floor device
// list with its ageing, and auto-bind.
#pragma once

#include <stdint.h>

int FloorModeJudge();
int IsMultiFloorMode();
// The configured floor room code of ring index 0..3 (0 none).
uint32_t GetFloorRoomNo(int ring);
// 1 when a ring with a non-zero room number has this room code.
int IsMyFloorRoom(uint32_t room);
void FloorDevAgeingTimerEvent();
void FloorAutoBindTimerEvent();
