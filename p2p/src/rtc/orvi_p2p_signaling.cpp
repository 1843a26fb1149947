// Signalling message checks, records and builders. JSON is built with cJSON,
// so every text is escaped once.
#include "rtc/orvi_p2p_signaling.h"

#include <cstdio>
#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {

// Copies a string member into its field; false when it is present but not a
// string or too long.
bool member(const cJSON* header, const char* name, char* field, size_t size, bool required) {
  // An absent or JSON-null member becomes an empty string and fails only when required. A value of
  // size characters or more is rejected because it leaves no room for the terminator, so a 16-byte
  // field takes at most 15.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(header, name);
  if (item == nullptr || cJSON_IsNull(item)) {
    field[0] = '\0';
    return !required;
  }
  if (!cJSON_IsString(item)) return false;
  size_t len = strlen(item->valuestring);
  if (len >= size) {
    P2P_LOGE("invalid signaling: header %s of %u characters\n", name, static_cast<unsigned>(len));
    return false;
  }
  memcpy(field, item->valuestring, len + 1);
  return true;
}

}  // namespace

int orvi_p2p_signaling_path_of(const char* name) {
  // A null or unrecognised name counts as the cloud.
  if (name == nullptr) return SIGNALING_PATH_CLOUD;
  if (strcmp(name, "lan") == 0) return SIGNALING_PATH_LAN;
  if (strcmp(name, "http") == 0) return SIGNALING_PATH_HTTP;
  if (strcmp(name, "relay") == 0) return SIGNALING_PATH_RELAY;
  return SIGNALING_PATH_CLOUD;
}

int orvi_p2p_signaling_parse_header(const cJSON* message, SignalingHeader* out) {
  // Zeroing first leaves every field empty if parsing stops early. The && chain stops at the first
  // failing member.
  memset(out, 0, sizeof(*out));
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(message, "header");
  if (!cJSON_IsObject(header)) {
    P2P_LOGE("invalid signaling: invalid json, no header field\n");
    return -1;
  }
  char path[16];
  bool ok = member(header, "from", out->from, sizeof(out->from), true) &&
            member(header, "to", out->to, sizeof(out->to), true) &&
            member(header, "sessionid", out->sessionid, sizeof(out->sessionid), true) &&
            member(header, "type", out->type, sizeof(out->type), true) &&
            member(header, "sub_dev_id", out->sub_dev_id, sizeof(out->sub_dev_id), false) &&
            member(header, "moto_id", out->moto_id, sizeof(out->moto_id), false) &&
            member(header, "trace_id", out->trace_id, sizeof(out->trace_id), false);
  // An unknown or over-long path name counts as the cloud.
  if (ok && !member(header, "path", path, sizeof(path), false)) path[0] = '\0';
  // When the path member fails, for being a non-string or 16 characters or more, path is set to
  // empty, and an empty path maps to the cloud.
  if (!ok) {
    P2P_LOGE("invalid signaling: invalid header\n");
    return -1;
  }
  out->path = orvi_p2p_signaling_path_of(path);
  return 0;
}

// On success the caller owns *message and must cJSON_Delete it. On every failure the parsed JSON
// is deleted here and *message stays null.
int orvi_p2p_signaling_check_incoming(const char* text, size_t len, const char* local_id, SignalingHeader* header,
                                      cJSON** message) {
  *message = nullptr;
  cJSON* json = cJSON_ParseWithLength(text, len);
  if (json == nullptr) {
    P2P_LOGE("invalid webrtc signaling: not a json\n");
    return -1;
  }
  if (orvi_p2p_signaling_parse_header(json, header) != 0) {
    cJSON_Delete(json);
    return -1;
  }
  // A message addressed to any id but local_id, or arriving with no local id, is refused.
  if (local_id == nullptr || strcmp(header->to, local_id) != 0) {
    P2P_LOGE("invalid signaling: invalid local id\n");
    cJSON_Delete(json);
    return -1;
  }
  if (!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(json, "msg"))) {
    P2P_LOGE("invalid signaling: invalid json, no msg field\n");
    cJSON_Delete(json);
    return -1;
  }
  P2P_LOGI("process signaling %s\n", header->type);
  *message = json;
  return 0;
}

