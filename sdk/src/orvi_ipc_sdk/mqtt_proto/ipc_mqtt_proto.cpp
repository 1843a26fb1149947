// The camera layer's MQTT protocols 300-312 (see ipc_mqtt_proto.h).
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"

#include <cJSON.h>

#include <atomic>
#include <cstring>

#include "Common/SecretJson.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"

namespace {

// Written once at start-up by the installing module, read by the MQTT thread.
std::atomic<OrviCloudStorageOrderHook> s_order{nullptr};
std::atomic<OrviCloudStorageEventHook> s_event{nullptr};
std::atomic<OrviDoorbellStatusHook> s_doorbell{nullptr};
std::atomic<OrviRtcMsgHook> s_rtc{nullptr};
std::atomic<OrviMotoMsgHook> s_moto{nullptr};
std::atomic<OrviStreamingHook> s_echo_show{nullptr};
std::atomic<OrviStreamingHook> s_chromecast{nullptr};
std::atomic<OrviAiStorageHook> s_ai_storage{nullptr};
std::atomic<OrviLocalAiSyncHook> s_ai_sync{nullptr};
std::atomic<OrviWifiMigrateHook> s_wifi_migrate{nullptr};

// cJSON's lookups return null for a null object, so Data and Text chain without checks. A missing
// data object gives a null action, which the parsers turn into -2.
cJSON* Data(cJSON* root) { return cJSON_GetObjectItem(root, "data"); }

// A text member, or null when it is missing or not a text.
const char* Text(cJSON* obj, const char* name) {
  cJSON* item = cJSON_GetObjectItem(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Prints an item as JSON text (the library escapes it); null on failure.
struct Printed {
  // The text lives only as long as this holder and is freed when the parser returns. A hook that
  // keeps the JSON text past its call must copy it.
  explicit Printed(const cJSON* item) : text(item != nullptr ? cJSON_PrintUnformatted(item) : nullptr) {}
  ~Printed() { cJSON_free(text); }
  char* text;
};

}  // namespace

void orvi_ipc_set_cloud_storage_order_hook(OrviCloudStorageOrderHook hook) { s_order = hook; }
void orvi_ipc_set_cloud_storage_event_hook(OrviCloudStorageEventHook hook) { s_event = hook; }
void orvi_ipc_set_doorbell_status_hook(OrviDoorbellStatusHook hook) { s_doorbell = hook; }
void orvi_ipc_set_rtc_msg_hook(OrviRtcMsgHook hook) { s_rtc = hook; }
void orvi_ipc_set_moto_msg_hook(OrviMotoMsgHook hook) { s_moto = hook; }
void orvi_ipc_set_echo_show_hook(OrviStreamingHook hook) { s_echo_show = hook; }
void orvi_ipc_set_chromecast_hook(OrviStreamingHook hook) { s_chromecast = hook; }
void orvi_ipc_set_ai_storage_hook(OrviAiStorageHook hook) { s_ai_storage = hook; }
void orvi_ipc_set_local_ai_sync_hook(OrviLocalAiSyncHook hook) { s_ai_sync = hook; }
void orvi_ipc_set_wifi_migrate_hook(OrviWifiMigrateHook hook) { s_wifi_migrate = hook; }

// After a reset every parser finds its hook null and drops its messages until a module registers
// again.
void orvi_ipc_mqtt_hooks_reset(void) {
  s_order = nullptr;
  s_event = nullptr;
  s_doorbell = nullptr;
  s_rtc = nullptr;
  s_moto = nullptr;
  s_echo_show = nullptr;
  s_chromecast = nullptr;
  s_ai_storage = nullptr;
  s_ai_sync = nullptr;
  s_wifi_migrate = nullptr;
}

// Hands a message on to the module registered for it; a protocol whose
// module has not registered is logged and dropped.
template <typename Hook, typename... Args>
int RunHook(const std::atomic<Hook>& slot, const char* missing, Args... args) {
  // The slot is read once, so a reset on another thread between the check and the call cannot null
  // the pointer being called. A missing hook still returns 0, so the MQTT layer sees the message
  // as handled.
  Hook hook = slot.load();
  if (hook == nullptr) {
    PR_ERR("%s", missing);
    return 0;
  }
  hook(args...);
  return 0;
}

// 300: cloud storage orders, and the AI storage orders beside them.
int orvi_ipc_cloud_storage_order_request_parse(cJSON* root) {
  PR_DEBUG("get cloud storage req");
  cJSON* data = Data(root);
  const char* action = Text(data, "action");
  if (action == nullptr) return -2;
  PR_DEBUG("action:%s", action);
  const char* store_mode = Text(data, "storeMode");
  const char* mode = Text(data, "mode");
  bool store = strcmp(action, "abort") == 0 || strcmp(action, "store") == 0;
  bool ai = strcmp(action, "ai") == 0 || strcmp(action, "aiAbort") == 0;
  if (store) {
    // "abort" always passes "max" and ignores storeMode. "store" passes storeMode, or "max" when
    // storeMode is missing or not a text.
    const char* arg = "max";
    if (strcmp(action, "store") == 0) {
      if (store_mode != nullptr) arg = store_mode;
      PR_DEBUG("storeMode:%s", arg);
    }
    return RunHook(s_order, "cloud storage callback is not registered", action, arg);
  } else if (ai) {
    // "ai" without a text mode defaults to "pic", and "aiAbort" defaults to an empty text.
    const char* arg = strcmp(action, "ai") == 0 ? (mode != nullptr ? mode : "pic") : (mode != nullptr ? mode : "");
    PR_DEBUG(strcmp(action, "ai") == 0 ? "aiMode:%s" : "aiAbortMode:%s", arg);
    return RunHook(s_ai_storage, "ai_detect_storage_cb callback is not registered", action, arg);
  }
  // Any other action is accepted and ignored with 0.
  return 0;
}

// 301: streaming to a third party's player.
int orvi_ipc_3rd_party_streaming_parse(cJSON* root) {
  cJSON* data = Data(root);
  const char* protocol = Text(data, "protocol");
  const char* url = Text(data, "url");
  // Both members must be texts. A protocol other than the two exact names is refused with -2, not
  // dropped with 0.
  if (protocol == nullptr || url == nullptr) return -2;
  if (strcmp(protocol, "EchoShow") == 0) {
    PR_DEBUG("===============rtsp url:%s", url);
    return RunHook(s_echo_show, "echo show callback is not registered", url);
  }
  if (strcmp(protocol, "ChromeCast") == 0) {
    PR_DEBUG("===============rtmp url:%s", url);
    return RunHook(s_chromecast, "chromecast callback is not registered", url);
  }
  return -2;
}

// 302: P2P signalling for the P2P library, as text.
int orvi_ipc_rtc_msg_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("root_json is null");
    return -1;
  }
  cJSON* data = Data(root);
  if (data == nullptr) {
    PR_ERR("data failed");
    return -1;
  }
  // The library answers a message that names a moto server on that server's
  // topic: an id that may not name one is stopped before a session starts.
  cJSON* moto = cJSON_GetObjectItem(cJSON_GetObjectItem(data, "header"), "moto_id");
  // A moto_id that is present must be a text that is either empty or accepted by moto_id_valid. A
  // number or an unknown id drops the message with 0, while a message without moto_id goes
  // through.
  if (moto != nullptr && !(cJSON_IsString(moto) && (moto->valuestring[0] == '\0' || moto_id_valid(moto->valuestring)))) {
    PR_ERR("p2p signalling dropped: moto id refused");
    return 0;
  }
  Printed text(data);
  if (text.text == nullptr) return -1;
  OrviRtcMsgHook hook = s_rtc.load();
  if (hook == nullptr) {
    PR_NOTICE("p2p signalling dropped: the p2p library is not running");
    return 0;
  }
  // The length passed excludes the terminator.
  hook(gw_cntl_get_dev_id(), text.text, static_cast<int>(strlen(text.text)));
  return 0;
}

