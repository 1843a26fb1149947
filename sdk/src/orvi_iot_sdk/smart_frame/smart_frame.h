// The data-point engine: validates data-point commands from the cloud, the
// LAN and the local timers and hands them to the device's callbacks; keeps
// the last value and report state of every data point; reports changed
// values (MQTT protocol 4, LAN command 8) with per-point pacing; reports
// again what the cloud has not confirmed once the link is back; answers
// queries. It also hands out the serial numbers of all MQTT frames.
#pragma once

#include <cstdint>

struct cJSON;
struct GwDevice;

// Records handed to the device's callbacks; the engine owns and frees them
// after the call. Value type numbers are the schema's (DP_PROP_*).
struct ObjDp {
  uint8_t dpid;
  uint8_t type;
  uint8_t pad[2];
  // A text pointer is pointer-sized in memory; numbers are 32-bit.
  union {
    int32_t dp_value;    // bool 0/1, integer
    uint32_t dp_enum;    // enum index
    uint32_t dp_bitmap;  // bitmap
    char* dp_str;        // string
  } value;
  uint32_t time_stamp;  // posix seconds of receipt
};
struct DpCmdObjs {
  uint8_t cmd_tp;  // SF_SRC_*
  uint8_t dtt_tp;  // transfer type 0..3
  uint8_t pad[2];
  char* cid;  // sub-device id, null for the gateway itself
  uint32_t dps_cnt;
  ObjDp* dps;
};
struct RawDpCommand {
  uint8_t cmd_tp;
  uint8_t dtt_tp;
  uint8_t pad[2];
  char* cid;
  uint8_t dpid;
  uint32_t len;
  uint8_t* data;
};
struct DpQueryObjs {
  const char* cid;
  uint32_t cnt;
  uint8_t* dpid;
};

// Command sources.
enum { SF_SRC_LAN = 0, SF_SRC_CLOUD = 1, SF_SRC_TIMER = 2 };
// Report filters: object data points, raw data points, object data points
// with every value sent (statistics).
enum { SF_FILTER_OBJ = 0, SF_FILTER_RAW = 1, SF_FILTER_STAT = 2 };

#define SF_ERR_JSON (-801)
#define SF_ERR_NO_DEVICE (-901)
#define SF_ERR_NO_NETWORK (-906)
#define SF_ERR_NOT_BOUND (-910)
#define SF_ERR_NO_LAN_CLIENT (-940)
#define SF_UNCHANGED_MAX 64
#define SF_SYNC_PACK_MAX 300
// The reports made while the device answers a query go out together, in
// report messages of about this many characters of data points.
#define SF_QUERY_BATCH_MAX 2048

// A command: its source and the parsed "data" of the command (ownership
// passes to the engine when the post succeeds).
struct SfDevCmd {
  uint32_t source;
  cJSON* data;
};

// Once: the system timers, the message module, the engine's message id and
// its re-synchronisation timer message. 0 or the failing step's code.
int smart_frame_init(void);
// Tests: the serial counter forgotten, the sync timer stopped.
void smart_frame_reset_for_test(void);

int send_gw_dev_cmd(const SfDevCmd* cmd);

// Serial numbers of MQTT frames: a random 16-bit start, then +1.
uint32_t sf_get_serial_no(void);
void sf_skip_serial_no(void);

typedef void (*SfReportCb)(int result, void* arg);
// The report engine. dev_id null for the gateway's own device; time text
// (a JSON value, inserted as such) may be null. *sent tells whether anything
// went out. 0 or a code.
int __sf_dp_report_aysnc(const char* dev_id, int lan, int filter, const char* dps, const char* time_text,
                         int force, uint32_t timeout_s, SfReportCb cb, void* arg, int* sent);
int __sf_dp_report_sync(const char* dev_id, int filter, const char* dps, const char* time_text, uint32_t timeout_s,
                        int retrans);
int sf_obj_dp_report_async(const char* dev_id, const char* dps, int force);
int sf_raw_dp_report_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len, uint32_t timeout_s,
                          int retrans);
int sf_raw_dp_report_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                                    uint32_t timeout_s, int retrans, const char* time_text);
int sf_stat_dp_report_sync(const char* dev_id, const char* dps, const char* time_text, uint32_t timeout_s,
                           int retrans);

// A query from the cloud: cids (a JSON array of ids, or null) and dp_ids (a
// JSON array of numbers). 0, -2 without numbers, -1.
int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dp_ids);
// Reports the current values of the listed data points of the device (QoS 0).
int __sf_response_query_obj_dp(const char* dev_id, const uint8_t* dpids, uint32_t cnt);
// The unconfirmed values (report state 1 or 2) as a dps text of at most about
// max_len characters (wrap: as a report body); *complete 0 when some had to
// wait. Malloc'd, or null when there is nothing. The caller holds the
// gateway record's DP mutex (dev_lock) for as long as it uses dev.
char* __sf_pack_local_obj_data(GwDevice* dev, uint32_t max_len, int wrap, int* complete, int reset_flow);
// The same for a device named by its id, under the DP mutex: 0 and *out
// (null when there is nothing to pack); -901 for an unknown device.
int sf_pack_dev_obj_data(const char* dev_id, uint32_t max_len, int wrap, int* complete, int reset_flow, char** out);
// The unconfirmed values of a device named by its id as a report body (its
// "cid" included) of at most max_bytes characters, under the DP mutex: a
// value that would make it longer stays out, its number goes to left (room
// for 255) and *left_cnt counts them. 0 and *out (Malloc'd; null when no
// value waits or none fits); -901 for an unknown device; -3.
int sf_pack_dev_obj_fit(const char* dev_id, uint32_t max_bytes, char** out, uint8_t* left, uint32_t* left_cnt);
// Sets the report state of the data points a report body (or a dps text of
// a device) lists; with flow, counts a report in the current period.
int __sf_set_obj_dp_pv_stat(const char* body, uint8_t state, int flow);
int __sf_set_obj_dp_pv_stat_by_dc(const char* dev_id, const char* dps, uint8_t state, int flow);
// Starts the re-synchronisation after 2000 ms when the link is up (once).
void sf_start_dp_sync(void);
