// Firmware upgrades of the gateway and the periodic cloud configuration: the
// upgrade offer (by MQTT request or by the silent check), the one download job
// with its resumable HTTPS transfer and HMAC check, and the dynamic time-zone
// configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#define FW_URL_LEN 255
#define FW_VER_LEN 20
#define FW_HMAC_LEN 64
#define FW_DEV_ID_LEN 25
#define FW_DOWNLOAD_BUF_DEFAULT 15360

// Upgrade state numbers reported to the cloud.
#define FW_STATE_DOWNLOADING 2
#define FW_STATE_FAILED 4

// The extended gateway state while an offer is handled, and after a job.
#define GW_EXT_UPGRADE_OFFER 3
#define GW_EXT_SUB_UPGRADE_OFFER 4

// Download results beyond the HTTP layer's codes.
#define FW_ERR_HMAC (-1)
#define FW_ERR_SHORT (-932)
#define FW_ERR_OVERRUN (-933)
#define FW_ERR_NOT_TLS (-716)

struct FwInfo {
  uint8_t tp;                       // local upgrade type 0..4
  char fw_url[FW_URL_LEN + 1];
  char sw_ver[FW_VER_LEN + 1];
  uint32_t file_size;
  char fw_hmac[FW_HMAC_LEN + 1];    // upper-case hex HMAC-SHA256 of the file digest
};

// For every received block at its offset: 0 to go on.
typedef int (*OrviUpgradeChunkCb)(const FwInfo* fw, uint32_t total, uint32_t offset, const uint8_t* data, uint32_t len,
                                  void* user);
// Once at the end: 0 the file arrived whole and its HMAC matches, -1 HMAC
// mismatch, else the download's error.
typedef void (*OrviUpgradeNotifyCb)(const FwInfo* fw, int result, void* user);
// Asked first for every offer of the gateway's own firmware; 1 claims it.
typedef int (*GwPreUpgradeCb)(const FwInfo* fw);

// Local type 0..4 -> the cloud's code; -1 for any other type.
int tp_chg_get(int local_type);
// The cloud's value (0, 9, 3, 4 or 1) -> local type 0..4; -1 otherwise.
int tp_chg_local(int cloud_value);
extern const uint8_t tp_chg[10];

// Starts the download job: -2 missing information or callbacks (or a type
// outside 0..4); -1 while another job runs; -3 out of memory; else the
// thread start result.
int gw_upgrade_func(const char* dev_id, const FwInfo* fw, OrviUpgradeChunkCb data_cb, void* user,
                    OrviUpgradeNotifyCb notify_cb, int mqtt_progress, uint32_t buf_size);
int orvi_iot_upgrade_gw(const FwInfo* fw, OrviUpgradeChunkCb chunk_cb, OrviUpgradeNotifyCb notify_cb, void* user,
                        int mqtt_progress, uint32_t buf_size);
// The device reports its running firmware version of a type after an
// upgrade: a changed version is stored and synced to the cloud. 0; -1 before
// the gateway started; -2 for a text that is no version.
int gw_update_version(uint8_t type, const char* version);
// 1 while a download job runs.
int gw_upgrade_running(void);
void gw_set_pre_upgrade_cb(GwPreUpgradeCb cb);

// The percentage of a block at offset of total, in 64-bit arithmetic, held at 98.
uint32_t gw_upgrade_percent(uint32_t offset, uint32_t total);
// The file's HMAC: SHA-256 digest as 64 upper-case hex characters, then
// HMAC-SHA256 of that text under key, as 64 upper-case hex characters.
void gw_upgrade_file_hmac(const uint8_t digest[32], const char* key, char out[FW_HMAC_LEN + 1]);
// Tests: the wait after a failed try (5000 ms) and the job state.
void gw_upgrade_set_retry_wait_ms(uint32_t ms);
void gw_upgrade_reset_for_test(void);

// The upgrade check by message: the record posted by the MQTT upgrade request.
struct GwUpgradeRequest {
  uint8_t type;                     // the cloud's firmware type
  char cid[FW_DEV_ID_LEN + 1];      // empty for the gateway itself
};
// Posts the request to the gateway layer.
int gw_get_upgrd_if(const GwUpgradeRequest* req);
// Fills fw from an upgrade answer ("url", "size", "hmac", "version", optional
// "httpsUrl"); with need_type also "type". 0 or -803 (field missing or bad).
struct cJSON;
int gw_upgrade_parse_offer(const cJSON* result, int need_type, int cloud_type, FwInfo* fw);