// 304: the local AI's face list changed.
int orvi_ipc_local_ai_data_sync_parse(cJSON* root) {
  PR_DEBUG("doorbell_status changed trigger");
  cJSON* data = Data(root);
  const char* action = Text(data, "action");
  if (action == nullptr) return -2;
  PR_DEBUG("action:%s", action);
  int count = 0;
  // Only add and delete need a faceIds array, and only its element count goes to the hook, not the
  // ids. update passes a count of 0, and any other action is refused with -2.
  if (strcmp(action, "add") == 0 || strcmp(action, "delete") == 0) {
    cJSON* faces = cJSON_GetObjectItem(data, "faceIds");
    if (!cJSON_IsArray(faces)) return -2;
    count = cJSON_GetArraySize(faces);
  } else if (strcmp(action, "update") != 0) {
    return -2;
  }
  return RunHook(s_ai_sync, "doorbell status callback is not registered", action, count);
}

// 307: the cloud asks for a cloud-storage event.
int orvi_ipc_cloud_storage_event_request_parse(cJSON* root) {
  PR_DEBUG("cloud storage event remote trigger");
  OrviCloudStorageEventHook hook = s_event.load();
  // The hook is checked before the message, so with no module registered every 307 gets -2005
  // whatever its content.
  if (hook == nullptr) {
    PR_ERR("cloud storage event callback is not registered");
    return -2005;
  }
  cJSON* data = Data(root);
  if (data == nullptr) {
    PR_ERR("data null");
    return -2;
  }
  const char* action = Text(data, "action");
  if (action == nullptr) {
    PR_ERR("action null");
    return -2;
  }
  cJSON* duration = cJSON_GetObjectItem(data, "duration");
  if (!cJSON_IsNumber(duration)) {
    PR_ERR("duration null");
    return -2;
  }
  cJSON* ext = cJSON_GetObjectItem(data, "ext");
  if (!cJSON_IsObject(ext)) {
    PR_ERR("ext null");
    return -2;
  }
  // The duration's range is the cloud-storage module's to check; here it
  // only has to be an int.
  double d = duration->valuedouble;
  // The conversion saturates at the int limits: 1e10 becomes 2147483647 and -3e9 becomes INT_MIN.
  // A value in range is truncated toward zero, so 42.9 gives 42.
  int seconds = d > 2147483647.0 ? 2147483647 : (d < -2147483648.0 ? -2147483647 - 1 : static_cast<int>(d));
  PR_DEBUG("action:%s, duration:%d", action, seconds);
  Printed text(ext);
  if (text.text == nullptr) return -1;
  // Only ext is forwarded as printed JSON text. action and duration go as separate arguments, and
  // data's other members are not passed.
  hook(action, seconds, text.text);
  return 0;
}

