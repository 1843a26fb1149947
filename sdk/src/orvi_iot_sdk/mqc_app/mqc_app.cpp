// The command link: start after activation, the session's callbacks, the
// receive path and the handler table with this layer's own handlers.
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

#include <cJSON.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/SecretJson.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/timer_task/timer_task.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/http_api/iot_httpc.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_handlers.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/wifi/thing_config.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/transfer/p2p_auth.h"
#include "orvi_middleware/mqtt/mqtt_client.h"

namespace {

// One entry of the protocol table. FindHandler returns the first entry whose number matches, so a
// later registration of the same number is never reached.
struct Handler {
  uint32_t protocol;
  MqcProtoHandler fn;
};

// State shared by start, release, the session callbacks and the receive path. client is null
// before mqc_app_init succeeds and after mqc_app_release. passwd holds the 16 hex characters
// written by mqc_calc_passwd plus the terminator.
struct MqcApp {
  MqttClient* client;
  std::string pub_topic;
  std::string user;
  char passwd[17];
  Handler handlers[MQC_HANDLER_MAX];
  uint32_t handler_cnt;
};

MqcApp s_app;
std::mutex s_lock;   // start and the handler table
// Set to 1 only after the client has started. While it is set, mqc_app_init returns 0 without
// doing anything; mqc_app_release clears it.
std::atomic<int> s_inited{0};

// While get_gw_ext_stat reports this value, __mqc_app_recv drops every frame before unwrapping it.
const uint8_t GW_EXT_UPGRADING = 3;

// The delete status decides after the cloud refused us: 2 un-register, 1 un-activate.
void ActOnDeleteStatus(const char* what) {
  int status = 0;
  // A failed query, or any status other than 1 or 2, is only logged with the caller's text, ret
  // and status.
  int ret = http_gw_get_delete_status(&status);
  if (ret == 0 && status == 2) {
    PR_NOTICE("gateway is unregistered");
    ret = gw_unregister(1);
    if (ret != 0) PR_ERR("gw_unregister error:%d", ret);
  } else if (ret == 0 && status == 1) {
    PR_NOTICE("gateway is unactived");
    ret = gw_unactive(1);
    if (ret != 0) PR_ERR("gw_unactive error:%d", ret);
  } else {
    PR_ERR("%s ret:%d status:%d", what, ret, status);
  }
}

// Marks the gateway online before starting the data-point sync, then reports network state 11; the
// disconnect callback reports 12.
void __mqc_conn_cb(void) {
  PR_NOTICE("mqtt connected success");
  gw_set_mqtt_online(1);
  sf_start_dp_sync();
  gw_nw_stat_mqtt_report(11);
}

void __mqc_disconn_cb(void) {
  PR_NOTICE("mqtt is disconnected");
  gw_set_mqtt_online(0);
  gw_nw_stat_mqtt_report(12);
}

void __mqc_conn_deny_cb(uint8_t deny_cnt) {
  PR_NOTICE("mqtt connect deny times:%d", deny_cnt);
  // The delete status is queried from the third refusal on, and again on every later one.
  if (deny_cnt >= 3) ActOnDeleteStatus("gateway get delete status");
}

int __mqc_permit_cb(void) {
  // The camera layer makes sure the cloud knows a P2P password before the
  // device goes online. A failed report is logged and tried again before the
  // next connection; this one goes on, so the command link does not wait on
  // the P2P service.
  int p2p = iot_permit_mqtt_connect_cb();
  if (p2p != 0) PR_ERR("iot_permit_mqtt_connect_cb called ret:%d", p2p);
  // Only a zero network status holds the connection back (-1); otherwise it returns 1 whatever the
  // P2P report returned.
  uint8_t nw = get_gw_nw_status();
  if (nw == 0) {
    PR_DEBUG("get_gw_nw_status:%d", nw);
    return -1;
  }
  // The checks of a link without TLS use a fixed window: nothing to fetch.
  return 1;
}

// The MQTT user name: the gateway id, at most 31 characters.
std::string __mqc_calc_user_name(const char* gw_id) { return std::string(gw_id).substr(0, 31); }

// Rebuilds the user name from the current device id each time the session asks for it, with the
// password computed once in mqc_app_init.
void __mqc_set_auth(void) {
  mqtt_set_auth(s_app.client, __mqc_calc_user_name(gw_cntl_get_dev_id()).c_str(), s_app.passwd);
}

// Scans the table linearly under s_lock. It returns null when no entry matches, which
// __mqc_app_recv turns into -1.
MqcProtoHandler FindHandler(uint32_t protocol) {
  std::lock_guard<std::mutex> lock(s_lock);
  for (uint32_t i = 0; i < s_app.handler_cnt; ++i) {
    if (s_app.handlers[i].protocol == protocol) return s_app.handlers[i].fn;
  }
  return nullptr;
}

// Publishes {"ackId":...} as protocol 26 with a fresh serial. The JSON tree is freed before
// sending and the text after it. If printing fails, no ack goes out and nothing is logged.
void SendAck(const char* ack_id) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "ackId", ack_id);
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (text == nullptr) return;
  int ret = __mqc_prot_data_rept(26, mqc_next_serial(), text, 0, 0, nullptr, nullptr, nullptr);
  if (ret != 0) PR_ERR("ack of %s not sent: %d", ack_id, ret);
  cJSON_free(text);
}

}  // namespace

