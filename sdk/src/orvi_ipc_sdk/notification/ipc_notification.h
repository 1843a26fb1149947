// Notification uploads: pictures and media put to the object storage and the
// message that names them, reported as a raw data point; or, for a snapshot, a
// signed download address of the object uploaded last ("s3": SigV4 query
// authentication; "azure": the container token; others: OSS-style query
// signature), valid for 60 seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"

struct LogSeq;

#define NOTIFY_BUCKET_LEN 64   // with the terminator
#define NOTIFY_KEY_LEN 33      // with the terminator
#define NOTIFY_PATH_LEN 256    // with the terminator
#define NOTIFY_CFG_MAX_AGE 600 // seconds a detection-storage configuration is reused
#define NOTIFY_ADDRESS_EXPIRES 60
#define NOTIFY_ADDRESS_MAX 4096

// The detection-storage configuration and the object uploaded last.
struct NotificationCtl {
  int inited;
  uint32_t cfg_time;   // SDK time of the last successful configuration request
  CloudStorageCfg cfg;
  char last_object[NOTIFY_PATH_LEN];   // its path on the storage host, encoded
};
extern NotificationCtl g_notification_ctl;
extern std::mutex notify_mutex;

// A message of files, each a key and an object path (in the .cpp).
struct NotifyMessage;

NotifyMessage* notification_message_malloc(int count);
void notification_message_free(NotifyMessage* msg);

// RFC 3986 percent-encoding into out (always terminated): 0, or -1 when the
// result does not fit (an output size below 1 gives -1 and nothing written).
int __url_encode(char* out, const char* in, int out_size);
// Makes sure the detection-storage configuration is at most 600 s old and its
// host's certificate is at hand: 0 or the failing call's code.
int __content_check_init(void);
// Appends the file (key, and the last upload's object path): 0; -2 bad input
// or a key or path that does not fit; -1 the message is full.
int __message_pack(const char* key, NotifyMessage* msg);

// Uploads one picture ("%d.%s" of time and suffix, "image/<suffix>"), the
// file name as its key; encrypt puts it in the encrypted picture format under
// the cloud-storage key. 0, -2 bad input, or the failing step's code.
int notification_content_upload_from_buffer(uint32_t time, const char* suffix, const uint8_t* data, uint32_t len,
                                            int encrypt, NotifyMessage* msg);
// "jpeg"/"png" pictures, "media" ("media/av") and "pcm" audio; options bit 0
// encrypts pictures. The file name is the key.
int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix, const uint8_t* data,
                                                    uint32_t len, int options, NotifyMessage* msg);
// As the generic form, with key (at most 32 characters, for instance the key
// of a video message) recorded in the message instead of the file name.
int notification_content_upload_keyed(uint32_t time, const char* suffix, const uint8_t* data, uint32_t len,
                                      const char* key, NotifyMessage* msg);

// The message JSON texts (Malloc'd, freed with Free), null for bad input.
// mask: every key written as "***" (for the log).
char* notification_message_render_with_time(const NotifyMessage* msg, int mask);
// extra: members to copy in ("\"ext\":{...}"), null for none; it must parse.
char* notification_message_render_generic(const NotifyMessage* msg, const char* cmd, const char* with,
                                          const char* type, const char* extra, int mask);

// Reports the message as data point dp_id with a time.
int notification_message_upload_with_time(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, uint32_t time);
// Reports the message as data point dp_id.
int notification_message_upload_generic(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, const char* cmd,
                                        const char* with, const char* type, const char* extra);

// The signed download address of the object uploaded last, valid from now
// (SDK UTC seconds) for 60 s. mask: credentials and signature as "***". 0;
// -1 nothing uploaded yet; -2 it does not fit.
int notification_snapshot_address(uint32_t now, int mask, char* out, size_t size);
// Reports that address as the raw data point dp_id.
int notification_snapshot_message_upload(uint8_t dp_id, uint32_t unused, uint32_t timeout);

// Tests: sends the reported data points instead of the cloud link (null:
// the cloud link again). Gets the data point, the message text and its length.
typedef int (*NotifyReportFn)(uint8_t dp_id, const char* text, uint32_t len);
void notification_set_report_fn(NotifyReportFn fn);
// The "notify" log sequence, created once; its error callback posts the
// frozen trace to the online-log service (on repeat counts 0, 5, 10, ...).
int notify_log_seq_init(LogSeq** out);
void log_notify_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat);
// Forgets the configuration and the last upload (a cloud reset; tests).
void notification_reset(void);
