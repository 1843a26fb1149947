// The media MQTT link (see mqc_media_app.h).
#include "orvi_iot_sdk/mqc_app/mqc_media_app.h"

#include <cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/SecretJson.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_middleware/mqtt/mqtt_client.h"

namespace {

// Used whenever the media_mqtt_port setting is absent, empty or refused.
const uint16_t kDefaultPort = 1883;

struct Handler {
  uint32_t protocol;
  MqcProtoHandler fn;
};

// All state of the media link. lock guards start, release and the handler table; the client
// pointer read by the session callbacks is kept in s_client.
struct MediaApp {
  std::mutex lock;  // start, release and the handler table
  MqttClient* client = nullptr;
  std::string sub_topic;
  std::string pub_topic;
  char passwd[17] = {};
  Handler handlers[MQC_MEDIA_HANDLER_MAX] = {};
  uint32_t handler_cnt = 0;
};

// Created on the first call and never destroyed.
MediaApp& App() {
  static MediaApp* app = new MediaApp;
  return *app;
}

// Lock-free copy of the client for the session callbacks and the connection check, which do not
// take the app's mutex.
std::atomic<MqttClient*> s_client{nullptr};

// Writes the low bytes of v most significant first: PutBe(p, 0x0102, 2) gives 0x01, 0x02.
void PutBe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The port setting: a number 1..65535, else the default.
uint16_t MediaPort() {
  const char* text = cloud_conf_get("Endpoints", "media_mqtt_port");
  if (text == nullptr || text[0] == '\0') return kDefaultPort;
  char* end = nullptr;
  long port = strtol(text, &end, 10);
  // The whole string must be a number in range: "8883" is taken, while "8883x", "0" and "70000"
  // all fall back to 1883.
  if (end == text || *end != '\0' || port < 1 || port > 65535) {
    PR_ERR("media_mqtt_port %s refused, %d used", text, kDefaultPort);
    return kDefaultPort;
  }
  return static_cast<uint16_t>(port);
}

// Returns the first entry with the number, so with duplicates the earliest registration wins.
MqcProtoHandler FindHandler(uint32_t protocol) {
  MediaApp& a = App();
  std::lock_guard<std::mutex> guard(a.lock);
  for (uint32_t i = 0; i < a.handler_cnt; ++i) {
    if (a.handlers[i].protocol == protocol) return a.handlers[i].fn;
  }
  return nullptr;
}

// Over verified TLS the broker is the only sender: like the command link,
// the link runs no time or replay check of its own.
void __mqc_app_recv(uint8_t* data, uint32_t len) {
  uint8_t ext = get_gw_ext_stat();
  // While an upgrade offer is pending every received frame is dropped unread.
  if (ext == GW_EXT_UPGRADE_OFFER || ext == GW_EXT_SUB_UPGRADE_OFFER) {
    PR_NOTICE("gateway at upgrade status. %d", ext);
    return;
  }
  char* text = nullptr;
  cJSON* root = nullptr;
  uint32_t number = 0, t = 0;
  // A frame that fails unwrapping or the envelope check has already been logged there and is
  // dropped.
  if (mqc_unwrap_message(data, len, &text, &root, &number, &t) != 0) return;
  MqcProtoHandler fn = FindHandler(number);
  // A missing handler is reported the same way as a failing one; the logged text goes through
  // MaskSecrets first.
  int ret = fn != nullptr ? fn(root) : -1;
  if (ret != 0) {
    PR_ERR("MQ Not Find %u Or Handler Err", number);
    PR_ERR("error:%s", MaskSecrets(text).c_str());
  }
  cJSON_Delete(root);
  Free(text);
}

void __mqc_conn_cb(void) { PR_NOTICE("mqtt-media connected success"); }
void __mqc_disconn_cb(void) { PR_NOTICE("mqtt-media is disconnected"); }
void __mqc_conn_deny_cb(uint8_t deny_cnt) { PR_NOTICE("mqtt-media connect is denyed. %d", deny_cnt); }

// Returns 1 to allow a connection attempt and -1 to hold off while the network is down or the
// device is not activated.
int __mqc_permit_cb(void) {
  uint8_t nw = get_gw_nw_status();
  if (nw == 0) {
    PR_DEBUG("cannot connect mqtt-media. get_gw_nw_status:%d", nw);
    return -1;
  }
  uint8_t stat = get_gw_cntl()->gw_wsm.stat;
  if (stat < GW_STAT_ACTIVATED) {
    PR_DEBUG("cannot connect mqtt-media. gw_wsm.stat:%d", stat);
    return -1;
  }
  return 1;
}

// Supplies the device id and the password computed in mqc_media_init; does nothing before s_client
// is set.
void __mqc_set_auth(void) {
  MqttClient* client = s_client.load();
  if (client != nullptr) mqtt_set_auth(client, gw_cntl_get_dev_id(), App().passwd);
}

struct MediaSend {
  const MediaFlowBody* body;
  uint32_t timeout_s;
};

int SendMedia(void (*cb)(int, void*), void* cb_arg, void* ctx) {
  const MediaSend* m = static_cast<const MediaSend*>(ctx);
  return mqc_media_pub_async(m->body, m->timeout_s, cb, cb_arg);
}

}  // namespace

