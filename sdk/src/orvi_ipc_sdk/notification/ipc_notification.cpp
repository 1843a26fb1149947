// Notification uploads. The detection-storage configuration is fetched at most
// every 600 seconds; each upload remembers its object path, which the message
// (or the signed snapshot address) then names. Keys, tokens and signatures
// never reach the log: the message is logged with its keys masked, addresses
// with their credentials and signature masked.
#include "orvi_ipc_sdk/notification/ipc_notification.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/json/uni_json.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_iot_sdk/cloud_storage/cloud_sign.h"
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"

// Uploads detection pictures, media or audio to cloud storage and reports notification messages
// that list the uploaded objects. A caller allocates a NotifyMessage, and each upload refreshes
// the storage configuration when it is stale, optionally encrypts, and PUTs with a private copy of
// the configuration. The upload then records the object path in g_notification_ctl.last_object and
// appends key and path to the message. Reporting renders the message twice, logging the masked
// copy and sending the real one. The snapshot address signs last_object for S3, Azure or OSS-style
// storage. notify_mutex guards g_notification_ctl, and failures are noted on the "notify" log
// sequence.
NotificationCtl g_notification_ctl;
std::mutex notify_mutex;

namespace {

// Both fields hold NUL-terminated copies, and __message_pack refuses values that do not fit rather
// than truncating them.
struct MessageFile {
  char key[NOTIFY_KEY_LEN];
  char path[NOTIFY_PATH_LEN];
};

}  // namespace

// files is declared with one entry, but notification_message_malloc sizes the block for capacity
// entries. count is the number of entries filled, and bucket is overwritten by each pack with the
// current configuration's bucket.
struct NotifyMessage {
  uint32_t count;
  uint32_t capacity;
  char bucket[NOTIFY_BUCKET_LEN];
  MessageFile files[1];
};

