// Signalling messages of the sessions: the JSON header every message carries,
// the checks a received message passes before anything acts on it (typed
// header members within their field widths, "to" equal to the local id, a
// "msg" object), the bounded per-session record lists that drop repeated
// messages, and the builders of outgoing messages.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

enum { SIGNALING_PATH_CLOUD = 1, SIGNALING_PATH_LAN = 2, SIGNALING_PATH_HTTP = 3, SIGNALING_PATH_RELAY = 4 };

// At most this many messages are recorded each way per session.
#define SIGNALING_MAX_RECORDS 64

typedef struct SignalingHeader {
  char from[81];
  char to[81];
  char sub_dev_id[65];
  char sessionid[64];
  char moto_id[65];
  char type[32];
  char trace_id[128];
  int path;
} SignalingHeader;

// Reads the header of a parsed message: "from", "to", "sessionid" and
// "type" must be strings, every member must fit its field; the others
// default to empty, "path" to the cloud. 0, or -1 with a log line.
int orvi_p2p_signaling_parse_header(const cJSON* message, SignalingHeader* out);
// Parses and checks a received message for this device: 0 with the header
// and the parsed message (cJSON_Delete it), or -1 with a log line.
int orvi_p2p_signaling_check_incoming(const char* text, size_t len, const char* local_id, SignalingHeader* header,
                                      cJSON** message);
int orvi_p2p_signaling_path_of(const char* name);

typedef struct SignalingRecords {
  cJSON* list;  // [{"type", "time", "content"}]
  int count;
} SignalingRecords;

void orvi_p2p_signaling_records_init(SignalingRecords* records);
void orvi_p2p_signaling_records_free(SignalingRecords* records);
// 0 recorded, 1 the same text is recorded already (drop it), -1 the list is
// full or a record cannot be made.
int orvi_p2p_signaling_records_add(SignalingRecords* records, const char* type, uint64_t time_ms, const char* text,
                                   size_t len);

// A message text: header (from, to, sub_dev_id, sessionid, moto_id, type,
// trace_id, in that order) and the given "msg" object (taken over). Free
// with cJSON_free; nothing on failure.
char* orvi_p2p_signaling_build(const SignalingHeader* header, cJSON* msg);
// The "disconnect" answer to a peer's message.
char* orvi_p2p_signaling_build_disconnect(const SignalingHeader* received, const char* local_id, int reason_local,
                                          int reason);
