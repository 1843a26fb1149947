// The camera layer's cloud API calls: each one checks its arguments, builds
// its small JSON body with cJSON, posts it signed and encrypted with the
// gateway's device id and secret key, and hands back the answer's result
// (the caller deletes it). Also the log line upload and the skill parameter
// of activation.
//
// Body members this side names (the cloud twin uses the same):
//   storage configuration   {"type": "HumanDetect" | "Preset" | "Ai" | "FaceDetect"}
//   own storage information {"isSelf": true | false}
//   detection / face report {"msg": <text>}
//   preset operations       {"preset_msg": <text>}
//   domain certificate      {"domain": <host>}, answered {"ca": <PEM text>}
#pragma once

#include <mutex>

struct cJSON;

#define HTTPC_IPC_LOG_LINE_MAX 5120
#define HTTPC_IPC_LOG_KIND_IPC 1   // camera log: time, "ORVI", file and line before the text
#define HTTPC_IPC_LOG_KIND_P2P 2   // P2P log: the text alone
#define HTTPC_IPC_ERR_FORMAT (-1003)
#define HTTPC_IPC_SDK_VERSION "4.8.10"

// Guards the shared log line buffer.
extern std::mutex httpc_ipc_log_up_lock;

// Allocates the 5120-byte log line buffer once. 0, or -3.
int httpc_ipc_log_up_init(void);
// One log line to "orvi.device.log.report": 0 or the post's result; -2 bad
// kind or format; -1 when the JSON form exceeds 5120 bytes (not sent); -1003
// when the line cannot be formatted.
int httpc_ipc_log_up(int kind, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The "skillParam" text of activation: {"type":4,"skill":{...}} printed (the
// caller escapes it once more by adding it as a JSON string). Malloc'd text
// (free with cJSON_free) or null.
char* httpc_ipc_skill_param(int video_num);
// Reads "skillResult"."p2pId" from an activation result into out: 0, or -1
// ("no skill_result return").
int httpc_ipc_skill_result(const cJSON* result, char* out, size_t size);

int httpc_ipc_p2p_cfg_get_v20(const char* gw_id, int type, cJSON** result);
int httpc_ipc_p2p_passwd_update_v10(const char* gw_id, const char* password);
// The device skills text, sent as the string member "skill".
int httpc_ipc_skill_update_v10(const char* gw_id, const char* skill);
// kind 0 start, 1 stop, 2 report; message is a JSON object text (refused, -2,
// when it does not parse as one).
int httpc_ipc_cloud_storage_event_notify_v10(const char* gw_id, int kind, const char* message, cJSON** result);
int httpc_ipc_oss_storage_cfg_get_v10(const char* gw_id, cJSON** result);
int httpc_ipc_get_self_oss_info_v10(const char* gw_id, bool flag, cJSON** result);
int httpc_ipc_storage_config_get_v2(const char* gw_id, bool preset, cJSON** result);
int httpc_ipc_ai_storage_config_get_v2(const char* gw_id, cJSON** result);
int httpc_ipc_ai_face_storage_config_get_v3(const char* gw_id, cJSON** result);
int httpc_ipc_ai_config_get_v1(const char* gw_id, cJSON** result);
int httpc_ipc_ai_config_get_v2(const char* gw_id, int type, cJSON** result);
int httpc_ipc_ai_detect_msg_report_v1(const char* gw_id, const char* message);
int httpc_ipc_ai_face_all_get_v2(const char* gw_id, cJSON** result);
int httpc_ipc_ai_face_signed_report_v2(const char* gw_id, const char* message);
int httpc_ipc_ai_new_face_report_v2(const char* gw_id, const char* message, cJSON** result);
// operation 0 add, 1 delete, 2 list; any other -2.
int httpc_ipc_preset_set(const char* gw_id, int operation, const char* message, cJSON** result);
int httpc_get_restriction_config_v10(const char* gw_id, cJSON** result);
// "orvi.device.ipc.storage.secret.get": the answer holds "encryptKey".
int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result);
// "orvi.device.domain.certificate.get" for a host: 0 and a Malloc'd PEM
// text; -803 when the answer holds none.
int httpc_domain_certificate_get(const char* host, char** cert, size_t* cert_len);

// The forwarders with the gateway's own device id.
int httpc_ipc_p2p_cfg_get(int type, cJSON** result);
int httpc_ipc_p2p_passwd_update(const char* password);
int httpc_ipc_cloud_storage_event_notify(int kind, const char* message, cJSON** result);
int httpc_ipc_preset_add(const char* message, cJSON** result);
int httpc_ipc_preset_delete(const char* message, cJSON** result);
int httpc_ipc_preset_list(const char* message, cJSON** result);
// 0 samples, 1 signed report, 2 new-face report; any other -2.
int httpc_ipc_ai_face(int kind, const char* message, cJSON** result);