namespace {

// The sequence is created lazily, once, by notify_log_seq_init under s_seq_lock. It is shared by
// all the Seq helpers.
LogSeq* s_notify_seq = nullptr;
std::mutex s_seq_lock;

// Log-sequence steps of this module (200 to 220).
enum {
  kStepCfg = 200,
  kStepCfgErr = 201,
  kStepCaErr = 202,
  kStepInput = 203,
  kStepEncryptErr = 204,
  kStepPutErr = 205,
  kStepPackErr = 206,
  kStepReportErr = 207,
  kStepAddressErr = 208,
  kStepSnapshotErr = 209,
};

// When the sequence cannot be created, the error is dropped without a trace.
void SeqError(uint8_t step, int32_t value) {
  LogSeq* seq = nullptr;
  if (notify_log_seq_init(&seq) != 0) return;
  log_seq_note_error_int(seq, step, value);
}

// An error entry that names the failure; a trace still frozen from an
// earlier error (already reported) starts afresh.
void SeqErrorTag(uint8_t step, const char* tag) {
  LogSeq* seq = nullptr;
  if (notify_log_seq_init(&seq) != 0) return;
  LogSeqEntry entry = log_seq_entry_text(step, tag);
  if (insert_error_log_seq(seq, &entry) == LOG_SEQ_ERR_FROZEN) {
    clear_log_seq(seq);
    insert_error_log_seq(seq, &entry);
  }
}

// A plain progress entry, which marks a configuration fetch.
void SeqStep(uint8_t step) {
  LogSeq* seq = nullptr;
  if (notify_log_seq_init(&seq) != 0) return;
  LogSeqEntry entry = log_seq_entry(step);
  insert_log_seq(seq, &entry);
}

bool IsAzure(const CloudStorageCfg& cfg) { return strcasecmp(cfg.provider, "azure") == 0; }

// The object's path on the storage host (encoded, without the query), from
// the address the upload went to.
int ObjectPathOf(const CloudStorageCfg& cfg, const char* name, char* out, size_t size) {
  char url[CLOUD_URL_MAX];
  if (cloud_storage_url("https", &cfg, CLOUD_UPLOAD_DETECT, name, url, sizeof(url)) != 0) return OPRT_INVALID_PARM;
  const char* path = strchr(url + strlen("https://"), '/');
  if (path == nullptr) return OPRT_INVALID_PARM;
  size_t len = strcspn(path, "?");
  if (len >= size) {
    PR_ERR("object path too long %u", static_cast<unsigned>(len));
    return OPRT_INVALID_PARM;
  }
  memcpy(out, path, len);
  out[len] = '\0';
  return 0;
}

// "files": [[path, key], ...].
bool AddFiles(cJSON* root, const NotifyMessage* msg, int mask) {
  cJSON* files = cJSON_AddArrayToObject(root, "files");
  if (files == nullptr) return false;
  for (uint32_t i = 0; i < msg->count; ++i) {
    cJSON* pair = cJSON_CreateArray();
    if (pair == nullptr) return false;
    cJSON_AddItemToArray(files, pair);
    cJSON_AddItemToArray(pair, cJSON_CreateString(msg->files[i].path));
    cJSON_AddItemToArray(pair, cJSON_CreateString(mask != 0 ? "***" : msg->files[i].key));
  }
  return true;
}

cJSON* MessageHead(const NotifyMessage* msg) {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  cJSON_AddStringToObject(root, "v", "3.0");
  cJSON_AddStringToObject(root, "bucket", msg->bucket);
  return root;
}

// The steps run in order: check input, refresh the configuration, name the object
// "<time>.<suffix>" (time 12 and "jpeg" give "12.jpeg"), encrypt if asked, copy the configuration,
// derive the path, PUT, record the path, then pack. Each step's failure returns at once.
int Upload(uint32_t time, const char* suffix, const char* content_type, const uint8_t* data, uint32_t len,
           int encrypt, const char* key, NotifyMessage* msg) {
  if (suffix == nullptr || suffix[0] == '\0' || data == nullptr || len == 0 || msg == nullptr) {
    PR_ERR("notification_content_upload_from_buffer illegal input");
    SeqError(kStepInput, 0);
    return OPRT_INVALID_PARM;
  }
  PR_DEBUG("notification from buffer. suffix:%s data_len:%d", suffix, static_cast<int>(len));
  // This helper notes its own log-sequence errors, so nothing is added here.
  int ret = __content_check_init();
  if (ret != 0) {
    PR_ERR("notification_content_upload_from_buffer init failed:%d", ret);
    return ret;
  }
  char name[48];
  snprintf(name, sizeof(name), "%u.%s", static_cast<unsigned>(time), suffix);
  uint8_t* sealed = nullptr;
  uint32_t sealed_len = 0;
  if (encrypt != 0) {
    // Fresh vector from the CSPRNG, the cloud-storage key.
    ret = cloud_encrypt_pic_with_random_iv(data, len, &sealed, &sealed_len, nullptr);
    if (ret != 0) {
      PR_ERR("encrypt picture fail %d", ret);
      SeqErrorTag(kStepEncryptErr, "enpic_err");
      return ret;
    }
    // From here the PUT sends the sealed buffer and its length in place of the caller's data.
    data = sealed;
    len = sealed_len;
  }
  // The configuration may be refreshed meanwhile: the PUT uses a copy.
  auto* cfg = static_cast<CloudStorageCfg*>(Malloc(sizeof(CloudStorageCfg)));
  if (cfg == nullptr) {
    Free(sealed);
    return OPRT_MALLOC_FAILED;
  }
  {
    std::lock_guard<std::mutex> guard(notify_mutex);
    memcpy(cfg, &g_notification_ctl.cfg, sizeof(*cfg));
  }
  char path[NOTIFY_PATH_LEN];
  // The path is taken from the same copy the PUT uses, so the recorded path names the object that
  // was actually written.
  ret = ObjectPathOf(*cfg, name, path, sizeof(path));
  if (ret == 0) ret = cloud_put_data_to_file("https", cfg, CLOUD_UPLOAD_DETECT, name, data, len, content_type);
  // The copy holds the secret key and token, so it is zeroed before it is freed.
  memset(cfg, 0, sizeof(*cfg));
  Free(cfg);
  Free(sealed);
  if (ret != 0) {
    PR_ERR("notification_content_upload_from_buffer put failed:%d", ret);
    SeqError(kStepPutErr, ret);
    return ret;
  }
  {
    // last_object changes only after a successful PUT. A failed upload leaves the previous object
    // for the snapshot address and for packing.
    std::lock_guard<std::mutex> guard(notify_mutex);
    memcpy(g_notification_ctl.last_object, path, strlen(path) + 1);
  }
  // Without a caller key, the object name serves as the key.
  ret = __message_pack(key != nullptr ? key : name, msg);
  if (ret != 0) {
    PR_ERR("__message_pack error:%d", ret);
    SeqError(kStepPackErr, ret);
    return ret;
  }
  PR_DEBUG("notification_content_upload_from_buffer success");
  return 0;
}

std::string Text(const char* text, int mask) { return mask != 0 ? std::string("***") : std::string(text); }

// Builds an AWS Signature V4 presigned GET for the object. The canonical request carries the query
// parameters in sorted order, including the extra bucket and v parameters, with host as the only
// signed header and an unsigned payload. The returned address lists the same parameters in another
// order, which the signature allows. With mask set, the token, signature and access key are
// replaced by "***". Date, region and the rest of the scope stay visible.
std::string __aws4_presign(const CloudStorageCfg& cfg, const char* path, uint32_t now, int mask) {
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  gmtime_r(&t, &tm);
  char amz_date[32];
  strftime(amz_date, sizeof(amz_date), "%Y%m%dT%H%M%SZ", &tm);
  char day[16];
  strftime(day, sizeof(day), "%Y%m%d", &tm);
  std::string scope = std::string(cfg.ak) + "/" + day + "/" + cfg.region + "/s3/aws4_request";
  // The scope's slashes are encoded as %2F, and the masked credential builds that same form by
  // hand.
  std::string credential = cloud_uri_encode(scope.c_str(), false);
  std::string token = cloud_uri_encode(cfg.token, false);
  char expires[16];
  snprintf(expires, sizeof(expires), "%d", NOTIFY_ADDRESS_EXPIRES);
  std::string bucket = cloud_uri_encode(cfg.bucket, false);
  std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + credential + "&X-Amz-Date=" + amz_date +
                      "&X-Amz-Expires=" + expires + "&X-Amz-Security-Token=" + token +
                      "&X-Amz-SignedHeaders=host&bucket=" + bucket + "&v=1.0";
  std::string host = std::string(cfg.bucket) + "." + cfg.endpoint;
  std::string canonical = std::string("GET\n") + path + "\n" + query + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + day + "/" + cfg.region +
                        "/s3/aws4_request\n" + cloud_sign_sha256_hex(canonical);
  std::string signature = cloud_sign_aws4_s3(cfg.sk, day, cfg.region, to_sign);
  std::string shown_credential = mask != 0 ? std::string("***%2F") + day + "%2F" +
                                                 cloud_uri_encode(cfg.region, false) + "%2Fs3%2Faws4_request"
                                           : credential;
  return "https://" + host + path + "?X-Amz-Security-Token=" + Text(token.c_str(), mask) +
         "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + shown_credential + "&X-Amz-Date=" + amz_date +
         "&X-Amz-Expires=" + expires + "&X-Amz-SignedHeaders=host&bucket=" + bucket +
         "&v=1.0&X-Amz-Signature=" + Text(signature.c_str(), mask);
}

std::string AzureAddress(const CloudStorageCfg& cfg, const char* path, int mask) {
  const char* token = cfg.token[0] == '?' ? cfg.token + 1 : cfg.token;
  return std::string("https://") + cfg.ak + cfg.endpoint + path + "?" + Text(token, mask) +
         "&v=1.0&bucket=" + cloud_uri_encode(cfg.bucket, false) + "&typath=" + cloud_uri_encode(cfg.detect_path, false);
}

// Builds an OSS-style V1 signed address. The string to sign is
// "GET\n\n\n<expires>\n/<bucket><path>?security-token=<token>". It is signed with HMAC-SHA1 under
// sk, then base64 and URI encoded. Expires is absolute: now plus NOTIFY_ADDRESS_EXPIRES.
std::string OssAddress(const CloudStorageCfg& cfg, const char* path, uint32_t now, int mask) {
  uint32_t expires = now + NOTIFY_ADDRESS_EXPIRES;
  char head[32];
  snprintf(head, sizeof(head), "GET\n\n\n%u\n", static_cast<unsigned>(expires));
  std::string to_sign = std::string(head) + "/" + cfg.bucket + path + "?security-token=" + cfg.token;
  std::string mac = cloud_sign_hmac(MBEDTLS_MD_SHA1, cfg.sk, to_sign);
  // An SHA-1 MAC is 20 bytes, which is 28 base64 characters, so 64 bytes is enough.
  char b64[64];
  uni_base64_encode(reinterpret_cast<const uint8_t*>(mac.data()), b64, static_cast<int>(mac.size()));
  std::string signature = cloud_uri_encode(b64, false);
  std::string token = cloud_uri_encode(cfg.token, false);
  return std::string("https://") + cfg.bucket + "." + cfg.endpoint + path + "?Expires=" + std::to_string(expires) +
         "&OSSAccessKeyId=" + Text(cfg.ak, mask) + "&Signature=" + Text(signature.c_str(), mask) +
         "&v=1.0&bucket=" + cloud_uri_encode(cfg.bucket, false) + "&security-token=" + Text(token.c_str(), mask);
}

}  // namespace

