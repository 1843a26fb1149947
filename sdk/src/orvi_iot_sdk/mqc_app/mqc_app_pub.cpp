// The application layer's publishing operations: framed reports on the
// device's outbound topic, the texts they carry built with cJSON, and the
// unframed custom publications.
#include <cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_middleware/mqtt/mqtt_client.h"

namespace {

// Prints and deletes the object: the text, or "" when it could not be made.
std::string Print(cJSON* obj) {
  // Whatever the outcome, the object is deleted here, so callers must not touch it after this
  // call; a failed print yields an empty string rather than a null pointer.
  char* text = obj != nullptr ? cJSON_PrintUnformatted(obj) : nullptr;
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(obj);
  return out;
}

// E: the local key's CRC-32 as "%x" followed by the time.
std::string WakeupData(uint32_t time) {
  uint32_t crc = 0;
  gw_get_lckey_crc(&crc);
  char e[32];
  // The CRC is printed in hex without padding and the time in decimal, with no separator: a CRC of
  // 0x1a2b and time 100 give "1a2b100". At most 8 + 10 characters, so the 32-byte buffer always
  // fits.
  snprintf(e, sizeof(e), "%x%u", crc, time);
  return e;
}

// Only a state of exactly 1 counts as online; any other value makes the public senders return
// MQC_ERR_OFFLINE.
int Online() { return mqc_get_conn_stat() == 1; }

}  // namespace

int __mqc_prot_data_rept(uint32_t protocol, uint32_t serial, const char* data, uint8_t qos, uint32_t timeout_s,
                         void (*cb)(int, void*), void* arg, const char* topic) {
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  // Wraps the text in the framed MQTT format with its protocol number and serial; a packing
  // failure returns that code before anything is published.
  int ret = pack_data_with_cmd(COM_CHANNEL_MQTT, data, static_cast<int32_t>(protocol), static_cast<int32_t>(serial),
                               &frame, &len);
  if (ret != 0) {
    PR_ERR("pack_data_with_cmd err:%d", ret);
    return ret;
  }
  PR_DEBUG("Send MQTT Msg.P:%u N:%u Q:%u", protocol, serial, qos);
  // A null topic selects the device's outbound topic, which is how every caller except
  // mqc_send_mqtt_msg_with_topic gets it.
  ret = mqtt_publish_async(mqc_client(), topic != nullptr ? topic : mqc_pub_topic(), qos, frame, len, timeout_s, cb,
                           arg);
  // The packed frame is released as soon as the publish call returns, whatever its result.
  Free(frame);
  if (ret != 0) PR_ERR("mqc_pub_async err:%d", ret);
  return ret;
}

