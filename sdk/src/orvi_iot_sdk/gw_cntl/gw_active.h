// Activation, binding and reset: the gateway layer's message handlers and
// timer messages that take the device from a token to activated and online,
// and back to factory state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_records.h"

struct cJSON;

// Message handlers (run on the message-module thread).
void __gw_nw_lowpower_cb(MessageInfo* msg);
void __gw_nw_smt_cfg_cb(MessageInfo* msg);
void __gw_nw_smt_cfg_stop_cb(MessageInfo* msg);
void __gw_nw_ap_cfg_cb(MessageInfo* msg);
void __gw_nw_ap_cfg_stop_cb(MessageInfo* msg);
void __wf_reset_cb(MessageInfo* msg);
void __gw_net_conn_cb(MessageInfo* msg);
void __gw_actived_cb(MessageInfo* msg);
void __gw_unregister_cb(MessageInfo* msg);
void __gw_unactive_cb(MessageInfo* msg);
void __get_upgrd_if_cb(MessageInfo* msg);
void __gw_upload_log_cb(MessageInfo* msg);

// Timer messages.
void __tmm_short_cb(TmMsg* tm);
void __tmm_long_cb(TmMsg* tm);
void __gw_connect_monitor__cb(TmMsg* tm);
void __tmm_get_url_cfg_cb(TmMsg* tm);
void __tmm_gw_register_cb(TmMsg* tm);
void __tmm_gw_actv_cb(TmMsg* tm);
void __tmm_gw_if_sync_cb(TmMsg* tm);
void __gw_fw_ug__cb(TmMsg* tm);
void __gw_rst_log__cb(TmMsg* tm);
void __gw_ug_cfg_cb(TmMsg* tm);
void __tmm_dev_delete(TmMsg* tm);

// Token text: characters 1-2 region, 3-10 token, 11-14 registration key,
// each taken only as far as the text goes. -2 null, -1 longer than 16.
int gw_user_token_bind(const char* token);
// Router credentials and a token given by the user; a null token keeps the
// one the device is bound with. A null or empty password keeps the stored one.
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
// The access-point listener's result: SSID (empty on a wired door), password
// (may be null) and token.
int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token);

// The members of an activation answer (the "result" of "orvi.device.active")
// that the device keeps, each only when it fits its field.
struct GwActivationAnswer {
  char key[GW_SECRET_KEY_LEN + 1];
  char lckey[GW_SECRET_KEY_LEN + 1];
  char dev_id[GW_DEV_ID_LEN + 1];
  char s_id[GW_SCHEMA_ID_LEN + 1];
  char wx_app_id[GW_APP_ID_LEN + 1];
  char wx_uuid[GW_APP_ID_LEN + 1];
  const char* schema;  // inside result; null when it has none
};
// Reads an answer for a device of the given ability ("abi") and provisioning
// (first_app: the first-app method, which adds the app's ids). 0, or -803
// (logged) when a member the device needs is missing or does not fit.
int gw_read_activation_answer(const cJSON* result, uint8_t abi, int first_app, GwActivationAnswer* out);

// Stores the activation state (2: activated; the first-app method's mode goes
// back to 0) and tells the device. 0 or the store's error.
int set_gw_active(uint8_t stat);

// Next provisioning method after a reset: requested method r, un-activate flag u.
int __wf_reset(uint8_t r, int u);

// The data-point schema of a bound device, parsed as a JSON array.
enum { DP_PROP_BOOL = 0, DP_PROP_VALUE = 1, DP_PROP_STR = 2, DP_PROP_ENUM = 3, DP_PROP_BITMAP = 4 };
#define DP_SCHEMA_MAX 254
#define DP_TEXT_MAX 4096
struct DpDesc {
  uint8_t id;
  uint8_t mode;     // 0 rw, 2 ro, 1 other
  uint8_t passive;
  uint8_t kind;     // 0 obj, 1 raw, 2 other
  uint8_t type;     // DP_PROP_*
  uint8_t trigger;  // 0 pulse, 1 other
  uint8_t stat;     // 2 total, 1 other, 0 absent
  int32_t min, max, scale;
  int32_t max_len;
  uint32_t range_cnt;
  char** range;
  // The data-point engine's state of this data point: report state
  // (DP_PV_*), the last value (bool, integer, enum index, bitmap; strings in
  // cur_str, Malloc'd), and the report pacing: at most fc_limit reports
  // within fc_period seconds.
  uint8_t pv_stat;
  int32_t cur_value;
  char* cur_str;
  uint16_t fc_period, fc_limit, fc_sent;
  uint32_t fc_start;
};
enum { DP_PV_NONE = 0, DP_PV_FAILED = 1, DP_PV_SENT = 2, DP_PV_CONFIRMED = 3 };
#define DP_FLOW_PERIOD_DEFAULT 60
#define DP_FLOW_LIMIT_DEFAULT 200
struct GwDevice {
  char id[26];
  char sw_ver[21];
  char s_id[17];
  char pk[17];
  uint8_t tp;
  uint8_t bind;
  uint8_t sync;
  uint8_t attach;
  uint8_t deleted;
  uint8_t dp_num;
  uint32_t passive_sw;  // 1: passive data points keep their changes unreported
  DpDesc* dps;
  GwDevice* next;
};
// Parses a schema text into descriptors: 0 and a Malloc'd array; -802 not
// JSON (or not an array), -929 more than 254 objects, -803 a required key
// missing, -920 an unknown property type, -1 an id outside 0..255 or a text
// longer than 4096, -3 out of memory.
int gw_parse_schema(const char* schema, DpDesc** dps, uint8_t* count);
void gw_free_dps(DpDesc* dps, uint8_t count);
// Binds a device with its schema into the device table.
int __gw_lc_bind_device(GwDevice* dev, const char* schema);
// With attach, binds the device with the schema stored under its schema id;
// without, puts it into the table without data points.
int gw_lc_bind_device_pk(GwDevice* dev, int attach);
// Marks the device deleted and takes it out of the table (freed by the
// delete timer). 0 also when it is unknown; -2 for null.
int gw_lc_unbind_device(const char* id);
// The device itself from the description, bound with its stored schema
// unless registration is still pending.
int __gw_single_dev_bind(void);
// Provisioning finished: method 0 EZ, 1 token broadcast, 2 AirKiss.
int __nw_cfg_fin_cb(int method, const char* ssid, const char* passwd, const char* token);
// Loads the summer-time ranges kept in gw_ai (a JSON array of [start, end]
// pairs in UNIX seconds) into the time module, at most 6. 0; -802 when the
// text is not such an array (the table is then cleared).
int gw_load_sum_time_zone_tbl(void);
// The bound device of that id, or null.
GwDevice* gw_find_device(const char* id);

// The P2P id of the activation answer's "skillResult", kept in the store
// for the camera layer: 0, -901 when none came, -1 when it does not fit.
#define GW_SKILL_P2P_ID_KEY "skill_p2p_id"
#define GW_SKILL_P2P_ID_MAX 63
int gw_get_skill_p2p_id(char* out, size_t size);