void orvi_p2p_signaling_records_init(SignalingRecords* records) {
  // If the array cannot be created, list stays null and every later add returns -1.
  records->list = cJSON_CreateArray();
  records->count = 0;
}

void orvi_p2p_signaling_records_free(SignalingRecords* records) {
  cJSON_Delete(records->list);
  records->list = nullptr;
  records->count = 0;
}

// Returns 1 for a duplicate, judged by exactly equal content bytes whatever the type; 0 when
// added; -1 when full or on allocation failure. The copy adds the NUL terminator that text, given
// with a length, may lack.
int orvi_p2p_signaling_records_add(SignalingRecords* records, const char* type, uint64_t time_ms, const char* text,
                                   size_t len) {
  if (records->list == nullptr) return -1;
  const cJSON* record = nullptr;
  cJSON_ArrayForEach(record, records->list) {
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(record, "content");
    if (cJSON_IsString(content) && strlen(content->valuestring) == len && memcmp(content->valuestring, text, len) == 0)
      return 1;
  }
  if (records->count >= SIGNALING_MAX_RECORDS) {
    P2P_LOGW("record signaling: list full, %s not recorded\n", type);
    return -1;
  }
  cJSON* entry = cJSON_CreateObject();
  char* copy = static_cast<char*>(cJSON_malloc(len + 1));
  if (entry == nullptr || copy == nullptr) {
    cJSON_Delete(entry);
    if (copy != nullptr) cJSON_free(copy);
    P2P_LOGE("record signaling failed: create json failed\n");
    return -1;
  }
  memcpy(copy, text, len);
  copy[len] = '\0';
  cJSON_AddStringToObject(entry, "type", type);
  cJSON_AddNumberToObject(entry, "time", static_cast<double>(time_ms));
  cJSON_AddStringToObject(entry, "content", copy);
  cJSON_free(copy);
  cJSON_AddItemToArray(records->list, entry);
  records->count++;
  return 0;
}

// The root takes msg and deletes it with itself; a null msg becomes an empty object. The caller
// frees the returned text with cJSON_free. The path is not written.
char* orvi_p2p_signaling_build(const SignalingHeader* h, cJSON* msg) {
  cJSON* root = cJSON_CreateObject();
  cJSON* header = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(header, "from", h->from);
  cJSON_AddStringToObject(header, "to", h->to);
  cJSON_AddStringToObject(header, "sub_dev_id", h->sub_dev_id);
  cJSON_AddStringToObject(header, "sessionid", h->sessionid);
  cJSON_AddStringToObject(header, "moto_id", h->moto_id);
  cJSON_AddStringToObject(header, "type", h->type);
  cJSON_AddStringToObject(header, "trace_id", h->trace_id);
  cJSON_AddItemToObject(root, "msg", msg != nullptr ? msg : cJSON_CreateObject());
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// Keeps the session id, trace id and the other header fields of the received message, and swaps
// the direction: local_id becomes the sender and the received sender becomes the target.
char* orvi_p2p_signaling_build_disconnect(const SignalingHeader* received, const char* local_id, int reason_local,
                                          int reason) {
  SignalingHeader h = *received;
  snprintf(h.from, sizeof(h.from), "%s", local_id);
  snprintf(h.to, sizeof(h.to), "%s", received->from);
  snprintf(h.type, sizeof(h.type), "%s", "disconnect");
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddNumberToObject(msg, "close_reason_local", reason_local);
  cJSON_AddNumberToObject(msg, "close_reason", reason);
  return orvi_p2p_signaling_build(&h, msg);
}
