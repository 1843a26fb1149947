// Floor configuration: room codes, the room-info files and the single- or
// multi-floor decision at start-up, the change of rooms ordered by the
// maintenance side, the floor device list (devices that answered on the floor
// bus, aged out after four hours) and auto-bind, which searches each unbound
// call button's room monitor on the floor bus and asks it to bind.
#pragma once

#include <stddef.h>
#include <stdint.h>

// {"AreaNo": n, "UnitNo": n, "Info": [{"RingButton": 0..3, "RoomNo": n}, ...]}
// followed by a zero byte.
constexpr const char* kFloorRoomInfoFile = "/DeviceInfo/MultiFloorRoomInfo.conf";
// The older one-room form {"AreaNo", "UnitNo", "RoomNo"}, converted at start.
constexpr const char* kOldFloorRoomInfoFile = "/DeviceInfo/FloorRoomInfo.conf";

// Room code: AreaNo * 1000000 + UnitNo * 10000 + RoomNo, logged as "%07d".
struct FloorRoomAddress {
  uint32_t area;
  uint32_t unit;
  uint32_t room;
};
uint32_t ComposeFloorRoomCode(uint32_t area, uint32_t unit, uint32_t room);
// Splits a room code; 0, or -1 for a null output.
int AnalysisRoomNo(uint32_t code, FloorRoomAddress* output);

// Reads the room-info files and decides the mode (start-up; again after a room change).
int FloorModeJudge();
int IsMultiFloorMode();
// Tests: single-floor mode without rooms, as at process start.
void FloorRoomsResetForTest();
// The room code of ring index 0..3 (0 when it has no room).
uint32_t GetFloorRoomNo(int ring);
// The door station's area and unit.
uint32_t GetFloorAreaNo();
uint32_t GetFloorUnitNo();
// 1 when a ring with a room has this room code, else 0 (0 for code 0).
int IsMyFloorRoom(uint32_t room);
// Maintenance command: {"InfoFile": path} names a file with "AreaNo", "UnitNo"
// and "RoomNo" (one number per call button); the file is read and removed, the
// rooms changed and saved, rings whose room changed unbound, and the board
// restarted when anything changed. 0, or -1 when nothing was done.
int SetFloorRoomNo(const char* json);

// Floor device list. Type texts are "Monitor", "DoorStation" and "SubDoor";
// others are ignored. The extension counts for monitors only.
int UpdateFloorDeviceNetInfo(const char* address, uint32_t room, uint8_t extension, const char* type);
// 1 with the first matching device's address text, else 0.
int FindFloorDeviceNetInfo(uint32_t room, uint8_t extension, const char* type, char* address, size_t size);
// Removes every matching device; the number removed.
int ClearFloorDeviceNetInfo(uint32_t room, uint8_t extension, const char* type);
int GetFloorDeviceCount();
// Tests: an empty list, as at process start.
void FloorDeviceListResetForTest();
// Timer 25 "FloorDev": drops devices not seen for more than 4 hours, re-arms 300 s.
void FloorDeivceNetInfoAgingTimerEvent();
// The timer table's name for it.
void FloorDevAgeingTimerEvent();

// Auto-bind. Timer 26 "Bind": starts a bind attempt for each unbound ring with
// a room (at most 60 per ring), re-arms 10 s.
void FloorAutoBindTimerEvent();
// Tests: no attempt made for any ring yet, as at process start.
void FloorAutoBindResetForTest();
// Starts a search for the ring's room monitor; 0, or -1.
int CreateFloorBindMonitorEvent(int ring);
struct FloorEvent;
// "BindMonitor" to the found monitor (the caller holds the "Monitor" class lock).
int SendFloorBindMonitorCommand(FloorEvent* event);
// Step handler of the "Monitor" event class: 1 when the event is done.
int FloorBindMonitorTimeoutHandle(FloorEvent* event);
