// The online-log service: frozen log sequences rendered to one line each are
// published on "log/log_seq/<device id>", or kept in at most 16 small files
// ("logseq<N>", 1024 bytes each) while the link is down and sent oldest first
// once it is back. It also publishes an hourly run-status line, reports the
// embedded system's environment text once as a device property, and on the
// cloud's request (MQTT protocol 55) raises the log level, broadcasts the log
// lines to a LAN UDP port or publishes them on "log/realtime/<device id>" for
// a limited time.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/log_seq/log_seq.h"

struct cJSON;

#define LOG_SERV_FILE_MAX 16
#define LOG_SERV_FILE_BYTES 1024
#define LOG_SERV_STAT_FILE "log_seq_stat"
#define LOG_SERV_NETCFG_FILE "net_cfg_log"
#define LOG_SERV_RETRY_MS 5000
#define LOG_SERV_ENV_KEY "em_sys_env"
#define LOG_SERV_ENV_MAX 47

// Which stored files hold texts: the count, the number of the oldest and of
// the newest.
struct LogSeqStat {
  uint32_t max;
  uint32_t first;
  uint32_t last;
};

// Starts the service: its six timer messages, its message id, the statistics
// read from (or created in) dir, the stored-sequence upload after 5 s, the
// hourly run status and, with an environment text, the property upload after
// 1 s. 0 (also when running) or the failing step's code.
int log_serv_init(const char* env, const char* dir);
// Tests: every timer and output stopped, the module as before the start.
void log_serv_reset_for_test(void);
int log_serv_get_module_handle(void);

// LogSeqCb of most sequences: on repeat counts 0, 5, 10, ... renders the
// frozen sequence and posts the line to the service; other counts are ignored.
void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat);
// LogSeqCb of the provisioning sequences ("ap_cfg", "smt_cfg"): the line is
// written to "net_cfg_log" and sent with the stored ones.
void log_serv_handle_netcfg_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat);
// Posts a copy of a rendered sequence line to the service. 0, -2 for null, or
// the post's error.
int log_serv_upload_custom_seq_log(const char* text);
// Unframed QoS-0 publishing on the run-status or real-time topic. 0; -2 empty
// text; -1 without device id; -916 offline.
int log_serv_upload_custom_runstat_log(const char* text);
int log_serv_upload_custom_realtime_log(const char* text);
// MQTT protocol 55 (the whole message). 0 applied; -1 "ts" not in the future;
// -803 members missing; -2 null.
int log_serv_handle_mqtt_req(cJSON* root);

// What the message handler does with one line (tests call it directly):
// published, or stored when that fails. 0 published, else the publish error.
int log_serv_handle_seq_line(const char* text);
// One round of the stored-sequence upload: "net_cfg_log", then the files
// oldest first until one fails. 0 when everything went, else the failure.
int log_serv_sync_stored(void);
LogSeqStat log_serv_get_stat(void);
// The directory files are kept in ("" before the start).
const char* log_serv_dir(void);
