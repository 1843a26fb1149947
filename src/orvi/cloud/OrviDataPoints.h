// The door station's data points: the table from data-point number to
// handler that the SDK's data-point callbacks walk, the handlers that act on
// the door, store the value in its one-value setting file and report it back,
// and the report calls other modules push values with (cloud build only).
#pragma once

#include <stdint.h>

#include <string>

#include "orvi_iot_sdk/smart_frame/smart_frame.h"

// Data-point numbers the rest of the device reports.
enum {
  kDpNightMode = 108,
  kDpSdStatus = 110,
  kDpFormatProgress = 117,
  kDpLock = 148,
  kDpZoneOnOff = 168,
  kDpZone = 169,
  kDpDoorUnlock = 242,
};

// Each object in order through the first table row of its number; numbers
// without a row are skipped.
void IPC_APP_dp_cmd_dispatch(const DpCmdObjs* cmd);
// Each number's row as a query: reports what is stored, acts on nothing.
void IPC_APP_dp_query_dispatch(const DpQueryObjs* query);

// Reports (nothing while the MQTT session is offline).
void IPC_APP_report_bool(uint8_t dp, int value);
void IPC_APP_report_value(uint8_t dp, int value);
void IPC_APP_report_string(uint8_t dp, const char* text);
void IPC_APP_report_enum(uint8_t dp, const char* text);
void IPC_APP_report_format_progress(int percent);

// The stored SD record mode (0 event, 1 all-time), put into the device's
// record-mode flag: the recorder records all the time while it is set.
int IPC_APP_get_sd_record_mode();
// The stored night mode ("0" auto, "1" off, "2" on), put into the device's
// night-vision setting and mode; another text changes nothing. The text
// stored ("" when none).
std::string IPC_APP_get_night_mode();
// Start-up of the cloud application: the stored data-point settings applied
// to the device (SD recording, human filter, alarm and its sensitivity, the
// night mode, then the SD record mode).
void Orvi_LoadDataPointSettings();

// A zone {"num":0|1,"region0":{"x","y","xlen","ylen"}} whose region lies in
// the picture (each 0..100, x + xlen and y + ylen at most 100): 1, else 0.
int Orvi_IsZoneInPicture(const char* json);

// Tests: no gate report pending, no format running, reports to the SDK.
void Orvi_DataPointsResetForTest();
// Tests: reports go to this function instead of the SDK (still only while
// the MQTT session is up). value: an int32_t for bool and value reports, the
// text for string and enum reports.
typedef void (*OrviDpReportTap)(uint8_t dp, int type, const void* value);
void Orvi_SetDpReportTapForTest(OrviDpReportTap tap);
