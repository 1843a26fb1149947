// The room record of the floor configuration, shared by its source files.
#pragma once

#include <stdint.h>

struct FloorRoomRecord {
  uint8_t area;
  uint8_t unit;
  uint16_t room[4];  // per ring, 0 none
  uint32_t code[4];  // per ring, its room code
  int multi_floor;   // set when the room-info file assigns a room
};

// A consistent copy of the record.
FloorRoomRecord GetFloorRoomRecord();
// Writes the room-info file with an "Info" item for every ring with a room. 0 or -1.
int SaveFloorRoomFile(const FloorRoomRecord& record);