// count must be 1 to 64. The struct already holds one entry, so count 3 allocates
// sizeof(NotifyMessage) plus 2 entries. Zeroing leaves count 0 and the bucket empty.
NotifyMessage* notification_message_malloc(int count) {
  if (count < 1 || count > 64) {
    PR_ERR("notification_message_malloc error. size:%d", count);
    return nullptr;
  }
  size_t size = sizeof(NotifyMessage) + sizeof(MessageFile) * static_cast<size_t>(count - 1);
  PR_DEBUG("notification malloc size:%d", static_cast<int>(size));
  auto* msg = static_cast<NotifyMessage*>(Malloc(size));
  if (msg == nullptr) {
    PR_ERR("notification_message_malloc error. size:%d", static_cast<int>(size));
    return nullptr;
  }
  memset(msg, 0, size);
  msg->capacity = static_cast<uint32_t>(count);
  return msg;
}

void notification_message_free(NotifyMessage* msg) {
  if (msg == nullptr) {
    PR_ERR("input is null");
    return;
  }
  // The keys may be those of video messages.
  memset(msg->files, 0, sizeof(MessageFile) * msg->capacity);
  Free(msg);
}

// out is emptied before anything else. On any failure it stays empty and -1 is returned. For
// example, with out_size 4 an encoding of 4 characters fails, because the NUL needs a fifth byte.
int __url_encode(char* out, const char* in, int out_size) {
  if (out == nullptr || out_size < 1) return -1;
  out[0] = '\0';
  if (in == nullptr) return -1;
  std::string encoded = cloud_uri_encode(in, false);
  if (encoded.size() >= static_cast<size_t>(out_size)) return -1;
  memcpy(out, encoded.c_str(), encoded.size() + 1);
  return 0;
}