// The steps run in order: the upgrade check, then unwrapping (which frees its own buffers on
// failure), then the guard check against the current time, then the ack, then dispatch. The ack
// goes out before the handler runs, so a command is acknowledged even when its handler fails.
void __mqc_app_recv(uint8_t* data, uint32_t len) {
  if (get_gw_ext_stat() == GW_EXT_UPGRADING) {
    PR_NOTICE("gateway at upgrade status");
    return;
  }
  char* text = nullptr;
  cJSON* root = nullptr;
  uint32_t number = 0, t = 0;
  if (mqc_unwrap_message(data, len, &text, &root, &number, &t) != 0) return;
  if (mqc_guard_check_command(data, len, t, uni_get_posix_time()) != 0) {
    cJSON_Delete(root);
    Free(text);
    return;
  }
  cJSON* ack = cJSON_GetObjectItem(root, "ackId");
  if (cJSON_IsString(ack)) SendAck(ack->valuestring);
  MqcProtoHandler fn = FindHandler(number);
  // A missing handler and a failing handler both end in the same error log; root and text are
  // freed on both paths.
  int ret = fn != nullptr ? fn(root) : -1;
  if (ret != 0) {
    PR_ERR("MQ Not Find %u Or Handler Err cnt:%u op_ret:%d", number, s_app.handler_cnt, ret);
    // Only the protocol and the length: commands carry tokens and passwords
    // (data points, provisioning tokens, cloud-storage keys).
    PR_ERR("error: protocol %u, %zu characters", number, strlen(text));
  }
  cJSON_Delete(root);
  Free(text);
}

// Protocol 5: a data-point command, handed to the data-point engine.
int __mqc_proto_cb_CMD_5(cJSON* root) {
  PR_DEBUG("Rev DP Cmd");
  cJSON* data = cJSON_GetObjectItem(root, "data");
  // When "data" is absent, cJSON_GetObjectItem on the null item also yields null, so that case
  // returns -1 here too.
  if (cJSON_GetObjectItem(data, "dps") == nullptr) {
    PR_ERR("dps value not in json");
    return -1;
  }
  // "data" is detached so that __mqc_app_recv's cJSON_Delete of root does not free it. It is
  // deleted here only when sending fails, so on success the command keeps it.
  SfDevCmd cmd{SF_SRC_CLOUD, cJSON_DetachItemViaPointer(root, data)};
  int ret = send_gw_dev_cmd(&cmd);
  if (ret != 0) {
    PR_ERR("send_gw_dev_cmd error:%d", ret);
    cJSON_Delete(cmd.data);
    return -1;
  }
  return 0;
}

