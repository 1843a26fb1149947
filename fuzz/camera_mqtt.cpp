// The camera layer's MQTT protocols 300-312 as the command link hands them
// over (the whole message, "data" inside), and the moto messages of protocol
// 312 through the moto bus to the streamer's gateway requests ("wg"). The
// hooks of the other modules are the target's own: they check that what the
// handlers pass on is whole (texts present, JSON fragments that parse). The
// streamer takes requests but never starts streaming (its environment says
// the device is not ready), and is made anew after each moto message.
//
// The first byte picks the handler; the rest is the message's JSON text.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "FuzzCloud.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_ipc_sdk/streamer/streamer.h"

namespace {

void CheckJson(const char* text) {
  if (text == nullptr) abort();
  cJSON* parsed = cJSON_Parse(text);
  if (parsed == nullptr) abort();
  cJSON_Delete(parsed);
}
void CheckText(const char* text) {
  if (text == nullptr) abort();
}

int OnOrder(const char* action, const char* mode) {
  CheckText(action);
  CheckText(mode);
  return 0;
}
int OnEvent(const char* action, int, const char* ext_json) {
  CheckText(action);
  CheckJson(ext_json);
  return 0;
}
int OnDoorbell(const char* event, const char* data_json) {
  CheckText(event);
  CheckJson(data_json);
  return 0;
}
int OnRtcMessage(const char* dev_id, const char* text, int len) {
  CheckText(dev_id);
  CheckJson(text);
  if (len < 0 || strlen(text) != static_cast<size_t>(len)) abort();
  return 0;
}
int OnUrl(const char* url) {
  CheckText(url);
  return 0;
}
int OnAiSync(const char* action, int count) {
  CheckText(action);
  if (count < 0) abort();
  return 0;
}
int OnWifiMigrate(const char* req_type, const char*, const char* data_json) {
  CheckText(req_type);
  CheckJson(data_json);
  return 0;
}

int Identity(char dev_id[26], char local_key[17]) {
  strcpy(dev_id, fuzz::kCloudDevId);
  strcpy(local_key, fuzz::kCloudLocalKey);
  return 0;
}
int NotReady() { return 0; }
const TStreamerEnv kNeverStreams{Identity, NotReady};

typedef int (*Handler)(cJSON* root);
const Handler kHandlers[] = {
    orvi_ipc_cloud_storage_order_request_parse,   // 300
    orvi_ipc_3rd_party_streaming_parse,          // 301
    orvi_ipc_rtc_msg_parse,                      // 302
    orvi_ipc_local_ai_data_sync_parse,           // 304
    orvi_ipc_cloud_storage_event_request_parse,  // 307
    orvi_ipc_doorbell_status_parse,              // 308
    orvi_ipc_moto_msg_parse,                     // 312
    orvi_ipc_wifi_migrate_parse,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::CloudSetUp();
  orvi_ipc_set_cloud_storage_order_hook(OnOrder);
  orvi_ipc_set_cloud_storage_event_hook(OnEvent);
  orvi_ipc_set_doorbell_status_hook(OnDoorbell);
  orvi_ipc_set_rtc_msg_hook(OnRtcMessage);
  orvi_ipc_set_echo_show_hook(OnUrl);
  orvi_ipc_set_chromecast_hook(OnUrl);
  orvi_ipc_set_ai_storage_hook(OnOrder);
  orvi_ipc_set_local_ai_sync_hook(OnAiSync);
  orvi_ipc_set_wifi_migrate_hook(OnWifiMigrate);
  GetMotoInstance();
  // The streamer registers its moto module when it is made.
  tstreamer_set_env(&kNeverStreams);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Handler handler = kHandlers[data[0] % (sizeof(kHandlers) / sizeof(kHandlers[0]))];
  std::string text = fuzz::TextOf(data + 1, size - 1);
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return 0;
  fuzz::CloudBeforeInput();
  handler(root);
  cJSON_Delete(root);
  if (handler == orvi_ipc_moto_msg_parse) {
    // A request the streamer took ends with the input: a new streamer (which
    // registers its moto module again) for the next one.
    tstreamer_release();
    tstreamer_set_env(&kNeverStreams);
  }
  return 0;
}