// The cached configuration is kept while it is inited and younger than NOTIFY_CFG_MAX_AGE. If the
// clock goes back, now - cfg_time wraps to a large value, which forces a refetch. notify_mutex is
// held through the fetch and the CA request, so packing and address building wait on it.
int __content_check_init(void) {
  std::lock_guard<std::mutex> guard(notify_mutex);
  uint32_t now = uni_get_posix_time();
  if (g_notification_ctl.inited != 0 && now - g_notification_ctl.cfg_time < NOTIFY_CFG_MAX_AGE) return 0;
  PR_DEBUG("cloud config Not Inited");
  SeqStep(kStepCfg);
  // Clearing inited first means that a failed fetch or CA request leaves the configuration
  // unusable for snapshot addresses until a later refresh succeeds.
  g_notification_ctl.inited = 0;
  // last_object is kept across the fetch, so a refresh does not lose the path of the last upload.
  char last[NOTIFY_PATH_LEN];
  memcpy(last, g_notification_ctl.last_object, sizeof(last));
  int ret = cloud_get_detect_storage_config(&g_notification_ctl.cfg, CLOUD_STORAGE_HUMAN_DETECT);
  memcpy(g_notification_ctl.last_object, last, sizeof(last));
  if (ret != 0) {
    PR_ERR("cloud_get_detect_storage_config fail, ret %d", ret);
    SeqErrorTag(kStepCfgErr, "get_cfg_err");
    return ret;
  }
  char host[CLOUD_CFG_TEXT_MAX * 2];
  ret = cloud_storage_host(&g_notification_ctl.cfg, host, sizeof(host));
  if (ret == 0) ret = cloud_require_new_ca(host);
  if (ret != 0) {
    PR_ERR("require ca fail, ret %d", ret);
    SeqErrorTag(kStepCaErr, "get_ca_err");
    return ret;
  }
  g_notification_ctl.inited = 1;
  g_notification_ctl.cfg_time = now;
  PR_DEBUG("cloud config Init Success");
  return 0;
}

