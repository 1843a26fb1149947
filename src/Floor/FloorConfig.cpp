// Floor configuration (not built yet: single-floor mode).
#include "FloorConfig.h"

#include "Common/TimeTask.h"

int FloorModeJudge() { return 0; }
int IsMultiFloorMode() { return 0; }
uint32_t GetFloorRoomNo(int ring) {
  (void)ring;
  return 0;
}
int IsMyFloorRoom(uint32_t room) {
  (void)room;
  return 0;
}
void FloorDevAgeingTimerEvent() { StartTimeTask(TIMER_FLOOR_DEV, 30000); }
void FloorAutoBindTimerEvent() { StopTimeTask(TIMER_BIND); }