// Frame layout: two marker bytes, four zero bytes, the padded length (2 bytes, big-endian), the
// encrypted body, then a big-endian CRC-32 of everything before it. The body is id (2), posix (4),
// step (1), offset (4), len (2) and the data, 13 bytes plus len.
int __pack_flow_data(const MediaFlowBody* body, const char* local_key, uint8_t** frame, uint32_t* frame_len) {
  if (body == nullptr || frame == nullptr || frame_len == nullptr || (body->len > 0 && body->data == nullptr)) {
    return -2;
  }
  // The local key must be exactly 16 characters, the AES-128 key size.
  if (local_key == nullptr || strlen(local_key) != 16) return -1;
  uint32_t plain = 13u + body->len;
  uint32_t padded = (plain / 16 + 1) * 16;  // 1..16 bytes of padding
  // The largest frame is 8 + (13 + len + 16) + 4 = len + 41 bytes. With len 3: plain 16, padded
  // 32, frame 44, so a full block of padding is added.
  uint8_t* out = static_cast<uint8_t*>(Malloc(body->len + 41u));
  if (out == nullptr) return -3;
  memset(out, 0, body->len + 41u);
  out[0] = 0x55;
  out[1] = 0xAA;
  uint8_t* p = out + 8;
  PutBe(p, body->id, 2);
  PutBe(p + 2, body->posix, 4);
  p[6] = body->step;
  PutBe(p + 7, body->offset, 4);
  PutBe(p + 11, body->len, 2);
  if (body->len > 0) memcpy(p + 13, body->data, body->len);
  // A padding result other than the size computed above refuses the frame with -2.
  uint32_t n = aes_pkcs7_pad(p, plain);
  if (n != padded) {
    Free(out);
    return -2;
  }
  PutBe(out + 6, n, 2);
  // Encrypts in place with AES-128-ECB over the padded body only; the header stays in the clear.
  if (aes128_ecb_encrypt_raw(p, n, p, reinterpret_cast<const uint8_t*>(local_key)) != 0) {
    Free(out);
    return -1;
  }
  // The CRC covers the clear header and the ciphertext, 8 + n bytes, and is written after them.
  PutBe(out + 8 + n, uni_crc32(out, 8 + n), 4);
  *frame = out;
  *frame_len = n + 12;
  return 0;
}

int mqc_media_init(void) {
  MediaApp& a = App();
  std::lock_guard<std::mutex> guard(a.lock);
  // A second call while the link runs returns 0 without changes.
  if (a.client != nullptr) return 0;
  GwCntl* gw = get_gw_cntl();
  if (gw->gw_wsm.stat < GW_STAT_ACTIVATED) {
    PR_ERR("mqtt-media start fail, dev not actived. %d", gw->gw_wsm.stat);
    return -1;
  }
  if (gw->gw_ai.mqm_url[0] == '\0') {
    PR_ERR("media mqtt url is empty, init fail.");
    return -1;
  }
  uint16_t port = MediaPort();
  PR_NOTICE("media mqtt url:%s port:%d", gw->gw_ai.mqm_url, port);
  const char* id = gw->gw_if.id;
  a.sub_topic = std::string("d/m/i/") + id;
  // The password comes from the secret key by the same computation as the command link's.
  mqc_calc_passwd(gw->gw_ai.key, a.passwd);
  MqttClientParams params{a.sub_topic.c_str(), id, id, a.passwd};
  const char* hosts[] = {gw->gw_ai.mqm_url};
  MqttClient* client = nullptr;
  // Always TLS with the CA and host name: the login carries the command
  // link's password.
  int ret = create_mqtt_hand(hosts, 1, port, 1, &params, 0, __mqc_app_recv, &client);
  if (ret != 0) {
    PR_ERR("create_mqtt_hand error:%d", ret);
    return ret;
  }
  mqtt_set_callbacks(client, __mqc_conn_cb, __mqc_disconn_cb, __mqc_conn_deny_cb, __mqc_permit_cb, __mqc_set_auth);
  // Set before the session starts so the auth and connection callbacks, which read only s_client,
  // see the client; cleared again if start fails.
  s_client = client;
  ret = mqtt_client_start(client, "mq_medial_task");
  if (ret != 0) {
    PR_ERR("mqtt_client_start error:%d", ret);
    s_client = nullptr;
    mqtt_client_release(client);
    return ret;
  }
  // The outbound topic is set only after a successful start, so a failed start leaves it
  // unchanged.
  a.client = client;
  a.pub_topic = std::string("d/m/o/") + id;
  return 0;
}