// The capacity check runs before the lock because it touches only the caller's message. The key,
// path and bucket are checked in full before any of them is copied, so a refusal leaves the
// message unchanged.
int __message_pack(const char* key, NotifyMessage* msg) {
  if (key == nullptr || msg == nullptr) return OPRT_INVALID_PARM;
  if (msg->count >= msg->capacity) {
    PR_ERR("message full %u", static_cast<unsigned>(msg->count));
    return OPRT_COM_ERROR;
  }
  std::lock_guard<std::mutex> guard(notify_mutex);
  size_t key_len = strlen(key);
  size_t path_len = strlen(g_notification_ctl.last_object);
  size_t bucket_len = strlen(g_notification_ctl.cfg.bucket);
  if (key_len >= NOTIFY_KEY_LEN || path_len >= NOTIFY_PATH_LEN || bucket_len >= NOTIFY_BUCKET_LEN) {
    PR_ERR("key %u, path %u or bucket %u too long", static_cast<unsigned>(key_len), static_cast<unsigned>(path_len),
           static_cast<unsigned>(bucket_len));
    return OPRT_INVALID_PARM;
  }
  memcpy(msg->bucket, g_notification_ctl.cfg.bucket, bucket_len + 1);
  PR_DEBUG("Bucket:%s", msg->bucket);
  MessageFile& file = msg->files[msg->count];
  memcpy(file.key, key, key_len + 1);
  memcpy(file.path, g_notification_ctl.last_object, path_len + 1);
  PR_DEBUG("Add Key <%u chars> To Msg[%u]", static_cast<unsigned>(key_len), static_cast<unsigned>(msg->count));
  PR_DEBUG("Add Obj %s To Msg[%u]", file.path, static_cast<unsigned>(msg->count));
  ++msg->count;
  return 0;
}

// Any suffix is accepted here, and the content type is "image/<suffix>". A null suffix gives
// "image/", and Upload then refuses the call for illegal input.
int notification_content_upload_from_buffer(uint32_t time, const char* suffix, const uint8_t* data, uint32_t len,
                                            int encrypt, NotifyMessage* msg) {
  char type[32];
  snprintf(type, sizeof(type), "image/%s", suffix != nullptr ? suffix : "");
  return Upload(time, suffix, type, data, len, encrypt, nullptr, msg);
}

namespace {

// Only jpeg and png honour encrypt. media and pcm are always uploaded unencrypted, and every other
// suffix is refused.
int UploadGeneric(uint32_t time, const char* suffix, const uint8_t* data, uint32_t len, int encrypt, const char* key,
                  NotifyMessage* msg) {
  if (suffix == nullptr) {
    PR_ERR("notification_content_upload_from_buffer illegal input");
    return OPRT_INVALID_PARM;
  }
  if (strcmp(suffix, "jpeg") == 0 || strcmp(suffix, "png") == 0) {
    char type[16];
    snprintf(type, sizeof(type), "image/%s", suffix);
    return Upload(time, suffix, type, data, len, encrypt, key, msg);
  }
  if (strcmp(suffix, "media") == 0) return Upload(time, suffix, "media/av", data, len, 0, key, msg);
  if (strcmp(suffix, "pcm") == 0) return Upload(time, suffix, "audio/pcm", data, len, 0, key, msg);
  PR_ERR("unsupported type %s", suffix);
  return OPRT_INVALID_PARM;
}

}  // namespace

int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix, const uint8_t* data,
                                                    uint32_t len, int options, NotifyMessage* msg) {
  // Only bit 0 of options, encryption, is used.
  return UploadGeneric(time, suffix, data, len, options & 1, nullptr, msg);
}

int notification_content_upload_keyed(uint32_t time, const char* suffix, const uint8_t* data, uint32_t len,
                                      const char* key, NotifyMessage* msg) {
  // The key length is checked here before uploading, so a key too long for the message is refused
  // before the PUT. Keyed uploads are never encrypted.
  if (key == nullptr || strlen(key) >= NOTIFY_KEY_LEN) {
    PR_ERR("invalid key <%d chars>", key != nullptr ? static_cast<int>(strlen(key)) : -1);
    return OPRT_INVALID_PARM;
  }
  return UploadGeneric(time, suffix, data, len, 0, key, msg);
}

char* notification_message_render_with_time(const NotifyMessage* msg, int mask) {
  if (msg == nullptr) return nullptr;
  cJSON* root = MessageHead(msg);
  if (root == nullptr || !AddFiles(root, msg, mask)) {
    cJSON_Delete(root);
    return nullptr;
  }
  return uni_json_print_free(root);
}

