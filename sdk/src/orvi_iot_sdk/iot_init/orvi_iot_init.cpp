// Initialisation and start of the IoT core.
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_sha1.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/ov_work_queue.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/iot_init/iot_version.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_middleware/tls/orvi_tls.h"

// The build's platform text; part of the store key.
char g_iot_platform[48] = IOT_PLATFORM_TEXT;

namespace {

// The version banner returned by orvi_iot_get_sdk_info. It is four CRLF-terminated lines joined at
// compile time from the iot_version.h macros, so nothing is built at run time.
const char kSdkInfo[] =
    "< IPC SDK Version:" IPC_SDK_VERSION " >\r\n"
    "< IOT SDK Version: " IOT_SDK_VERSION " BS:" IOT_BS_VERSION "_PT:" IOT_PT_VERSION "_LAN:" IOT_LAN_VERSION
    "_CAD:" IOT_CAD_VERSION "_CD:" IOT_CD_VERSION " >\r\n"
    "< IPC DEFS ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >\r\n"
    "< BUILD AT:2021_10_28_20_27_45 BY builder FOR linux_wifi_wired AT " IOT_PLATFORM_TEXT " >\r\n";

// This is the log framework's output hook. Flushing after each line makes output appear at once
// even when stdout is a pipe and fully buffered.
void def_output(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

// State of the network-status poll, written on registration and read by the timer callback.
// nw_timer_added keeps the timer from being added twice. last_nw_stat starts at 0, so a first
// status of 0 counts as no change.
uint16_t nw_timer_id;
bool nw_timer_added = false;
GwStatusCb nw_stat_cb = nullptr;
int last_nw_stat = 0;

// Calls the registered callback only when the status differs from the last one seen. For example,
// statuses 0, 3, 3, 5 on successive ticks give calls for 3 and 5 only. A failed read leaves
// last_nw_stat untouched, so the next good tick still compares against the last reported value.
void __get_wf_nw_stat(uint32_t, void*) {
  int status = 0;
  int ret = get_wf_gw_nw_status(&status);
  if (ret != 0) {
    PR_ERR("get_wf_gw_nw_status error:%d", ret);
    return;
  }
  if (status == last_nw_stat) return;
  PR_NOTICE("wifi netstat changed to:%d  -->>", status);
  if (nw_stat_cb != nullptr) nw_stat_cb(status);
  // The status is recorded even when no callback is set, so a callback registered later hears only
  // of changes after that.
  last_nw_stat = status;
  PR_NOTICE("wifi netstat changed to:%d  <<--", status);
}

int __orvi_init_db_encrypted(const char* storage_path) {
  if (storage_path == nullptr) {
    PR_ERR("NULL fs_storge_path");
    return OPRT_INVALID_PARM;
  }
  PR_DEBUG("init fs. Path: %s ", storage_path);
  // The settings are loaded before the key is derived, because orvi_iot_db_key reads the key
  // material setting that cloud_conf_load provides.
  cloud_conf_load(storage_path);
  orvi_tls_load_ca_setting(storage_path);
  uint8_t key[16];
  orvi_iot_db_key(key);
  int ret = ws_db_init(storage_path, key, sizeof(key));
  // The key is wiped from the stack once ws_db_init has had it, whether or not the store opened.
  memset(key, 0, sizeof(key));
  if (ret != 0) PR_ERR("db init fails %d", ret);
  return ret;
}

}  // namespace

void orvi_iot_db_key(uint8_t key[16]) {
  // HMAC-SHA1 of the platform text under the key material: the same on every
  // start of one build and setting, different for another platform.
  const char* material = cloud_conf_get("Keys", "store_key_material");
  uint8_t digest[20];
  // strnlen caps the platform text at the array's 48 bytes, so a text that fills the array without
  // a terminator is still bounded.
  uni_hmac_sha1(digest, reinterpret_cast<const uint8_t*>(material), strlen(material),
                reinterpret_cast<const uint8_t*>(g_iot_platform), strnlen(g_iot_platform, sizeof(g_iot_platform)));
  // SHA-1 gives 20 bytes and the store key takes the first 16. The whole digest is then wiped from
  // the stack.
  memcpy(key, digest, 16);
  memset(digest, 0, sizeof(digest));
}

// Each step's non-zero result is returned at once, so later steps never run on a half-initialised
// base. The DNS cache step is the only one whose result is ignored.
int adapter_platform_init(void) {
  int ret = uni_system_init();
  if (ret != 0) return ret;
  ret = uni_log_init(LOG_LEVEL_DEBUG, 1024, def_output);
  if (ret != 0) return ret;
  // The DNS cache exists after a first start: not a failure.
  unw_dns_cache_init();
  ret = mem_pool_setup();
  if (ret != 0) return ret;
  // JSON through the SDK allocator. The hooks are process-wide: every part
  // of this program releases what cJSON made with cJSON_free or cJSON_Delete
  // (or Free), never free(), since a small block comes from the SDK's pools.
  cJSON_Hooks hooks{Malloc, Free};
  cJSON_InitHooks(&hooks);
  return uni_time_init();
}

// Runs the platform base first, then the store, then smart frame, the log service, the work queue
// and TLS. It returns the first failure and skips the rest. A null params gives a null platform
// and storage_path as the log directory.
int orvi_iot_init_params(const char* storage_path, const IotInitParams* params) {
  int ret = adapter_platform_init();
  if (ret != 0) {
    PR_ERR("adapter_platform_init err %d", ret);
    return ret;
  }
  const char* platform = params != nullptr ? params->platform : nullptr;
  // For example, a log_dir of "" logs into storage_path, while a log_dir of "/tmp/log" logs there.
  const char* log_dir = params != nullptr && params->log_dir[0] != '\0' ? params->log_dir : storage_path;
  // A null storage_path fails here with OPRT_INVALID_PARM, after the platform init has already
  // run.
  ret = __orvi_init_db_encrypted(storage_path);
  if (ret != 0) {
    PR_ERR("db init fails %d", ret);
    return ret;
  }
  ret = smart_frame_init();
  if (ret != 0) {
    PR_ERR("smart frame init fails %d", ret);
    return ret;
  }
  ret = log_serv_init(platform, log_dir);
  if (ret != 0) {
    PR_ERR("log_serv_init err %d", ret);
    return ret;
  }
  ret = ov_work_queue_init();
  if (ret != 0) {
    PR_ERR("ov_work_queue init fails %d", ret);
    return ret;
  }
  ret = orvi_tls_init();
  if (ret != 0) {
    PR_ERR("orvi tls init fails %d", ret);
    return ret;
  }
  return 0;
}

const char* orvi_iot_get_sdk_info(void) { return kSdkInfo; }

int orvi_iot_set_gw_prod_info(const GwProdInfo* info) {
  if (info == nullptr || info->uuid == nullptr || info->uuid[0] == '\0' || info->auth_key == nullptr ||
      info->auth_key[0] == '\0') {
    return OPRT_INVALID_PARM;
  }
  // Both records are zeroed before filling, so padding and unused tail bytes compare equal and
  // memcmp matches only on the same identity. A failed read never counts as a match, so the
  // identity is then written.
  GwBaseInfo stored;
  memset(&stored, 0, sizeof(stored));
  int read = wd_gw_base_if_read(&stored);
  GwBaseInfo fresh;
  memset(&fresh, 0, sizeof(fresh));
  uni_copy_text(fresh.uuid, sizeof(fresh.uuid), info->uuid);
  uni_copy_text(fresh.auth_key, sizeof(fresh.auth_key), info->auth_key);
  uni_copy_text(fresh.ap_ssid, sizeof(fresh.ap_ssid), info->ap_ssid);
  uni_copy_text(fresh.ap_passwd, sizeof(fresh.ap_passwd), info->ap_passwd);
  // When the identity is unchanged, 0 is returned without touching the work state or the
  // sub-device records. Calling this on every start with the same identity therefore keeps the
  // activation.
  if (read == 0 && memcmp(&stored, &fresh, sizeof(fresh)) == 0) return 0;
  int ret = wd_gw_base_if_write(&fresh);
  if (ret != 0) return ret;
  // A new identity starts from scratch: not activated, no network configuration.
  GwWorkState wsm;
  memset(&wsm, 0, sizeof(wsm));
  ret = wd_gw_wsm_write(&wsm);
  if (ret != 0) return ret;
  // The sub-device records are cleared last; a failed write of the record or the work state
  // returns before they are touched.
  return wd_dev_if_delete_all();
}

namespace {

// The four forms of the device initialisation differ in the device kind, the
// device type, the firmware versions and whether sub-devices have hooks.
int DevInit(uint8_t kind, uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
            const GatewayCallbacks* sub_cbs, const char* product_key, const char* fw_version, const char* dev_fw_version,
            uint8_t dev_type, const GwFwAttribute* attrs, uint8_t attr_num) {
  // Only cbs, product_key and fw_version are checked here. dev_fw_version and attrs pass through
  // as given, and both are null or empty in some forms.
  if (cbs == nullptr || product_key == nullptr || fw_version == nullptr) return OPRT_INVALID_PARM;
  // The third GwConfig field is 0 in all four forms.
  GwConfig cfg = {kind, cfg_method, 0, start_mode};
  int ret = gw_cntl_init(&cfg, product_key, fw_version, dev_fw_version, dev_type, attrs, attr_num);
  if (ret != 0) return ret;
  // The sub-device callbacks are set before the gateway's own and only when given. A failing
  // gw_cntl_init returns before either is set.
  if (sub_cbs != nullptr) gw_cntl_set_sub_callbacks(sub_cbs);
  return gw_cntl_set_callbacks(cbs);
}

}  // namespace

int orvi_iot_wf_soc_dev_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                             const char* product_key, const char* fw_version) {
  // The same fw_version serves as both the gateway and the device firmware version.
  return DevInit(0, cfg_method, start_mode, cbs, nullptr, product_key, fw_version, fw_version, 0, nullptr, 0);
}