void mqc_media_release(void) {
  MediaApp& a = App();
  std::lock_guard<std::mutex> guard(a.lock);
  if (a.client != nullptr) {
    s_client = nullptr;
    // The client is released only when quit reports success; either way the app forgets it.
    if (mqtt_client_quit(a.client) == 0) mqtt_client_release(a.client);
    a.client = nullptr;
  }
  // The handler table is emptied even when no client was running.
  a.handler_cnt = 0;
}

int mqc_media_register_cb(uint32_t protocol, MqcProtoHandler handler) {
  MediaApp& a = App();
  std::lock_guard<std::mutex> guard(a.lock);
  if (a.handler_cnt >= MQC_MEDIA_HANDLER_MAX) {
    PR_ERR("cannot register cbs. reach max %d", MQC_MEDIA_HANDLER_MAX);
    return -2;
  }
  // No duplicate check: a repeated number takes another entry but is never reached, since lookups
  // stop at the first match.
  a.handlers[a.handler_cnt++] = Handler{protocol, handler};
  return 0;
}

int mqc_media_get_conn_stat(void) {
  MqttClient* client = s_client.load();
  return client != nullptr ? mqtt_get_conn_stat(client) : 0;
}

// Returns -2 for a null body, -916 while offline, -3 when the frame cannot be allocated, else the
// packing or publish result.
int mqc_media_pub_async(const MediaFlowBody* body, uint32_t timeout_s, MqcPubCb cb, void* arg) {
  if (body == nullptr) return -2;
  if (mqc_media_get_conn_stat() != 1) {
    PR_ERR("mqc media is offline");
    return MQC_ERR_OFFLINE;
  }
  MediaApp& a = App();
  PR_DEBUG("mqtt-media publish msg. topic:%s", a.pub_topic.c_str());
  PR_DEBUG("dt_body->id:%d", body->id);
  PR_DEBUG("dt_body->posix:%d", static_cast<int>(body->posix));
  PR_DEBUG("dt_body->step:%d", body->step);
  PR_DEBUG("dt_body->offset:%d", static_cast<int>(body->offset));
  PR_DEBUG("dt_body->len:%d", body->len);
  GwCntl* gw = get_gw_cntl();
  if (gw == nullptr) {
    PR_ERR("gw_cntl is NULL");
    return -1;
  }
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  int ret = __pack_flow_data(body, gw->gw_ai.lckey, &frame, &len);
  if (ret == -3) {
    PR_ERR("malloc fails. %d", ret);
    return ret;
  }
  if (ret != 0) {
    PR_ERR("pack data fails. %d", ret);
    return ret;
  }
  MqttClient* client = s_client.load();
  // The client is read again here, since release may have cleared it after the online check.
  ret = client != nullptr ? mqtt_publish_async(client, a.pub_topic.c_str(), 1, frame, len, timeout_s, cb, arg)
                          : MQC_ERR_OFFLINE;
  Free(frame);
  return ret;
}

// Waits for the QoS 1 acknowledgement through mqc_pub_wait; timeout_s 0 means the default wait.
int mqc_media_pub_sync(const MediaFlowBody* body, uint32_t timeout_s) {
  MediaSend send{body, timeout_s};
  int ret = mqc_pub_wait(SendMedia, &send, timeout_s);
  // Only refusals of the send are logged here; a timeout (-1) or a failed acknowledgement is
  // returned silently.
  if (ret == MQC_ERR_OFFLINE || ret == -2 || ret == -3) PR_ERR("mqc_media_pub_async err:%d", ret);
  return ret;
}
