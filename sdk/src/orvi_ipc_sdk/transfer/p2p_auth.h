// The P2P password and the P2P parameters the cloud assigns, kept in the
// SDK's store: "p2p_pwd" (two letters and six hex digits), "p2p_auth_info"
// (the cloud's parameter JSON, as received) and "p2p_type" ("4" for our own
// P2P library). A new password is reported to the cloud before it is
// stored, so a stored password is always the cloud's. Neither the password
// nor the parameters (they hold keys) are ever logged.
#pragma once

#include <cstdint>

struct P2pAuthParam {
  char init_str[128];
  char crc_key[10];
  char p2p_key[20];
  char p2p_id[30];
  char wakeup_key[20];
  char wakeup_servers[3][30];
  uint32_t type;  // 2 when the JSON has none
};

struct P2pLocalAuth {
  char reserved[26];
  char user[9];        // "admin"
  char password[9];
  char local_key[24];  // the gateway's local key
};

// The cloud calls this module makes; the API calls by default, tests swap in
// their own. Each returns 0 on success.
struct P2pAuthCloudOps {
  int (*password_update)(const char* password);
  // The answer of "ipc.p2p.config.get" for the type (the caller deletes it).
  int (*config_get)(int type, struct cJSON** result);
};
void p2p_auth_set_cloud_ops(const P2pAuthCloudOps* ops);  // null: the API calls
// The pauses between tries, and the clock the connect hook's pause is
// measured on; tests shorten the pauses and hold the clock.
struct P2pAuthTiming {
  int password_ms;           // between the reports of orvi_ipc_p2p_get_pw (500)
  int config_first_ms;       // after the first refused parameter fetch (1000), doubled
  int config_max_ms;         // after each further one up to this (60000)
  int report_first_ms;       // the connect hook reports no new password for this long after
  int report_max_ms;         // a refused one (1000), doubled after each further refusal up to this (60000)
  uint64_t (*now_ms)(void);  // a monotonic clock in ms (uni_get_mono_ms)
};
void p2p_auth_set_timing(const P2pAuthTiming* timing);  // null: the defaults
// Tests: forgets the connect hook's success, failure count and pause.
void p2p_auth_reset(void);

// -2 null, -1 nothing stored, -802 not JSON; else the fields present.
int orvi_ipc_p2p_get_auth_param(P2pAuthParam* param);
// "p2pId" of the stored parameters into out (at most size - 1 characters).
int orvi_ipc_p2p_get_id(char* out, int size);
// User "admin", the password (made when there is none) and the local key.
int orvi_ipc_get_p2p_auth(P2pLocalAuth* auth);
// The stored password, or a new one reported and stored (20 tries): 0 or -1.
int orvi_ipc_p2p_get_pw(char out[9]);
// Before each MQTT connection: makes sure the cloud knows a password. 0 once
// one is known; -1 after a failed report (after more than 20, the gateway's
// extended state becomes 7), and -1 without a report while the pause after
// a failed one lasts.
int iot_permit_mqtt_connect_cb(void);
// Reports the password again; the API's result.
int orvi_ipc_p2p_update_pw(const char* password);
// Fetches the parameters (type 4) and stores them whole: the API's result,
// -1 without an answer.
int orvi_ipc_get_p2p_auth_proc(void);
// Fetches the parameters unless they are stored for type "4" (until the
// cloud answers, after pauses that grow from a second to a minute), then
// stores the type "4". 0.
int orvi_ipc_check_p2p_auth_update(void);
// The gateway's reset: the three keys become empty texts.
void iot_gw_reset_cb(void);
// Clears the keys and asks the device to reset (reason 2). Nothing calls it.
void orvi_ipc_p2p_reboot(void);
