// Floor configuration: room codes, single- or multi-floor mode, the floor device
// list with its ageing, and auto-bind.
#pragma once

int FloorModeJudge();
int IsMultiFloorMode();
void FloorDevAgeingTimerEvent();
void FloorAutoBindTimerEvent();
