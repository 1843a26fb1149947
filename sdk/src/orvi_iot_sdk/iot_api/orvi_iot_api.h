// The IoT core's flat interface for the camera layer: data-point reports,
// upgrade progress, the gateway identity and state, log settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"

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

// MQTT extras: a protocol handler of the caller's, a framed report under a
// protocol number on the device topic, a framed message on any topic, one
// more subscribed topic.
int orvi_iot_mqc_app_register_cb(uint32_t protocol, MqcProtoHandler handler);
int orvi_iot_mqc_prot_data_rept(uint32_t protocol, const char* data);
int orvi_iot_send_mqtt_msg_with_topic(const char* topic, uint32_t protocol, const char* data);
int orvi_iot_book_additional_topic(const char* topic);

// Log settings: the user output term ("usr_output") and millisecond stamps.
int orvi_iot_set_log_usr_output(LogOutputFn output);
int orvi_iot_set_log_ms_stamp(uint32_t on);

// Cloud API calls of the caller's, signed with the secret key, the server's
// certificate checked. body is a JSON object text (refused, -2, when it is
// not one; the simple form also when it does not fit buf_size); dev_id null
// means the gateway's own; other is an extra parameter text or null. The
// answer's result goes to *result (the caller deletes it).
int orvi_iot_httpc_common_post(const char* api, const char* ver, const char* dev_id, const char* body,
                               const char* other, struct cJSON** result);
int orvi_iot_httpc_common_post_simple(const char* api, const char* ver, const char* dev_id, const char* body,
                                      uint32_t buf_size, const char* other, struct cJSON** result);

// The key-value store and the record serializer, as the SDK keeps them.
int orvi_iot_kv_write(const char* key, const uint8_t* value, uint32_t len);
int orvi_iot_kv_read(const char* key, uint8_t** value, uint32_t* len);
int orvi_iot_kv_free(uint8_t* value);
int orvi_iot_serialize(const WsDbField* fields, uint32_t count, char** out, uint32_t* out_len);
int orvi_iot_deserialize(const char* text, const WsDbField* fields, uint32_t count);

// Un-activates and chooses the first provisioning method of the next
// start: 2 access point first, 3 smart-config first; another mode -1.
int iot_wf_gw_unactive_custom_mode(int mode);
// Router credentials and a token given by the user (null: the bound one stays).
int orvi_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
// PEM (with its terminating zero counted in len) or DER certificates into the chain.
struct mbedtls_x509_crt;
int orvi_iot_x509_crt_parse(struct mbedtls_x509_crt* chain, const uint8_t* buf, size_t len);

// Sub-device entries: this build has no sub-devices. Each logs so and
// refuses (-1, or null for the lookups).
int orvi_iot_upgrade_dev_notify(const char* dev_id, const char* fw_version, int type);
int orvi_iot_gw_bind_dev_attr(const char* dev_id, const char* product_key, const char* fw_version, int type);
int orvi_iot_gw_subdevice_update_versions(const char* dev_id, const char* fw_version);
int orvi_iot_gw_unbind_dev(const char* dev_id);
int orvi_iot_dev_online_stat_update(const char* dev_id, int online);
int orvi_iot_sys_mag_hb_init(void (*query_cb)(const char* dev_id));
int orvi_iot_set_dev_hb_timeout_cfg(const char* dev_id, uint32_t timeout_s);
int orvi_iot_fresh_dev_hb(const char* dev_id);
struct GwDevice;
GwDevice* orvi_iot_get_dev_if(const char* dev_id);
GwDevice* orvi_iot_dev_traversal(void** iterator);
