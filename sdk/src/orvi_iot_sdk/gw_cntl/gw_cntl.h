// The gateway control record: everything the cloud link knows about the
// device (identity, work state, description, keys and endpoints, callbacks,
// the gateway layer's messages and timers), filled from the store at start;
// and the gateway layer's start, network status and posting operations.
#pragma once

#include <cstdint>
#include <string>

#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/gw_cntl/gw_callbacks.h"
#include "orvi_iot_sdk/gw_cntl/gw_records.h"

// Start configuration.
struct GwConfig {
  uint8_t kind;        // 0 single device, 1 gateway, 2 gateway with sub-devices
  uint8_t cfg_method;  // 0..3
  uint32_t keep_ap;    // keep the access point up while connected
  uint8_t start_mode;  // after a factory reset: 0, 2 access point first; 1, 3 smart-config first
};

struct GwFwAttribute {
  uint8_t tp;
  const char* ver;
};

// Network-configuration types (nc_tp).
enum {
  GW_NC_LOWPOWER = 0,
  GW_NC_SMART_CFG = 1,
  GW_NC_AP_CFG = 2,
  GW_NC_SMART_RESULT = 3,
  GW_NC_AP_RESULT = 4,
  GW_NC_FIRST_APP = 5,
  GW_NC_CONNECTING = 6,
};

// Extended states.
enum {
  GW_EXT_INVALID = 0,
  GW_EXT_PROD_TEST = 1,
  GW_EXT_NORMAL = 2,
  GW_EXT_GIVEN_UP = 6,
  GW_EXT_OTHER = 7,
  GW_EXT_REFUSED = 8,
};

// Messages of the gateway layer.
enum GwMsg {
  GW_MSG_LOWPOWER,
  GW_MSG_SMT_CFG,
  GW_MSG_SMT_CFG_STOP,
  GW_MSG_AP_CFG,
  GW_MSG_AP_CFG_STOP,
  GW_MSG_WF_RESET,
  GW_MSG_NET_CONN,
  GW_MSG_ACTIVED,
  GW_MSG_UNREGISTER,
  GW_MSG_UNACTIVE,
  GW_MSG_UPGRD_IF,
  GW_MSG_UPLOAD_LOG,
  GW_MSG_COUNT,
};

// Timer messages of the gateway layer.
enum GwTimer {
  GW_TM_SHORT,
  GW_TM_LONG,
  GW_TM_CONN_MONITOR,
  GW_TM_URL_CFG,
  GW_TM_REGISTER,
  GW_TM_ACTIVATE,
  GW_TM_IF_SYNC,
  GW_TM_FW_CHECK,
  GW_TM_RST_LOG,
  GW_TM_UG_CFG,
  GW_TM_DEV_DELETE,
  GW_TM_COUNT,
};

struct GwDevice;  // a bound device (activation layer)

struct GwCntl {
  MutexHandle lock;
  const char* serial_no;
  uint8_t cfg_method;
  uint32_t keep_ap;
  uint8_t start_mode;
  uint8_t ext_stat;
  uint32_t fk_flag;  // the process-wide "isFK" flag at start
  uint32_t inited;
  GwBaseInfo gw_bi;
  GwWorkState gw_wsm;
  GwDescInfo gw_if;
  GwActvInfo gw_ai;
  MutexHandle dev_lock;
  uint32_t dev_num;
  GwDevice* dev_list;
  GatewayCallbacks cbs;
  GatewayCallbacks sub_cbs;
  TmMsg* tm[GW_TM_COUNT];
  uint16_t msg_id[GW_MSG_COUNT];
  uint16_t nw_monitor_timer;
  GwStatusCb nw_stat_cb;
};

// Fills the record from the store and starts the gateway layer. 0 (also on a
// second call); -2 bad arguments; -936 no usable base record; else the
// failing step's result.
int gw_cntl_init(const GwConfig* cfg, const char* product_key, const char* gw_fw_ver, const char* dev_fw_ver,
                 uint8_t dev_type, const GwFwAttribute* attrs, uint8_t attr_num);
GwCntl* get_gw_cntl(void);
// Tests: handlers and timers taken back, devices freed, the record as before
// the first gw_cntl_init (callbacks included).
void gw_cntl_reset_for_test(void);
struct LogSeq;
// The "def" trace of network-configuration errors (null before the gateway started).
LogSeq* gw_get_def_log_seq(void);
// Copies the device callbacks into the record.
int gw_cntl_set_callbacks(const GatewayCallbacks* cbs);
// The seven-slot record of a gateway's sub-devices.
int gw_cntl_set_sub_callbacks(const GatewayCallbacks* cbs);
// The process-wide "isFK" setting (0 by default); gw_cntl_init copies it
// into the record, and activation announces it.
void gw_set_fk_setting(uint32_t on);
// The process-wide "feature" text of activation (none by default: the
// member is then left out).
void gw_set_feature_setting(const char* text);
std::string gw_get_feature_setting(void);
// Network status 0..13 of the gateway. -2 for null.
int get_wf_gw_nw_status(int* status);
// The command link's connected (11) and disconnected (12) statuses, given to
// the network-status callback directly.
void gw_nw_stat_mqtt_report(int status);
// Readiness: 0 not ready, 1 ready, 2 ready with the cloud online.
uint8_t get_gw_nw_status(void);
void set_gw_ext_stat(uint8_t stat);
uint8_t get_gw_ext_stat(void);
// Posts a gateway message with an optional one-byte argument. 0 or the posting error.
int gw_post(GwMsg msg, const void* data, uint32_t len);
int gw_unregister(uint8_t type);
// Asks for a log upload; the cloud's request id (uuid, at most GW_LOG_UUID_MAX
// characters) goes with the announcement.
#define GW_LOG_UUID_MAX 128
int gw_upload_log(const char* uuid);
// The CRC-32 of the local key text, for the MQTT application layer.
int gw_get_lckey_crc(uint32_t* crc);
int gw_unactive(uint8_t type);
// Starts a gateway timer message (once) after ms.
int gw_start_timer(GwTimer timer, uint32_t ms);
int gw_stop_timer(GwTimer timer);
// The description's device id ("" before activation) and the work state's
// activation state (GW_STAT_*).
const char* gw_cntl_get_dev_id(void);
uint8_t gw_cntl_get_active_stat(void);
int gw_cntl_get_nw_stat(void);
// 1 while the MQTT command link is connected (the MQTT layer sets it).
void gw_set_mqtt_online(int online);
// The station's signal level from the Wi-Fi adapter (a wired door: 100).
int gw_get_rssi(int8_t* rssi);
// The device's own access point (SSID at most 32 characters, password at
// most 64, null or empty for none): the first choice of the access-point
// configuration. A null or empty SSID clears it. 0; -2 too long.
int gw_wf_set_ap_info(const char* ssid, const char* passwd);
struct NwIp;
// The address of the current work mode from the Wi-Fi adapter: the access
// point's in access-point mode, else the station's. 0; -2 null; else the
// adapter's code.
int gw_get_ip(NwIp* ip);
// The access-point configuration: SSID and password set by the device, else
// those of gw_bi, else "HelioHome" open; the MAC's last two bytes appended.
int __wf_ap_config(void);
