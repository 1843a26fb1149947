// Initialisation and start of the IoT core: base services, the encrypted
// store and the SDK's own threads first; then, with the device's identity,
// the gateway record, the device callbacks and the network-status poll.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/gw_cntl/gw_callbacks.h"

struct IotInitParams {
  char platform[48];  // at most 47 characters
  char log_dir[64];   // at most 63 characters
};

// Gateway product identity: uuid and auth key required, AP credentials optional.
struct GwProdInfo {
  const char* uuid;       // at most 25 characters
  const char* auth_key;   // at most 32
  const char* ap_ssid;    // at most 32
  const char* ap_passwd;  // at most 64
};

// Platform hook, log framework, DNS cache, memory pools, time. 0 or the first failure.
int adapter_platform_init(void);
// Base services, the store in storage_path (its settings files read there
// too), the SDK threads. params may be null. 0 or the first failure (-2 for a
// null path).
int orvi_iot_init_params(const char* storage_path, const IotInitParams* params);
// The version banner (four CRLF-terminated lines).
const char* orvi_iot_get_sdk_info(void);
// Stores the identity as "gw_bi" when it differs from the stored one; a
// changed identity also clears the work state and every sub-device record.
int orvi_iot_set_gw_prod_info(const GwProdInfo* info);
// The device initialisation: the gateway record for a single device (kind 0,
// device type 0, one firmware version for gateway and device) and its
// callbacks. -2 without callbacks, product key or firmware version; else
// gw_cntl_init's result.
int orvi_iot_wf_soc_dev_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                             const char* product_key, const char* fw_version);
// Its three further forms (no caller in the door station): a single device of
// type 1 with separate gateway and device firmware versions; a gateway
// (kind 1) and a gateway with sub-devices (kind 2), each with up to 4
// firmware attributes and the sub-devices' callback record.
struct GwFwAttribute;
int orvi_iot_wf_dev_init_typed(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                               const char* product_key, const char* gw_fw_version, const char* dev_fw_version);
int orvi_iot_wf_gw_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                        const GatewayCallbacks* sub_cbs, const char* product_key, const char* fw_version,
                        const GwFwAttribute* attrs, uint8_t attr_num);
int orvi_iot_wf_gw_dev_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                            const GatewayCallbacks* sub_cbs, const char* product_key, const char* fw_version,
                            const GwFwAttribute* attrs, uint8_t attr_num);
// Polls the network status every interval_s and reports changes to cb.
int orvi_iot_reg_get_wf_nw_stat_cb_params(GwStatusCb cb, uint32_t interval_s);
int orvi_iot_wf_gw_unactive(void);

// The 16-byte key of the store, derived from the key material setting and
// the build's platform text; never written anywhere.
void orvi_iot_db_key(uint8_t key[16]);