// 308: the doorbell's call was answered elsewhere.
int orvi_ipc_doorbell_status_parse(cJSON* root) {
  PR_DEBUG("doorbell_status changed trigger");
  OrviDoorbellStatusHook hook = s_doorbell.load();
  // Unlike 307, a missing hook here returns 0 before the message is looked at.
  if (hook == nullptr) {
    PR_ERR("doorbell status callback is not registered");
    return 0;
  }
  cJSON* data = Data(root);
  const char* type = Text(data, "type");
  if (type == nullptr) return -2;
  PR_DEBUG("action:%s", type);
  // Only "ac_doorbell" goes on, and only with a text event inside data's own data member; other
  // types are accepted with 0. The hook gets that event and the whole data object as JSON, type
  // included.
  if (strcmp(type, "ac_doorbell") != 0) return 0;
  const char* event = Text(cJSON_GetObjectItem(data, "data"), "event");
  if (event == nullptr) {
    PR_ERR("doorbell status without event dropped");
    return -2;
  }
  Printed text(data);
  if (text.text == nullptr) return -1;
  PR_DEBUG("event:%s, data:%s", event, MaskSecrets(data).c_str());
  hook(event, text.text);
  return 0;
}

// 312: a message of the moto bus.
int orvi_ipc_moto_msg_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("root_json is null");
    return -1;
  }
  cJSON* data = Data(root);
  if (data == nullptr) {
    PR_ERR("data failed");
    return -1;
  }
  OrviMotoMsgHook hook = s_moto.load();
  // With no hook, the message is dropped silently with 0, without the log the other protocols
  // write.
  if (hook != nullptr) hook(data);
  return 0;
}