char* notification_message_render_generic(const NotifyMessage* msg, const char* cmd, const char* with,
                                          const char* type, const char* extra, int mask) {
  if (msg == nullptr || cmd == nullptr || with == nullptr || type == nullptr) return nullptr;
  cJSON* root = MessageHead(msg);
  if (root == nullptr) return nullptr;
  // The caller's members, parsed: text that is not members is refused.
  if (uni_json_add_members(root, extra) != 0) {
    PR_ERR("extra is not JSON members <%u chars>", static_cast<unsigned>(strlen(extra)));
    cJSON_Delete(root);
    return nullptr;
  }
  cJSON_AddStringToObject(root, "cmd", cmd);
  cJSON_AddStringToObject(root, "type", type);
  cJSON_AddStringToObject(root, "with", with);
  if (!AddFiles(root, msg, mask)) {
    cJSON_Delete(root);
    return nullptr;
  }
  return uni_json_print_free(root);
}

namespace {

// The hook is atomic, so it may be installed while Report reads it.
std::atomic<NotifyReportFn> s_report_fn{nullptr};

// Report takes ownership of both renderings and frees them on every path. A null text means the
// real rendering failed, while a null shown only drops the logged copy. The text is zeroed before
// it is freed because it carries the keys. Sending uses the installed hook first, then the timed
// report when a time is given, and otherwise the plain report.
int Report(uint8_t dp_id, const NotifyMessage* msg, uint32_t timeout, char* text, char* shown, const char* time_text) {
  if (text == nullptr) {
    Free(shown);
    PR_ERR("notification_message_upload malloc failed");
    SeqError(kStepReportErr, OPRT_MALLOC_FAILED);
    return OPRT_MALLOC_FAILED;
  }
  PR_DEBUG("notify DP:%d timeout:%u", dp_id, static_cast<unsigned>(timeout));
  PR_DEBUG("count:%u and len:%u", static_cast<unsigned>(msg->count), static_cast<unsigned>(strlen(text)));
  PR_DEBUG("final:%s", shown != nullptr ? shown : "<masked>");
  Free(shown);
  uint32_t len = static_cast<uint32_t>(strlen(text));
  NotifyReportFn send = s_report_fn.load();
  int ret;
  if (send != nullptr) {
    ret = send(dp_id, text, len);
  } else if (time_text != nullptr) {
    ret = dev_report_dp_raw_sync_with_time(nullptr, dp_id, reinterpret_cast<const uint8_t*>(text), len, timeout,
                                           time_text);
  } else {
    ret = dev_report_dp_raw_sync(nullptr, dp_id, reinterpret_cast<const uint8_t*>(text), len, timeout);
  }
  memset(text, 0, len);
  Free(text);
  if (ret != 0) {
    PR_ERR("notification_message_upload failed:%d", ret);
    SeqError(kStepReportErr, ret);
  }
  return ret;
}

}  // namespace

void notification_set_report_fn(NotifyReportFn fn) { s_report_fn = fn; }

int notification_message_upload_with_time(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, uint32_t time) {
  if (msg == nullptr) {
    PR_ERR("notification_message_upload hava nothing to report");
    return -1;
  }
  char time_text[16];
  // The event time goes to the timed report as decimal text, for example 12 gives "12".
  snprintf(time_text, sizeof(time_text), "%u", static_cast<unsigned>(time));
  return Report(dp_id, msg, timeout, notification_message_render_with_time(msg, 0),
                notification_message_render_with_time(msg, 1), time_text);
}

int notification_message_upload_generic(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, const char* cmd,
                                        const char* with, const char* type, const char* extra) {
  if (msg == nullptr) {
    PR_ERR("notification_message_upload hava nothing to report");
    return -1;
  }
  return Report(dp_id, msg, timeout, notification_message_render_generic(msg, cmd, with, type, extra, 0),
                notification_message_render_generic(msg, cmd, with, type, extra, 1), nullptr);
}

