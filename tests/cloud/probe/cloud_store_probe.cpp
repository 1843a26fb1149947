// Drives the camera layer's cloud calls and the object-storage uploads of the
// SDK against the cloud twin, from the door's namespace (its hosts file names
// the twin). The tests run it with a JSON script:
//   {"store": DIR, "api": URL, "devId": ID, "key": SECRET,
//    "ops": [{"op": "config", "kind": 0, "detect": false},
//            {"op": "put", "kind": 0, "object": "a.bin", "file": F, "type": "media/av", "encrypt": false},
//            {"op": "append", "kind": 0, "object": "a.bin", "file": F, "position": 0},
//            {"op": "log", "file": F}, {"op": "calls"}, {"op": "ai", "url": U, "file": F},
//            {"op": "gwlog", "uuid": ID, "root": DIR},
//            {"op": "notify", "file": F, "suffix": "jpeg", "encrypt": false, "address": OUT},
//            {"op": "clock", "advance": S}]}
// ("gwlog" is the gateway's log upload message: the device's "/tmp/orvi.log"
// under the simulated root DIR. "notify" uploads F as a notification file,
// prints "MESSAGE <json>", writes the signed snapshot address to OUT and
// reports it (offline here). "clock" moves the SDK time on by S seconds.)
// Every log line goes to standard output; each operation ends with
// "RESULT <op> <result> [<detail>]".
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/notification/ipc_notification.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "platform/HostControl.h"