// Protocol 31: a data-point query.
int __mqc_proto_cb_QUERY_31(cJSON* root) {
  PR_DEBUG("Rev DP Query");
  cJSON* data = cJSON_GetObjectItem(root, "data");
  // cid or dpId may be null when absent and are passed on as they are.
  int ret = sf_respone_obj_dp_query(cJSON_GetObjectItem(data, "cid"), cJSON_GetObjectItem(data, "dpId"));
  if (ret != 0) PR_ERR("sf_respone_obj_dp_query error:%d", ret);
  // Returns 0 even when the query fails, so the receive path never logs it as a handler error.
  return 0;
}

// Protocol 11: the cloud resets the device.
int __mqc_proto_cb_RESET_11(cJSON* root) {
  PR_NOTICE("Rev Remote Reset Cmd");
  // The link is dropped first. A "type" of "reset_factory" in any letter case unregisters;
  // anything else, including a missing type, un-activates.
  mq_disconnect(s_app.client);
  cJSON* type = cJSON_GetObjectItem(root, "type");
  int ret;
  if (cJSON_IsString(type) && strcasecmp(type->valuestring, "reset_factory") == 0) {
    PR_NOTICE("cmd is reset factory, ungister");
    ret = gw_unregister(1);
  } else {
    PR_NOTICE("unactive");
    ret = gw_unactive(1);
  }
  if (ret != 0) {
    PR_ERR("gw reset error:%d", ret);
    return -1;
  }
  return 0;
}

namespace {

// A data request by its "reqType": the signal level or a log upload.
void __mqc_obj_handle_da_req(const cJSON* data) {
  const cJSON* type = cJSON_GetObjectItem(data, "reqType");
  if (type == nullptr) {
    PR_ERR("can not get reqType");
    return;
  }
  if (cJSON_IsString(type) && strcmp(type->valuestring, "sigQry") == 0) {
    int8_t rssi = 0;
    // The return value is ignored, so rssi stays 0 if the read fails.
    gw_get_rssi(&rssi);
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "reqType", "sigQry");
    cJSON_AddNumberToObject(cJSON_AddObjectToObject(obj, "data"), "signal", rssi);
    char* text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (text != nullptr) {
      // The reply is {"reqType":"sigQry","data":{"signal":rssi}}, published as protocol 23.
      int ret = mqc_prot_data_rept(23, text);
      if (ret != 0) PR_ERR("mqc_prot_data_rept fails %d", ret);
      cJSON_free(text);
    }
  } else if (cJSON_IsString(type) && strcmp(type->valuestring, "logQry") == 0) {
    const cJSON* uuid = cJSON_GetObjectItem(data, "uuid");
    if (!cJSON_IsString(uuid)) {
      PR_ERR("Param is null.");
      return;
    }
    PR_NOTICE("rev log query.uuid = %s", uuid->valuestring);
    int ret = gw_upload_log(uuid->valuestring);
    if (ret != 0) PR_ERR("gw_upload_log error:%d.", ret);
  } else {
    PR_ERR("tmpjson->valuestring invalid %s", cJSON_IsString(type) ? type->valuestring : "(not a text)");
  }
}

}  // namespace

// Protocol 22: data requests.
int __mqc_proto_cb_DATA_REQ_22(cJSON* root) {
  PR_DEBUG("Rev DP Req");
  __mqc_obj_handle_da_req(cJSON_GetObjectItem(root, "data"));
  // Always 0: a missing or unknown reqType is only logged inside the request handler.
  return 0;
}

// Protocol 41: the summer-time table.
int __mqc_proto_cb_SUMMER_TABLE_41(cJSON* root) {
  PR_NOTICE("Rev Set Summer Table Cmd");
  cJSON* table = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "dstIntervals");
  if (table == nullptr) {
    PR_ERR("not found dstIntervals");
    return -1;
  }
  char* text = cJSON_PrintUnformatted(table);
  if (text == nullptr) return -1;
  int ret = 0;
  // A table that is too long is logged and skipped, and the command still returns 0.
  if (strlen(text) <= GW_SUMMER_TIME_LEN) {
    GwCntl* gw = get_gw_cntl();
    // Clearing the field first leaves no tail of a longer earlier table after the new text.
    memset(gw->gw_ai.s_time_z, 0, sizeof(gw->gw_ai.s_time_z));
    memcpy(gw->gw_ai.s_time_z, text, strlen(text));
    ret = wd_gw_actv_if_write(&gw->gw_ai);
    if (ret != 0) {
      PR_ERR("wd_gw_actv_if_write error:%d", ret);
    } else {
      // The time service takes the new table now, not at the next start.
      int loaded = gw_load_sum_time_zone_tbl();
      if (loaded != 0) PR_ERR("gw_load_sum_time_zone_tbl error:%d", loaded);
    }
  } else {
    PR_NOTICE("summer table of %zu characters ignored", strlen(text));
  }
  cJSON_free(text);
  // Only a failed write is returned; a failed reload is logged, and the written table is kept.
  return ret;
}

