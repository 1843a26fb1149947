// The gateway control record: everything the cloud link knows about the
// device, and the gateway layer's start.
#pragma once

#include <cstdint>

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

// Fills the record from the store and starts the gateway layer. 0 (also on a
// second call); -2 bad arguments; else the failing step's result.
int gw_cntl_init(const GwConfig* cfg, const char* product_key, const char* gw_fw_ver, const char* dev_fw_ver,
                 uint8_t dev_type, const GwFwAttribute* attrs, uint8_t attr_num);
// Copies the device callbacks into the record.
int gw_cntl_set_callbacks(const GatewayCallbacks* cbs);
// The network status of the gateway; 0 and the status.
int get_wf_gw_nw_status(int* status);
// Asks the gateway layer to un-activate the device.
int gw_unactive(uint8_t type);
// The description's device id ("" before activation) and the work state's
// activation state (GW_STAT_*).
const char* gw_cntl_get_dev_id(void);
uint8_t gw_cntl_get_active_stat(void);
// The gateway's network status (7 and 8: connected to the cloud).
int gw_cntl_get_nw_stat(void);
void set_gw_ext_stat(uint8_t stat);
