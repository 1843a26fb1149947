// Room-device lists: per ring, the devices of the bound room (other monitors,
// extensions) that a call-button press rings directly. Filled by the room list
// of a monitor (command 56) and by the devices' own announcements (command 0).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Per-ring files "/DeviceInfo/MonitorList.conf_<ring>" (not used in the normal flow).
constexpr const char* kDeviceListFile = "/DeviceInfo/MonitorList.conf";
constexpr int kDeviceListRings = 4;
// The device path of a ring's file.
std::string DeviceListFile(int ring);

struct DeviceNode {
  uint32_t address;  // IPv4, network order
  char name[24];     // the device's MAC text or name: the key of the list
};

int Device_ListInit();
// Adds a device, or updates the address of the device with the same name; 0 or -1.
int Device_Add(int ring, const DeviceNode* node);
// The device's position in the list, or -1.
int Device_FindByName(int ring, const DeviceNode* node);
int Device_UpdateIP(int ring, const DeviceNode* node);
int Device_Remove(int ring, const DeviceNode* node);
int Device_ClearList(int ring);
// Number of devices of a ring (-1 outside 0..3); and a copy of one of them.
int Device_GetCount(int ring);
int Device_GetAt(int ring, int position, DeviceNode* node);
// The first ring whose list holds the address text, else -1.
int Device_FindRingByIP(const char* address);
// Monitor command 56: {"Monitor Count", "Info": [{"IP", "MAC"}...], "BindEvidence"}; 0 or -1.
int Device_HandleRoomListMsg(const char* json);
// Command 1 by unicast to every device of a bound ring; the number of devices sent to.
int SendCallToRoomDevices(int ring);
// Each ring's list rewritten whole; -1 when a file could not be replaced.
int Device_SaveToFile();
int Device_ReadFromFile();