namespace {

void Print(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const char* Text(const cJSON* op, const char* name, const char* fallback = "") {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(op, name);
  return cJSON_IsString(item) ? item->valuestring : fallback;
}

int Number(const cJSON* op, const char* name, int fallback = 0) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(op, name);
  return cJSON_IsNumber(item) ? item->valueint : fallback;
}

void Copy(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }

// Every call of the camera layer once, with texts that need escaping.
int RunCalls() {
  const char* id = get_gw_cntl()->gw_if.id;
  int failed = 0;
  cJSON* r = nullptr;
  auto take = [&](const char* what, int ret) {
    printf("CALL %s %d\n", what, ret);
    if (ret != 0) ++failed;
    cJSON_Delete(r);
    r = nullptr;
  };
  take("log_ipc", httpc_ipc_log_up(HTTPC_IPC_LOG_KIND_IPC, "C:\\src\\cam\\motion.c", 42, "value \"%d\"", 7));
  take("log_p2p", httpc_ipc_log_up(HTTPC_IPC_LOG_KIND_P2P, "/src/p2p.c", 1, "%s", "p2p line"));
  take("p2p_cfg", httpc_ipc_p2p_cfg_get_v20(id, 3, &r));
  take("passwd", httpc_ipc_p2p_passwd_update_v10(id, "pa\"ss\\word"));
  take("notify_start", httpc_ipc_cloud_storage_event_notify_v10(id, 0, "{\"eventId\":1,\"note\":\"a\\\"b\"}", &r));
  take("notify_stop", httpc_ipc_cloud_storage_event_notify_v10(id, 1, "{\"eventId\":1}", &r));
  take("notify_report", httpc_ipc_cloud_storage_event_notify_v10(id, 2, "{\"eventId\":2}", &r));
  take("oss_cfg", httpc_ipc_oss_storage_cfg_get_v10(id, &r));
  take("self_oss", httpc_ipc_get_self_oss_info_v10(id, true, &r));
  take("storage_v2", httpc_ipc_storage_config_get_v2(id, false, &r));
  take("storage_v2_preset", httpc_ipc_storage_config_get_v2(id, true, &r));
  take("ai_storage", httpc_ipc_ai_storage_config_get_v2(id, &r));
  take("face_storage", httpc_ipc_ai_face_storage_config_get_v3(id, &r));
  take("ai_cfg_v1", httpc_ipc_ai_config_get_v1(id, &r));
  take("ai_cfg_v2", httpc_ipc_ai_config_get_v2(id, 5, &r));
  take("detect_report", httpc_ipc_ai_detect_msg_report_v1(id, "person \"at\" door"));
  take("face_all", httpc_ipc_ai_face_all_get_v2(id, &r));
  take("face_signed", httpc_ipc_ai_face_signed_report_v2(id, "face 1"));
  take("face_new", httpc_ipc_ai_new_face_report_v2(id, "face 2", &r));
  take("preset_add", httpc_ipc_preset_set(id, 0, "{\"x\":1}", &r));
  take("preset_delete", httpc_ipc_preset_set(id, 1, "p1", &r));
  take("preset_list", httpc_ipc_preset_set(id, 2, "", &r));
  take("restriction", httpc_get_restriction_config_v10(id, &r));
  int bad = httpc_ipc_preset_set(id, 3, "x", &r);
  printf("CALL preset_bad %d\n", bad);
  return failed == 0 && bad == -2 ? 0 : -1;
}

// One notification file, its message and its signed address.
int RunNotify(const cJSON* op, std::string* detail) {
  std::string data = ReadFile(Text(op, "file"));
  NotifyMessage* msg = notification_message_malloc(1);
  if (msg == nullptr) return -1;
  uint32_t now = uni_get_posix_time();
  int ret = notification_content_upload_from_buffer_generic(
      now, Text(op, "suffix", "jpeg"), reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
      cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(op, "encrypt")) ? 1 : 0, msg);
  if (ret == 0) {
    char* text = notification_message_render_with_time(msg, 0);
    printf("MESSAGE %s\n", text != nullptr ? text : "");
    Free(text);
    const char* out = Text(op, "address");
    if (out[0] != '\0') {
      static char address[NOTIFY_ADDRESS_MAX];
      ret = notification_snapshot_address(uni_get_posix_time(), 0, address, sizeof(address));
      FILE* f = fopen(out, "w");
      if (f != nullptr) {
        fputs(address, f);
        fclose(f);
      }
      // No command link here: the report is built, logged masked and refused.
      int reported = notification_snapshot_message_upload(185, 0, 5);
      *detail = std::to_string(reported);
    }
  }
  notification_message_free(msg);
  return ret;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCRIPT.json\n", argv[0]);
    return 2;
  }
  std::string script_text = ReadFile(argv[1]);
  cJSON* script = cJSON_Parse(script_text.c_str());
  if (script == nullptr) {
    fprintf(stderr, "script does not parse\n");
    return 2;
  }
  mem_pool_setup();
  uni_log_init(LOG_LEVEL_TRACE, 1024, Print);
  uni_set_posix_time(static_cast<uint32_t>(time(nullptr)), 1);
  const char* store = Text(script, "store");
  const uint8_t store_key[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (ws_db_init(store, store_key, 16) != 0) {
    fprintf(stderr, "store %s\n", store);
    return 2;
  }
  orvi_tls_load_ca_setting(store);
  GwCntl* gw = get_gw_cntl();
  Copy(gw->gw_if.id, sizeof(gw->gw_if.id), Text(script, "devId"));
  Copy(gw->gw_ai.key, sizeof(gw->gw_ai.key), Text(script, "key"));
  Copy(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), Text(script, "api"));
  httpc_ipc_log_up_init();
  cloud_storage_init();

  static CloudStorageCfg cfg;
  int failures = 0;
  const cJSON* op = nullptr;
  cJSON_ArrayForEach(op, cJSON_GetObjectItemCaseSensitive(script, "ops")) {
    std::string name = Text(op, "op");
    int ret = -1;
    std::string detail;
    if (name == "config") {
      ret = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(op, "detect"))
                ? cloud_get_detect_storage_config(&cfg, Number(op, "kind"))
                : cloud_get_storage_config(&cfg, Number(op, "kind"));
      detail = cfg.provider;
    } else if (name == "put" || name == "append") {
      std::string data = ReadFile(Text(op, "file"));
      uint8_t* out = nullptr;
      uint32_t out_len = 0;
      const uint8_t* body = reinterpret_cast<const uint8_t*>(data.data());
      uint32_t len = static_cast<uint32_t>(data.size());
      ret = 0;
      if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(op, "encrypt"))) {
        ret = cloud_encrypt_pic_with_random_iv(body, len, &out, &out_len, nullptr);
        body = out;
        len = out_len;
      }
      if (ret == 0 && name == "put") {
        ret = cloud_put_data_to_file("https", &cfg, Number(op, "kind"), Text(op, "object"), body, len,
                                     Text(op, "type", "application/octet-stream"));
      } else if (ret == 0) {
        ret = cloud_append_post_data_to_file("https", &cfg, Number(op, "kind"), Text(op, "object"), body, len,
                                             static_cast<uint32_t>(Number(op, "position")));
      }
      Free(out);
    } else if (name == "log") {
      CloudLogObject object{};
      ret = cloud_upload_log_file(Text(op, "file"), &object);
      detail = object.name;
    } else if (name == "gwlog") {
      Plat_SetRoot(Text(op, "root"));
      std::string uuid = Text(op, "uuid");
      MessageInfo msg{};
      msg.msgDataLen = uuid.size() + 1;
      msg.pMsgData = Malloc(msg.msgDataLen);
      if (msg.pMsgData != nullptr) memcpy(msg.pMsgData, uuid.c_str(), msg.msgDataLen);
      __gw_upload_log_cb(&msg);
      ret = msg.pMsgData != nullptr ? 0 : -1;
    } else if (name == "notify") {
      ret = RunNotify(op, &detail);
    } else if (name == "clock") {
      uni_set_posix_time(uni_get_posix_time() + static_cast<uint32_t>(Number(op, "advance")), 1);
      ret = 0;
    } else if (name == "calls") {
      ret = RunCalls();
    } else if (name == "ai") {
      std::string data = ReadFile(Text(op, "file"));
      AiPostHeaders headers{get_gw_cntl()->gw_if.id, "md5", 1700000000123ull, "0123abcd", "sess-1", "person"};
      ret = post_data_to_ai_server(Text(op, "url"), &headers, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<uint32_t>(data.size()));
    }
    printf("RESULT %s %d %s\n", name.c_str(), ret, detail.c_str());
    fflush(stdout);
    if (ret != 0 && !cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(op, "may_fail"))) ++failures;
  }
  cJSON_Delete(script);
  return failures == 0 ? 0 : 1;
}
