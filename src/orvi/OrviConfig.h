// Cloud settings, one value per file in "/DeviceInfo/orvi.cfgs", and the
// alarm-zone settings that motion detection reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* kOrviConfigFolder = "/DeviceInfo/orvi.cfgs";

// One-value files, each rewritten whole through a temporary file.
int Orvi_ReadConfigText(const char* key, char* output, size_t size);  // length, or -1 when absent
int Orvi_WriteConfigText(const char* key, const char* value);         // 0 or -1
int Orvi_ReadConfigNumber(const char* key, int fallback);
int Orvi_WriteConfigNumber(const char* key, int value);
void Orvi_ClearCloudConfig();

// Alarm zone: enable flag and a rectangle in percent of the picture.
struct AlarmZone {
  uint8_t x, y, width, height;
};
int IPC_APP_get_alarm_zone_onoff();
const char* IPC_APP_get_alarm_zone_draw();
int Orvi_GetAlarmZoneEnable();
// Tests: zone off, the whole picture, no zone text (as at process start).
void Orvi_AlarmZoneResetForTest();
AlarmZone Orvi_GetAlarmZone();
// Parses {"num":1,"region0":{"x":..,"y":..,"xlen":..,"ylen":..}}; 0, or -1 (zone unchanged).
int Orvi_ParseAlarmZone(const char* json, AlarmZone* zone);

// Start-up: the SD-recording switch, the human filter and the alarm switch
// from their setting files (0 when absent) into the alarm thread's settings;
// with the alarm on, the stored sensitivity too.
void Orvi_LoadAlarmSettings();

struct DpValue {
  int type;
  int value;
  const char* text;
};
// The zone switch and the zone itself: stored first, then taken by the
// detector and broadcast to the monitors. What cannot be stored changes
// nothing (the broadcast shows the zone as stored). 0 or -1.
int handle_DP_ALARM_ZONE_ONOFF(const DpValue* value);
int handle_DP_ALARM_ZONE_DRAW(const DpValue* value);
