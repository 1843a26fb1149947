// The moto message bus (see moto_bus.h).
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"

namespace {

// Keeps a table of up to MOTO_MODULE_MAX named handlers and routes each protocol 312 message to
// the one whose name equals msg.mode, after checking header.moto_id. GetMotoInstance installs that
// router as the moto hook and returns an operations table: book_topic subscribes the device topic,
// publish answers on a moto server's topic, and regist fills the table. One lazily created state
// behind a mutex holds the table, the booked topic and a subscribed flag. Handlers run after the
// lock is released.
struct MotoModule {
  char name[MOTO_MODULE_NAME_MAX + 1];
  MotoModuleHandler handler;
};

// An entry is free when its name starts with '\0'. topic is built once by MotoMqttBookTopicForce
// and kept until moto_bus_reset.
struct MotoState {
  std::mutex lock;
  int subscribed = 0;
  char topic[64] = {};
  MotoModule modules[MOTO_MODULE_MAX] = {};
};

// The state is allocated on first use and never deleted, so it is never destroyed at exit.
MotoState& State() {
  static MotoState* state = new MotoState;
  return *state;
}

// The bus needs no setup, so the init operation always reports success.
int MotoInit() { return 0; }

MotoBus s_bus = {MotoInit, MotoMqttBookTopicForce, MotoPublishMqttMsg, MotoModuleRegist};

int MotoHook(cJSON* data) { return MotoMqttMessage(data); }

}  // namespace

// Each call installs the hook again, so a later call undoes an uninstall done with a null hook.
MotoBus* GetMotoInstance(void) {
  orvi_ipc_set_moto_msg_hook(MotoHook);
  return &s_bus;
}

// strnlen stops at MOTO_ID_MAX + 1, so a longer id is refused without reading past that bound. For
// example "cam_01" gives 1, while "a/b" and "" give 0.
int moto_id_valid(const char* moto_id) {
  if (moto_id == nullptr) return 0;
  size_t n = strnlen(moto_id, MOTO_ID_MAX + 1);
  if (n == 0 || n > MOTO_ID_MAX) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = moto_id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

int MotoModuleRegist(const char* name, MotoModuleHandler handler) {
  if (name == nullptr || handler == nullptr || strnlen(name, MOTO_MODULE_NAME_MAX + 1) > MOTO_MODULE_NAME_MAX ||
      name[0] == '\0') {
    PR_ERR("param err");
    return -2;
  }
  MotoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // A second registration of a known name returns 0. It keeps the existing handler and fills it
  // only while the entry has none.
  for (MotoModule& m : s.modules) {
    if (m.name[0] != '\0' && strcmp(m.name, name) == 0) {
      if (m.handler == nullptr) m.handler = handler;
      return 0;
    }
  }
  // The first free slot wins. With both slots taken, a third name gets -1.
  for (MotoModule& m : s.modules) {
    if (m.name[0] == '\0') {
      snprintf(m.name, sizeof(m.name), "%s", name);
      m.handler = handler;
      PR_DEBUG("moto module %s registered", name);
      return 0;
    }
  }
  PR_ERR("moto module %s: no free entry", name);
  return -1;
}

int MotoMqttMessage(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("null mqtt message");
    return -1;
  }
  cJSON* msg = cJSON_GetObjectItem(root, "msg");
  if (!cJSON_IsObject(msg)) {
    PR_ERR("No msg in message");
    return -1;
  }
  cJSON* mode = cJSON_GetObjectItem(msg, "mode");
  if (!cJSON_IsString(mode)) {
    PR_ERR("No mode in msg");
    return -1;
  }
  // The modules answer to the sender's moto id: one that may not name a
  // topic stops the message here.
  cJSON* moto = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "moto_id");
  // A missing header or moto_id is let through. cJSON_GetObjectItem returns null for a null
  // object, so only an id that is present and not a valid string is refused.
  if (moto != nullptr && (!cJSON_IsString(moto) || !moto_id_valid(moto->valuestring))) {
    PR_ERR("moto message dropped: moto id refused");
    return -1;
  }
  // The handler is copied out under the lock and called after it is released, so a handler may
  // call MotoModuleRegist without deadlocking.
  MotoModuleHandler handler = nullptr;
  {
    MotoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const MotoModule& m : s.modules) {
      if (m.handler != nullptr && strcmp(m.name, mode->valuestring) == 0) handler = m.handler;
    }
  }
  if (handler == nullptr) {
    PR_ERR("no module recv the msg");
    return -1;
  }
  handler(root);
  return 0;
}

int MotoMqttBookTopicForce(void) {
  MotoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const char* dev_id = gw_cntl_get_dev_id();
  if (dev_id == nullptr || dev_id[0] == '\0') {
    PR_ERR("unlikely error");
    return -1;
  }
  // The topic is built only once, and the device id is cut to 25 characters. For example "abc"
  // gives "/av/d/abc", and the longest topic is 6 + 25 = 31 characters.
  if (s.topic[0] == '\0') snprintf(s.topic, sizeof(s.topic), "%s%.25s", "/av/d/", dev_id);
  PR_DEBUG("book topic start");
  // The command link takes this topic from its start (subscribed at each
  // connection); only a link without it books it now.
  int ret = mqc_has_topic(s.topic) == 1 ? 0 : mqc_book_additional_topic(s.topic);
  if (ret != 0) {
    PR_ERR("book topic %s fail, ret %d", s.topic, ret);
    return ret;
  }
  // subscribed is set only on success. A failed booking leaves the built topic in place for the
  // next attempt.
  s.subscribed = 1;
  PR_DEBUG("book topic done");
  return 0;
}

int MotoPublishMqttMsg(const char* moto_id, uint32_t protocol, const char* text) {
  if (moto_id == nullptr || text == nullptr) {
    PR_ERR("input error");
    return -2;
  }
  if (strnlen(moto_id, MOTO_ID_MAX + 1) > MOTO_ID_MAX) {
    PR_ERR("MotoId too len, id:%.16s...", moto_id);
    return -2;
  }
  if (!moto_id_valid(moto_id)) {
    PR_ERR("moto id refused: it may not name a topic");
    return -2;
  }
  const char* dev_id = gw_cntl_get_dev_id();
  char topic[64];
  // For example moto id "m1" and device "abc" give "/av/moto/m1/d/abc". A missing device id leaves
  // the topic ending in "/d/".
  int n = snprintf(topic, sizeof(topic), "%s%s/d/%s", "/av/moto/", moto_id, dev_id != nullptr ? dev_id : "");
  if (n < 0 || n >= static_cast<int>(sizeof(topic))) {
    PR_ERR("moto topic too long");
    return -2;
  }
  PR_DEBUG("Send mqtt to topic:%s", topic);
  return mqc_send_mqtt_msg_with_topic(topic, protocol, text);
}

// With the topic cleared, the next booking rebuilds it from the current device id.
void moto_bus_reset(void) {
  MotoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  memset(s.modules, 0, sizeof(s.modules));
  memset(s.topic, 0, sizeof(s.topic));
  s.subscribed = 0;
}