int orvi_iot_wf_dev_init_typed(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                               const char* product_key, const char* gw_fw_version, const char* dev_fw_version) {
  if (dev_fw_version == nullptr) return OPRT_INVALID_PARM;
  return DevInit(0, cfg_method, start_mode, cbs, nullptr, product_key, gw_fw_version, dev_fw_version, 1, nullptr, 0);
}

int orvi_iot_wf_gw_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                        const GatewayCallbacks* sub_cbs, const char* product_key, const char* fw_version,
                        const GwFwAttribute* attrs, uint8_t attr_num) {
  // The gateway forms differ only in kind (1 or 2) and pass no device firmware version.
  return DevInit(1, cfg_method, start_mode, cbs, sub_cbs, product_key, fw_version, nullptr, 0, attrs, attr_num);
}

int orvi_iot_wf_gw_dev_init(uint8_t cfg_method, uint8_t start_mode, const GatewayCallbacks* cbs,
                            const GatewayCallbacks* sub_cbs, const char* product_key, const char* fw_version,
                            const GwFwAttribute* attrs, uint8_t attr_num) {
  return DevInit(2, cfg_method, start_mode, cbs, sub_cbs, product_key, fw_version, nullptr, 0, attrs, attr_num);
}

// The timer is added once and then reused. A later registration replaces the callback and restarts
// the same timer at the new interval. interval_s becomes milliseconds, so 5 gives 5000.
int orvi_iot_reg_get_wf_nw_stat_cb_params(GwStatusCb cb, uint32_t interval_s) {
  if (cb == nullptr) return OPRT_INVALID_PARM;
  PR_NOTICE("register wifi network monitor. interval:%u", interval_s);
  if (!nw_timer_added) {
    int ret = sys_add_timer(__get_wf_nw_stat, nullptr, &nw_timer_id);
    if (ret != 0) return ret;
    nw_timer_added = true;
  }
  nw_stat_cb = cb;
  // The command link reports its online and offline status through it too.
  get_gw_cntl()->nw_stat_cb = cb;
  return sys_start_timer(nw_timer_id, interval_s * 1000, 1);
}

int orvi_iot_wf_gw_unactive(void) { return gw_unactive(0); }