// The upgrade offer's data: firmware of a type (and for a sub-device).
int __mq_upgrade_req(const cJSON* data) {
  if (data == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  const cJSON* type = cJSON_GetObjectItem(data, "firmwareType");
  // firmwareType must be a number from 0 to 255; anything else gives -803 before any state
  // changes.
  if (!cJSON_IsNumber(type) || type->valuedouble < 0 || type->valuedouble > 255) {
    PR_ERR("get firmwareType fail");
    return -803;
  }
  GwUpgradeRequest req{};
  req.type = static_cast<uint8_t>(type->valueint);
  const cJSON* cid = cJSON_GetObjectItem(data, "cid");
  if (cJSON_IsString(cid)) {
    if (strlen(cid->valuestring) > FW_DEV_ID_LEN) {
      PR_ERR("cid too long");
      return -803;
    }
    snprintf(req.cid, sizeof(req.cid), "%s", cid->valuestring);
  }
  // The offer state is set before gw_get_upgrd_if and reset to normal if it fails. For example,
  // {"firmwareType":9} without cid gives type 9, an empty cid and GW_EXT_UPGRADE_OFFER; a
  // non-empty cid selects the sub-device offer.
  set_gw_ext_stat(req.cid[0] != '\0' ? GW_EXT_SUB_UPGRADE_OFFER : GW_EXT_UPGRADE_OFFER);
  int ret = gw_get_upgrd_if(&req);
  if (ret != 0) {
    PR_ERR("gw_get_upgrd_if error:%d", ret);
    set_gw_ext_stat(GW_EXT_NORMAL);
  }
  return ret;
}

// Protocol 15: the cloud offers firmware.
int __mqc_proto_cb_UPGRADE_15(cJSON* root) {
  PR_NOTICE("Rev Upgrade Cmd. Begin To Upgrade");
  return __mq_upgrade_req(cJSON_GetObjectItem(root, "data"));
}

// Protocol 13: the cloud's timer list changed.
int __mqc_proto_cb_TIMER_UG_13(cJSON*) {
  PR_DEBUG("Rev Timer Update Cmd. Update Timer");
  // The message content is ignored; only the notification matters.
  timer_task_update_notify();
  return 0;
}

namespace {

// Logs the text and hands back the code, so an error path can both log and return in one line.
int Fail(const char* what, int ret) {
  PR_ERR("%s", what);
  return ret;
}

}  // namespace

// Takes the MD5 digest of key and writes digest bytes 4 to 11 as lowercase hex, two characters
// each. Each snprintf also writes a terminator, the last one at out[16], so out needs 17 bytes;
// for example a byte 0x0a becomes "0a". The digest is wiped afterwards.
void mqc_calc_passwd(const char* key, char out[17]) {
  uint8_t digest[16];
  uni_md5_digest(reinterpret_cast<const uint8_t*>(key), strlen(key), digest);
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", digest[4 + i]);
  memset(digest, 0, sizeof(digest));
}

// Outputs are nulled first, so callers see null on any failure, and text is freed on every failure
// path. On success the caller owns both text and root. "protocol" and "t" must be numbers from 0
// to 0xFFFFFFFF and "data" must exist. Fractions are truncated, so a protocol of 5.9 yields 5.
int mqc_unwrap_message(const uint8_t* data, uint32_t len, char** text, cJSON** root, uint32_t* protocol, uint32_t* t) {
  *text = nullptr;
  *root = nullptr;
  int ret = parse_data_with_cmd(COM_CHANNEL_MQTT, data, len, text);
  if (ret != 0) {
    PR_ERR("parse_data_with_cmd error:%d", ret);
    return -1;
  }
  std::string error;
  *root = ParseReceivedJson(*text, strlen(*text), &error);
  if (*root == nullptr) {
    // Where the text breaks and how long it is: never the decrypted text itself.
    PR_ERR("parse error data is %s", error.c_str());
    Free(*text);
    *text = nullptr;
    return -1;
  }
  cJSON* number = cJSON_GetObjectItem(*root, "protocol");
  cJSON* time = cJSON_GetObjectItem(*root, "t");
  if (!cJSON_IsNumber(number) || !cJSON_IsNumber(time) || cJSON_GetObjectItem(*root, "data") == nullptr ||
      number->valuedouble < 0 || number->valuedouble > 0xFFFFFFFF || time->valuedouble < 0 ||
      time->valuedouble > 0xFFFFFFFF) {
    PR_ERR("param is no correct");
    cJSON_Delete(*root);
    Free(*text);
    *root = nullptr;
    *text = nullptr;
    return -1;
  }
  *protocol = static_cast<uint32_t>(number->valuedouble);
  *t = static_cast<uint32_t>(time->valuedouble);
  return 0;
}

// Entries registered earlier win, because FindHandler returns the first match. Return codes are
// ignored, so any registration beyond MQC_HANDLER_MAX is lost, apart from the log.
void mqc_app_register_handlers(void) {
  // The camera layer's handlers first, then this layer's.
  iot_register_extra_mqt_cb();
  mqc_app_register_cb(5, __mqc_proto_cb_CMD_5);
  mqc_app_register_cb(11, __mqc_proto_cb_RESET_11);
  mqc_app_register_cb(13, __mqc_proto_cb_TIMER_UG_13);
  mqc_app_register_cb(15, __mqc_proto_cb_UPGRADE_15);
  mqc_app_register_cb(22, __mqc_proto_cb_DATA_REQ_22);
  mqc_app_register_cb(31, __mqc_proto_cb_QUERY_31);
  mqc_app_register_cb(41, __mqc_proto_cb_SUMMER_TABLE_41);
  mqc_app_register_cb(55, log_serv_handle_mqtt_req);
  mqc_app_register_cb(51, thing_config_mqc_handle);
}

// A frame given here takes the same path as one from the MQTT client, including the upgrade check,
// the guard and the ack.
void mqc_app_handle_frame(uint8_t* data, uint32_t len) { __mqc_app_recv(data, len); }

MqttClient* mqc_client(void) { return s_app.client; }
const char* mqc_pub_topic(void) { return s_app.pub_topic.c_str(); }

uint32_t mqc_next_serial(void) { return sf_get_serial_no(); }

// The client is released only when quitting returned 0, but the pointer is cleared either way.
// Emptying the table and clearing s_inited lets a later mqc_app_init register the handlers again.
void mqc_app_release(void) {
  MqttClient* client = s_app.client;
  if (client != nullptr) {
    if (mqtt_client_quit(client) == 0) mqtt_client_release(client);
    s_app.client = nullptr;
  }
  std::lock_guard<std::mutex> lock(s_lock);
  s_app.handler_cnt = 0;
  s_inited = 0;
}

// Appends without checking for duplicates and returns -2 once the table is full.
int mqc_app_register_cb(uint32_t protocol, MqcProtoHandler handler) {
  std::lock_guard<std::mutex> lock(s_lock);
  if (s_app.handler_cnt >= MQC_HANDLER_MAX) {
    PR_ERR("cannot register cbs. reach max %d", MQC_HANDLER_MAX);
    return -2;
  }
  s_app.handlers[s_app.handler_cnt++] = Handler{protocol, handler};
  PR_DEBUG("mq_pro:%u mqc_handler_cnt:%u", protocol, s_app.handler_cnt);
  return 0;
}

// Reports 0 when there is no client. The socket is returned only when the state is 1, and -1
// otherwise.
int mqc_get_conn_stat(void) { return s_app.client != nullptr ? mqtt_get_conn_stat(s_app.client) : 0; }

int mqc_get_mqtt_socket_fd(void) { return mqc_get_conn_stat() == 1 ? mqtt_get_socket_fd(s_app.client) : -1; }

// These pass s_app.client as it is, which is null before a successful start.
int mqc_book_additional_topic(const char* topic) { return mqtt_book_additional_topic(s_app.client, topic); }
int mqc_has_topic(const char* topic) { return mqtt_client_has_topic(s_app.client, topic); }
int mqc_add_topic_without_subscribe(const char* topic) { return mqtt_add_topic_without_subcribe(s_app.client, topic); }

int mqc_app_init(int time_check) {
  if (s_inited.load() != 0) {
    PR_NOTICE("mqc app is already inited");
    return 0;
  }
  GwCntl* gw = get_gw_cntl();
  // Any state below GW_STAT_ACTIVATED refuses the start with -1.
  if (gw->gw_wsm.stat < GW_STAT_ACTIVATED) {
    PR_ERR("mqtt start fail, dev not actived. %d", gw->gw_wsm.stat);
    return -1;
  }
  const char* url;
  uint16_t port;
  uint32_t tls;
  // The TLS URL takes precedence: with mqs_url set the link uses port 8883 with TLS; otherwise
  // mq_url uses 1883 without it.
  if (gw->gw_ai.mqs_url[0] != '\0') {
    url = gw->gw_ai.mqs_url;
    port = 8883;
    tls = 1;
  } else if (gw->gw_ai.mq_url[0] != '\0') {
    url = gw->gw_ai.mq_url;
    port = 1883;
    tls = 0;
  } else {
    return Fail("mqtt url is null", -1);
  }
  PR_NOTICE("MQTT Protocol URL:%s Port:%d", url, port);
  const char* id = gw->gw_if.id;
  std::string sub_topic = std::string("smart/device/in/") + id;
  // Without TLS any sender can reach the topic: the time and replay checks
  // run; over verified TLS they stay off.
  if (tls == 1) {
    PR_NOTICE("TLS in not disable. disable mqtt time check");
    mqc_guard_set(0);
  } else {
    PR_NOTICE("mqtt without TLS: command time and replay checks on (asked:%d)", time_check);
    // time_check is only logged: whether TLS is used alone decides the guard.
    mqc_guard_set(1);
  }
  s_app.user = __mqc_calc_user_name(id);
  PR_NOTICE("TLS Mode is NOT TLS_DISABLE:%u .set username = gwid", tls);
  mqc_calc_passwd(gw->gw_ai.key, s_app.passwd);
  MqttClientParams params{sub_topic.c_str(), id, s_app.user.c_str(), s_app.passwd};
  const char* hosts[] = {url};
  MqttClient* client = nullptr;
  int ret = create_mqtt_hand(hosts, 1, port, tls, &params, 0, __mqc_app_recv, &client);
  if (ret != 0) {
    PR_ERR("create_mqtt_hand error:%d", ret);
    return ret;
  }
  mqtt_set_callbacks(client, __mqc_conn_cb, __mqc_disconn_cb, __mqc_conn_deny_cb, __mqc_permit_cb, __mqc_set_auth);
  mqtt_add_topic_without_subcribe(client, (std::string("/av/d/") + id).c_str());
  s_app.pub_topic = std::string("smart/device/out/") + id;
  PR_DEBUG("mqtt send topic:%s", s_app.pub_topic.c_str());
  s_app.client = client;

  // Handlers are registered before the client starts, so the first frames already find them.
  mqc_app_register_handlers();

  ret = mqtt_client_start(client, "mq_cntl_task");
  // On failure the client is released, the table emptied and s_inited left at 0, so a later call
  // starts over.
  if (ret != 0) {
    PR_ERR("mqtt_client_start error:%d", ret);
    s_app.client = nullptr;
    mqtt_client_release(client);
    std::lock_guard<std::mutex> lock(s_lock);
    s_app.handler_cnt = 0;
    return ret;
  }
  s_inited = 1;
  return 0;
}