// The configuration and path are copied under the lock, and signing happens outside it on the
// copy, which is zeroed afterwards. The call fails with OPRT_COM_ERROR when nothing was uploaded
// or the configuration is not inited. Provider "s3" selects the AWS form and "azure" the Azure
// form. Any other provider gets the OSS form.
int notification_snapshot_address(uint32_t now, int mask, char* out, size_t size) {
  if (out == nullptr || size == 0) return OPRT_INVALID_PARM;
  out[0] = '\0';
  auto* cfg = static_cast<CloudStorageCfg*>(Malloc(sizeof(CloudStorageCfg)));
  if (cfg == nullptr) {
    PR_ERR("Malloc Fails");
    return OPRT_MALLOC_FAILED;
  }
  char path[NOTIFY_PATH_LEN];
  int inited = 0;
  {
    std::lock_guard<std::mutex> guard(notify_mutex);
    memcpy(cfg, &g_notification_ctl.cfg, sizeof(*cfg));
    memcpy(path, g_notification_ctl.last_object, sizeof(path));
    inited = g_notification_ctl.inited;
  }
  int ret = 0;
  std::string address;
  if (path[0] == '\0' || inited == 0) {
    PR_ERR("no snapshot uploaded");
    ret = OPRT_COM_ERROR;
  } else if (strcasecmp(cfg->provider, "s3") == 0) {
    address = __aws4_presign(*cfg, path, now, mask);
  } else if (IsAzure(*cfg)) {
    address = AzureAddress(*cfg, path, mask);
  } else {
    address = OssAddress(*cfg, path, now, mask);
  }
  memset(cfg, 0, sizeof(*cfg));
  Free(cfg);
  // The address is copied out only when it fits, including the NUL. Otherwise out stays empty.
  if (ret == 0 && address.size() >= size) {
    PR_ERR("address too long %u", static_cast<unsigned>(address.size()));
    ret = OPRT_INVALID_PARM;
  }
  if (ret == 0) memcpy(out, address.c_str(), address.size() + 1);
  return ret;
}

// The second parameter is ignored. Both addresses use the same now, so the logged masked address
// matches the one sent apart from its secrets.
int notification_snapshot_message_upload(uint8_t dp_id, uint32_t, uint32_t timeout) {
  uint32_t now = uni_get_posix_time();
  auto* address = static_cast<char*>(Malloc(NOTIFY_ADDRESS_MAX));
  auto* shown = static_cast<char*>(Malloc(NOTIFY_ADDRESS_MAX));
  if (address == nullptr || shown == nullptr) {
    PR_ERR("Malloc Fail");
    Free(address);
    Free(shown);
    return OPRT_MALLOC_FAILED;
  }
  int ret = notification_snapshot_address(now, 0, address, NOTIFY_ADDRESS_MAX);
  if (ret == 0) ret = notification_snapshot_address(now, 1, shown, NOTIFY_ADDRESS_MAX);
  if (ret == 0) {
    PR_DEBUG("snapshot uri:%s", shown);
    ret = dev_report_dp_raw_sync(nullptr, dp_id, reinterpret_cast<const uint8_t*>(address),
                                 static_cast<uint32_t>(strlen(address)), timeout);
  } else {
    SeqError(kStepAddressErr, ret);
  }
  // Only the real address is wiped, because the masked copy holds no secrets.
  memset(address, 0, NOTIFY_ADDRESS_MAX);
  Free(address);
  Free(shown);
  // An address failure is noted twice, as the address error and as the snapshot error, while a
  // report failure is noted only as the latter.
  if (ret != 0) {
    PR_ERR("snapshot_message_upload failed:%d", ret);
    SeqError(kStepSnapshotErr, ret);
    return ret;
  }
  PR_DEBUG("snapshot_message_upload success");
  return 0;
}

void log_notify_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat) {
  log_serv_handle_err_log_seq_cb(seq, err_time, repeat);
}

// The sequence is created once and shared. If creation fails, s_notify_seq stays null and the next
// call tries again.
int notify_log_seq_init(LogSeq** out) {
  std::lock_guard<std::mutex> guard(s_seq_lock);
  if (s_notify_seq == nullptr) {
    int ret = create_log_seq("notify", log_notify_err_log_seq_cb, &s_notify_seq);
    if (ret != 0) {
      PR_ERR("create log seq <http> fail..%d", ret);
      return ret;
    }
  }
  if (out != nullptr) *out = s_notify_seq;
  return 0;
}

// Zeroing clears inited, cfg_time and last_object, so the next upload fetches the configuration
// again and no snapshot address can be built until then.
void notification_reset(void) {
  std::lock_guard<std::mutex> guard(notify_mutex);
  memset(&g_notification_ctl, 0, sizeof(g_notification_ctl));
}
