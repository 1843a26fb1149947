// The cloud's HTTP API: one signed and encrypted POST per call (API name,
// version and identity in the signed query, the JSON body AES-128-ECB
// encrypted), answers verified and decrypted with the same key, the cloud's
// error codes mapped to results, and the calls of the activation chain.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

#define HTTPC_ANSWER_MAX (1024 * 1024)  // larger answers are refused (-918)

// Result codes.
#define HTTPC_ERR_URL (-716)
#define HTTPC_ERR_JSON (-802)
#define HTTPC_ERR_FIELD (-803)
#define HTTPC_ERR_TOO_LONG (-918)
#define HTTPC_ERR_READ (-932)
#define HTTPC_ERR_GATEWAY_NOT_EXISTS (-927)
#define HTTPC_ERR_UNKNOWN (-933)
#define HTTPC_ERR_DEV_ID_ILLEGAL (-946)
#define HTTPC_ERR_RESET_FACTORY (-947)
#define HTTPC_ERR_API_VERSION (-948)
#define HTTPC_ERR_ALREADY_BIND (-949)
#define HTTPC_ERR_ORDER_EXPIRED (-2002)  // storage calls: the storage order expired or does not exist

// One POST. body (may be null) gets "t" added and stays the caller's; on
// success *result is the answer's "result" member (the caller deletes it).
int __iot_common_post(const char* url, const char* api, const char* ver, const char* uuid, const char* key,
                      const char* dev_id, cJSON* body, const char* other, cJSON** result);
// The query signature: MD5 of "name=value||" over the parameters sorted by
// name, then the key; 32 lower-case hex digits into out (33 bytes).
void httpc_sign_params(const char* const* names, const char* const* values, int count, const char* key, char* out);
// Decodes an answer text: verified and decrypted with key unless it says
// "e":false (which over plain HTTP can only be a failure). 0 and the result
// member; else the mapped error (storage: the answer of a storage call).
int httpc_decode_answer(const char* text, size_t len, const char* key, int plain_http, int storage, cJSON** result);
// The result of an "errorCode" (compared without regard to case). The storage
// calls map the codes of a missing or expired storage order to -2002 before
// the common table.
int httpc_map_error(const char* code, int has_msg, int storage);
// 1 for the storage calls (storage configurations, the storage key and the
// cloud-storage notices), else 0.
int httpc_is_storage_api(const char* api);
// After activation: the device id and the secret key.
int httpc_common_post(const char* api, const char* ver, cJSON* body, cJSON** result);
// The same for a device id of the caller's (null: the gateway's own) and an
// optional extra parameter text.
int httpc_common_post_as(const char* api, const char* ver, const char* dev_id, cJSON* body, const char* other,
                         cJSON** result);

// The endpoint configuration: before activation "orvi.device.config.get" for
// the token's region; after it "orvi.device.region.config.get", whose -948
// keeps the stored URLs but takes the region's built-in HTTPS API URL and
// media MQTT host (0). The URLs and time zone go into gw_ai (stored at once
// for an activated device).
int http_gw_get_cloud_url(void);
// The fixed endpoint set of the first-app provisioning method (type 5): the
// API URL, the MQTT host and the time zone "+08:00" into gw_ai, no request.
int http_gw_set_first_app_urls(void);
// "orvi.device.active" with uuid and auth key.
int http_gw_active(cJSON* body, cJSON** result);
// "orvi.device.timer.count": its answer also sets the server time. result
// may be null; else it gets the answer's result (free with cJSON_Delete).
int http_gw_get_timer_count(cJSON** result);
// "orvi.device.timer.get": the timers from offset, at most limit of them.
int http_gw_get_timer_content(uint32_t offset, uint32_t limit, cJSON** result);
// "orvi.device.upgrade.status.update" for the gateway (dev_id null) or a sub-device.
int http_gw_upgrade_status_update(const char* dev_id, int type, int status);
// "orvi.device.token.create": 0 and a Malloc'd token text.
int http_gw_token_create(char** token);
// "orvi.device.reset".
int http_gw_reset(void);
// "orvi.device.dynamic.config.get": the time zone and summer-time table. 0
// and the answer's result (free with cJSON_Delete; may be null), or the error.
int http_dynamic_cfg_get(cJSON** result);
// "nexo.online.debug.log" (no version) with the reason of the last reset.
int http_put_rst_log(void);
// "orvi.device.delete.status.get": 1 un-activated, 2 un-registered in the cloud.
int http_gw_get_delete_status(int* status);
// "orvi.device.construction.config.upload": the configuration text as the
// member "config". The post's result; -2 for null.
int http_gw_construction_config_upload(const char* config);

// A picture downloaded by HTTP GET into the caller's buffer.
struct HttpcPicRecv {
  uint8_t* buf;   // the caller's buffer
  uint32_t size;  // its capacity
  uint32_t len;   // the picture's bytes (0 after a failure)
};
#define HTTPC_PIC_TRIES 2
#define HTTPC_PIC_RETRY_MS 5000
#define HTTPC_PIC_CHUNK 4096u
// Up to 2 tries 5 s apart. 0 with the picture in recv; -2 null arguments;
// -918 larger than the buffer; -932 a status other than 200, a read error or
// a body cut short; else the HTTP client's error.
int httpc_get_pic(const char* url, HttpcPicRecv* recv);