int mqc_prot_data_rept(uint32_t protocol, const char* data) {
  if (data == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  // Fire-and-forget: QoS 0, no callback, and a fresh serial from mqc_next_serial.
  return __mqc_prot_data_rept(protocol, mqc_next_serial(), data, 0, 0, nullptr, nullptr, nullptr);
}

int mqc_app_data_rept(uint32_t protocol, const char* data) { return mqc_prot_data_rept(protocol, data); }

int mqc_prot_data_rept_ext(uint32_t protocol, const char* data, uint8_t qos, uint32_t timeout_s, MqcPubCb cb,
                           void* arg) {
  if (data == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  return __mqc_prot_data_rept(protocol, mqc_next_serial(), data, qos, timeout_s, cb, arg, nullptr);
}

// Uses the caller's serial rather than mqc_next_serial, so the report carries the data-point
// engine's number; QoS 1 with the caller's callback and timeout.
int mqc_dp_report_async(uint32_t serial, const char* data, uint32_t timeout_s, MqcPubCb cb, void* arg) {
  if (data == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  return __mqc_prot_data_rept(4, serial, data, 1, timeout_s, cb, arg, nullptr);
}

// Same frame as mqc_dp_report_async but QoS 0 with no callback.
int mqc_obj_dp_query(uint32_t serial, const char* data) {
  if (data == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  return __mqc_prot_data_rept(4, serial, data, 0, 0, nullptr, nullptr, nullptr);
}

int mqc_send_mqtt_msg_with_topic(const char* topic, uint32_t protocol, const char* data) {
  if (topic == nullptr || data == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  // QoS 1 but with no callback, so the caller never learns of the acknowledgement.
  return __mqc_prot_data_rept(protocol, mqc_next_serial(), data, 1, 0, nullptr, nullptr, topic);
}

int mqc_p2p_data_rept_v41(const char* dev_id, const char* data, uint32_t len) {
  if (dev_id == nullptr || data == nullptr) {
    PR_ERR("input failed");
    return -1;
  }
  if (!Online()) return MQC_ERR_OFFLINE;
  // The text stops at the first NUL or at len bytes, whichever comes first, so data need not be
  // NUL-terminated when len bounds it.
  std::string text(data, strnlen(data, len));
  return __mqc_prot_data_rept(302, mqc_next_serial(), text.c_str(), 0, 0, nullptr, nullptr, nullptr);
}

int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* sub_path, const char* suffix) {
  if (uuid == nullptr || bucket == nullptr || path == nullptr || sub_path == nullptr || suffix == nullptr) return -2;
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddBoolToObject(obj, "success", 1);
  cJSON_AddStringToObject(obj, "devId", gw_cntl_get_dev_id());
  // Joins the two parts with one slash: "logs" and "a.txt" give "logs/a.txt".
  cJSON_AddStringToObject(obj, "logUrl", (std::string(path) + "/" + sub_path).c_str());
  cJSON_AddStringToObject(obj, "logSuf", suffix);
  cJSON_AddStringToObject(obj, "uuid", uuid);
  cJSON_AddStringToObject(obj, "bucket", bucket);
  std::string text = Print(obj);
  PR_DEBUG("resp:%s", text.c_str());
  // The online check happens here, so building the object costs work even while offline; -916
  // comes back logged as a failure.
  int ret = mqc_prot_data_rept(45, text.c_str());
  if (ret != 0) PR_ERR("mqc_prot_data_rept fails %d", ret);
  return ret;
}

int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix) {
  if (etype == nullptr || suffix == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  std::string e = WakeupData(time);
  char filename[64];
  // Time 1700 with suffix "jpg" gives "1700.jpg"; snprintf cuts a longer name at 63 characters.
  snprintf(filename, sizeof(filename), "%u.%s", time, suffix);
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "etype", etype);
  cJSON_AddStringToObject(obj, "edata", e.c_str());
  cJSON_AddStringToObject(obj, "devId", gw_cntl_get_dev_id());
  cJSON_AddStringToObject(obj, "filename", filename);
  // Only the generic form adds the time as a separate decimal string.
  cJSON_AddStringToObject(obj, "time", std::to_string(time).c_str());
  std::string text = Print(obj);
  return __mqc_prot_data_rept(43, mqc_next_serial(), text.c_str(), 1, 0, nullptr, nullptr, nullptr);
}

int mqc_door_bell_press(uint32_t time, const char* suffix) {
  if (suffix == nullptr) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  std::string e = WakeupData(time);
  char filename[64];
  snprintf(filename, sizeof(filename), "%u.%s", time, suffix);
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "etype", "doorbell");
  cJSON_AddStringToObject(obj, "edata", e.c_str());
  cJSON_AddStringToObject(obj, "devId", gw_cntl_get_dev_id());
  cJSON_AddStringToObject(obj, "filename", filename);
  std::string text = Print(obj);
  return __mqc_prot_data_rept(43, mqc_next_serial(), text.c_str(), 1, 0, nullptr, nullptr, nullptr);
}

int mqc_door_bell_answer(const char* text) {
  // The length limit is inclusive: 127 characters pass, 128 return -2.
  if (text == nullptr || strlen(text) > 127) return -2;
  if (!Online()) return MQC_ERR_OFFLINE;
  return __mqc_prot_data_rept(308, mqc_next_serial(), text, 1, 0, nullptr, nullptr, nullptr);
}

namespace {
// The only completion handling for progress reports: a non-zero result is logged and nothing else
// happens.
void __mqtt_upgrade_publish_cb(int result, void*) {
  if (result != 0) PR_ERR("report upgrade status through mqtt timeout..%d", result);
}
}  // namespace

int mqc_upgd_progress_rept_v41(uint32_t percent, uint8_t firmware_type, const char* cid) {
  if (percent > 100) {
    PR_ERR("input invalid:%u", percent);
    return -2;
  }
  if (!Online()) return MQC_ERR_OFFLINE;
  // Unlike the framed reports, this message is published as bare JSON with the protocol number
  // inside the object, with no serial.
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddNumberToObject(obj, "protocol", 16);
  cJSON* data = cJSON_AddObjectToObject(obj, "data");
  // The percentage goes out as a string, e.g. 42 becomes "42", while firmwareType stays a number.
  cJSON_AddStringToObject(data, "progress", std::to_string(percent).c_str());
  cJSON_AddNumberToObject(data, "firmwareType", firmware_type);
  if (cid != nullptr) cJSON_AddStringToObject(data, "cid", cid);
  std::string text = Print(obj);
  // An empty print means cJSON failed; nothing is sent.
  if (text.empty()) return -3;
  return mqtt_publish_async(mqc_client(), mqc_pub_topic(), 1, reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<uint32_t>(text.size()), 0, __mqtt_upgrade_publish_cb, nullptr);
}

int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos, uint32_t timeout_s,
                         MqcPubCb cb, void* arg) {
  if (!Online()) {
    PR_ERR("mqc is offline");
    return MQC_ERR_OFFLINE;
  }
  // Passes data, length and topic straight to the client with no null checks of its own.
  return mqtt_publish_async(mqc_client(), topic, qos, data, len, timeout_s, cb, arg);
}

namespace {

// Shared by the waiting caller and the completion callback, which may come
// after the caller stopped waiting: the last one frees it.
struct SyncWait {
  // Guards stored and result, which the callback writes and the waiter reads.
  std::mutex mutex;
  std::condition_variable done;
  // Distinguishes a real completion from a timeout or spurious wake-up, since result alone cannot.
  bool stored = false;
  int result = -1;
};

void SyncWaitDone(int result, void* arg) {
  auto* holder = static_cast<std::shared_ptr<SyncWait>*>(arg);
  // Taking a copy before deleting the heap holder keeps the state alive while it is written, even
  // if the waiter has already returned and dropped its own reference.
  std::shared_ptr<SyncWait> wait = *holder;
  delete holder;
  PR_DEBUG("custom async cb op_ret: %d", result);
  std::lock_guard<std::mutex> lock(wait->mutex);
  // The result is stored and signalled under the lock so a waiter cannot check stored between the
  // write and the notify and miss it.
  wait->stored = true;
  wait->result = result;
  wait->done.notify_all();
}

struct CustomSend {
  const uint8_t* data;
  uint32_t len;
  const char* topic;
  uint32_t timeout_s;
};

// Called only inside mqc_pub_wait, before it returns, so the stack CustomSend in
// mqc_custom_pub_sync is still alive; the QoS is fixed at 1.
int SendCustom(void (*cb)(int, void*), void* cb_arg, void* ctx) {
  const CustomSend* c = static_cast<const CustomSend*>(ctx);
  return mqc_custom_pub_async(c->data, c->len, c->topic, 1, c->timeout_s, cb, cb_arg);
}

}  // namespace

int mqc_pub_wait(int (*send)(void (*cb)(int, void*), void* cb_arg, void* ctx), void* ctx, uint32_t timeout_s) {
  auto wait = std::make_shared<SyncWait>();
  // The callback argument is a heap copy of the shared pointer that the callback itself deletes,
  // so the state outlives a timed-out waiter.
  auto* holder = new std::shared_ptr<SyncWait>(wait);
  int ret = send(SyncWaitDone, holder, ctx);
  if (ret != 0) {
    // Refused (or no slot): no callback will come, nothing to wait for.
    delete holder;
    return ret;
  }
  // A zero timeout falls back to MQTT_CLIENT_PUB_TIMEOUT_S.
  uint32_t limit = timeout_s != 0 ? timeout_s : MQTT_CLIENT_PUB_TIMEOUT_S;
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate returns at once when the callback already ran before the wait started.
  wait->done.wait_for(lock, std::chrono::seconds(limit), [&] { return wait->stored; });
  // On timeout the holder is left for the late callback to free; the caller gets -1.
  return wait->stored ? wait->result : -1;
}

int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos, uint32_t timeout_s) {
  // Only QoS 1 has an acknowledgement to wait for; any other QoS is sent without a callback and
  // returns the send's result.
  if (qos != 1) return mqc_custom_pub_async(data, len, topic, qos, timeout_s, nullptr, nullptr);
  CustomSend send{data, len, topic, timeout_s};
  return mqc_pub_wait(SendCustom, &send, timeout_s);
}