int orvi_ipc_wifi_migrate_parse(cJSON* root) {
  cJSON* data = Data(root);
  if (data == nullptr) {
    PR_ERR("data_json is null");
    return -2;
  }
  const char* req_type = Text(data, "reqType");
  if (req_type == nullptr) {
    PR_ERR("reqType_json is null");
    return -2;
  }
  // tId only has to exist and may be of any JSON type. It is not read further but reaches the hook
  // inside the printed data.
  if (cJSON_GetObjectItem(data, "tId") == nullptr) {
    PR_ERR("tid_json is null");
    return -2;
  }
  PR_DEBUG("wifi migrate trigger");
  PR_DEBUG("reqType:%s", req_type);
  const char* dev_id = Text(data, "devId");
  bool listing = strcmp(req_type, "wifiList") == 0 || strcmp(req_type, "wifiInfo") == 0;
  bool connect = strcmp(req_type, "wifiConnect") == 0;
  // Other request types are accepted with 0 and never reach the hook.
  if (!listing && !connect) return 0;
  // wifiList and wifiInfo need only devId. wifiConnect needs devId, ssid, pwd and iv, all as
  // texts.
  if (listing && dev_id == nullptr) {
    PR_ERR("devId_json is null");
    return -2;
  }
  const char* ssid = Text(data, "ssid");
  if (connect && (dev_id == nullptr || ssid == nullptr || Text(data, "pwd") == nullptr || Text(data, "iv") == nullptr)) {
    PR_ERR("devId or ssid or passwd iv is null");
    return -2;
  }
  Printed text(data);
  if (text.text == nullptr) return -1;
  // The data carry the Wi-Fi password: only its length is logged.
  if (connect) {
    PR_DEBUG("devId:%s, ssid:%s, pwd:%s, iv:%s, data:(%zu bytes)", dev_id, ssid, "***", "***", strlen(text.text));
  } else {
    PR_DEBUG("devId:%s, data:(%zu bytes)", dev_id, strlen(text.text));
  }
  // The hook is looked up only after validation. A malformed message therefore gets -2 even when
  // no module is registered, and a valid one gets 0.
  OrviWifiMigrateHook hook = s_wifi_migrate.load();
  if (hook == nullptr) {
    PR_ERR("wifi migrate callback is not registered");
    return 0;
  }
  hook(req_type, dev_id, text.text);
  return 0;
}

// Each protocol is registered on its own: a refused registration is logged, the rest still go
// ahead, and the caller is told nothing.
void iot_register_extra_mqt_cb(void) {
  struct Entry {
    uint32_t protocol;
    MqcProtoHandler handler;
  };
  static const Entry kEntries[] = {
      {301, orvi_ipc_3rd_party_streaming_parse},          {300, orvi_ipc_cloud_storage_order_request_parse},
      {307, orvi_ipc_cloud_storage_event_request_parse}, {304, orvi_ipc_local_ai_data_sync_parse},
      {308, orvi_ipc_doorbell_status_parse},              {302, orvi_ipc_rtc_msg_parse},
      {312, orvi_ipc_moto_msg_parse},
  };
  for (const Entry& e : kEntries) {
    int err = mqc_app_register_cb(e.protocol, e.handler);
    if (err == 0) continue;
    if (e.protocol == 302 || e.protocol == 312) {
      PR_ERR("err: %d, id: %d", err, static_cast<int>(e.protocol));
    } else {
      PR_ERR("iot_mqc_app_register_cb err err:%d id:%d", err, static_cast<int>(e.protocol));
    }
  }
  // 312 reaches the bus's modules once the bus exists.
  GetMotoInstance();
  PR_DEBUG("iot_register_extra_mqt_cb done");
}
