// The object storage the cloud assigns to the camera: its configuration
// (credentials, bucket, endpoint, provider, path prefixes), the encrypted
// picture format, signed PUT and append requests for the providers "s3",
// "oss" and "azure", the AI service post and the log file upload.
//
// Upload kinds and the path prefix each one takes (from "pathConfig"):
//   0 media     "mediaStor"   (cloud storage slices and their pictures)
//   1 log       "log"         (log files)
//   2 detect    "detect"      (notification and detection pictures)
//   3 preset    the preset configuration's media prefix
//   4 face      "face"        (face pictures)
// An upload goes only to a host whose CA certificate the cloud handed out
// (the CA cache) and whose server certificate chains to it.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

#define CLOUD_CFG_TEXT_MAX 128
#define CLOUD_CFG_TOKEN_MAX 2048
#define CLOUD_VIDEO_LONGEST_DEFAULT 300
#define CLOUD_URL_MAX 4096

// The picture format: a 64-byte header, then the AES-128-CBC ciphertext.
#define CLOUD_PIC_HEAD_LEN 64
#define CLOUD_PIC_FORMAT 1
#define CLOUD_PIC_LIMIT 307200   // header, padding and picture together
#define CLOUD_PIC_MAX (CLOUD_PIC_LIMIT - 16 - CLOUD_PIC_HEAD_LEN - 1)   // 307119

#define CLOUD_ERR_UPLOAD (-5)
#define CLOUD_ERR_VALUE (-803)

enum CloudUploadKind {
  CLOUD_UPLOAD_MEDIA = 0,
  CLOUD_UPLOAD_LOG = 1,
  CLOUD_UPLOAD_DETECT = 2,
  CLOUD_UPLOAD_PRESET = 3,
  CLOUD_UPLOAD_FACE = 4,
};

// Which configuration the cloud is asked for (the "type" member).
enum CloudStorageKind {
  CLOUD_STORAGE_HUMAN_DETECT = 0,   // "HumanDetect", version 2.1
  CLOUD_STORAGE_PRESET = 1,         // "Preset", version 2.1
  CLOUD_STORAGE_AI = 2,             // "Ai", version 2.1
  CLOUD_STORAGE_FACE = 3,           // "FaceDetect", version 3.1
};

struct CloudStorageCfg {
  char ak[CLOUD_CFG_TEXT_MAX];
  char sk[CLOUD_CFG_TEXT_MAX];
  char expiration[CLOUD_CFG_TEXT_MAX];
  char bucket[CLOUD_CFG_TEXT_MAX];
  char endpoint[CLOUD_CFG_TEXT_MAX];
  char region[CLOUD_CFG_TEXT_MAX];
  char provider[CLOUD_CFG_TEXT_MAX];
  char mode[CLOUD_CFG_TEXT_MAX];
  char token[CLOUD_CFG_TOKEN_MAX];
  char media_path[CLOUD_CFG_TEXT_MAX];
  char log_path[CLOUD_CFG_TEXT_MAX];
  char detect_path[CLOUD_CFG_TEXT_MAX];
  char preset_path[CLOUD_CFG_TEXT_MAX];
  char face_path[CLOUD_CFG_TEXT_MAX];
  int video_longest_time;
  int msg_type;
  int mtu;
};

// Registers the certificate request of the CA cache (the cloud API).
void cloud_storage_init(void);

// Reads a configuration answer into cfg: 0; -803 a missing or invalid value.
// detect: "msgType" instead of "videoLongestTime".
int cloud_parse_storage_config(const cJSON* result, CloudStorageCfg* cfg, int detect);
int cloud_get_storage_config(CloudStorageCfg* cfg, int kind);
int cloud_get_detect_storage_config(CloudStorageCfg* cfg, int kind);
// The preset configuration's media prefix becomes cfg's preset prefix.
int cloud_set_preset_storage_config(CloudStorageCfg* cfg);
// "storage"."mtu" (at least 1) into cfg->mtu.
int cloud_get_storage_restriction_config(CloudStorageCfg* cfg);

// Encrypts a picture of at most 307119 bytes behind the 64-byte header with a
// fresh vector; key is 16 characters, or null for the cloud-storage key.
// *out is Malloc'd (the caller frees it). 0; -2 bad input; -3; -803 no key.
int cloud_encrypt_pic_with_random_iv(const uint8_t* pic, uint32_t len, uint8_t** out, uint32_t* out_len,
                                     const char* key);
// The reverse: the header's length must match the decrypted data.
int cloud_decrypt_pic_with_random_iv(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                                     const char* key);

// The storage host: bucket "." endpoint, or for "azure" the access key
// followed by the endpoint. 0; -2 when it does not fit.
int cloud_storage_host(const CloudStorageCfg* cfg, char* out, size_t size);
// The object's URL (without the append query). 0; -2 bad arguments or too long.
int cloud_storage_url(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object, char* out,
                      size_t size);

int cloud_put_data_to_file(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object,
                           const uint8_t* data, uint32_t len, const char* content_type);
// Appends at position ("?append&position=" for "oss" and "s3").
int cloud_append_post_data_to_file(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object,
                                   const uint8_t* data, uint32_t len, uint32_t position);
int post_file_to_oss(const char* scheme, const CloudStorageCfg* cfg, const char* local_file, const char* object,
                     const char* content_type);

struct AiPostHeaders {
  const char* gw_id;
  const char* sign_method;
  uint64_t t;
  const char* sign;
  const char* session_id;
  const char* detect_type;
};
// POSTs data to the AI service: 0 when the answer parses as JSON.
int post_data_to_ai_server(const char* url, const AiPostHeaders* headers, const uint8_t* data, uint32_t len);

// Where an uploaded log went: the bucket, the log prefix and the object name.
struct CloudLogObject {
  char bucket[CLOUD_CFG_TEXT_MAX];
  char path[CLOUD_CFG_TEXT_MAX];
  char name[96];
};
// Uploads a log file under the log prefix as "<device id>_<YYYYMMDDhhmmss>.log"
// (local time). out (may be null) gets where it went. 0 or an error.
int cloud_upload_log_file(const char* path, CloudLogObject* out);
