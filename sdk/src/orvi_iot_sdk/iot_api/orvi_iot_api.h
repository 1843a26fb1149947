// The IoT core's flat interface for the camera layer: data-point reports,
// upgrade progress, the gateway identity and state, log settings.
#pragma once

#include <cstdint>

// One data-point value of a report.
struct DpReportObj {
  uint8_t dpid;
  uint8_t type;  // 0 boolean, 1 value, 2 string, 3 enum, 4 bitmap
  union {
    int32_t number;
    const char* text;
  } value;
  uint32_t time_stamp;  // 0 for none
};

struct DpDesc;

// Composes the values into a dps object text (and, when time_out is given and
// a value has a time stamp, a time text): JSON built by the JSON library,
// both Malloc'd. 0; -2 bad input, -944 unknown data point, -945 type not the
// schema's, -903 enum index out of range, -1 invalid type or a bool other
// than 0/1, -3 out of memory. Nothing is allocated on failure.
int __dp_data_composition(const char* dev_id, const DpReportObj* dps, uint32_t cnt, char** out, char** time_out);
// Object report; force 1 sends values that are unchanged and confirmed too.
int dev_report_dp_json_async(const char* dev_id, const DpReportObj* dps, uint32_t cnt, uint32_t force);
int dev_report_dp_stat_sync(const char* dev_id, const DpReportObj* dps, uint32_t cnt, uint32_t timeout, int flag);
int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout);
int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                     uint32_t timeout, const char* time_text);
// The schema descriptor of a data point (null device id: the gateway's own),
// null when unknown.
const DpDesc* orvi_iot_get_dp_prop(const char* dev_id, uint8_t dpid);
int orvi_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, int type);
// A data-point command ({"dps":{...}}) from a local source (2: a local timer)
// to the data-point engine.
int send_gw_dev_cmd(int source, const char* cmd);

// The device id of the gateway description ("" before activation).
const char* orvi_iot_get_gw_id(void);
// The work state's activation state (2 activated).
uint8_t orvi_iot_get_gw_wsm_stat(void);
int orvi_iot_set_log_level(int level);
