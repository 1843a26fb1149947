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
//            {"op": "clock", "advance": S},
//            {"op": "video_msg", "frames": F, "snapshot": J, "message": OUT}]}
// ("gwlog" is the gateway's log upload message: the device's "/tmp/orvi.log"
// under the simulated root DIR. "notify" uploads F as a notification file,
// prints "MESSAGE <json>", writes the signed snapshot address to OUT and
// reports it (offline here). "clock" moves the SDK time on by S seconds.
// "video_msg" feeds the ring buffer with the video access units of F (each
// a key flag byte, a little-endian u32 length and the data, fed over and
// over at 25 a second) and 20 ms audio frames, leaves a video message with
// the picture J and writes the notification it reports to OUT.)
// Every log line goes to standard output; each operation ends with
// "RESULT <op> <result> [<detail>]".
#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/notification/ipc_notification.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/video_msg/video_msg.h"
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

// The data points the notification module reports, in place of the cloud link.
struct Reported {
  std::mutex lock;
  std::condition_variable done;
  int dp = -1;
  std::string text;
};
Reported s_reported;

int TakeReport(uint8_t dp_id, const char* text, uint32_t len) {
  std::lock_guard<std::mutex> guard(s_reported.lock);
  s_reported.dp = dp_id;
  s_reported.text.assign(text, len);
  s_reported.done.notify_all();
  return 0;
}

struct AccessUnit {
  bool key;
  std::string data;
};

std::vector<AccessUnit> ReadUnits(const std::string& data) {
  std::vector<AccessUnit> units;
  size_t pos = 0;
  while (pos + 5 <= data.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    uint32_t len = p[1] | (p[2] << 8) | (p[3] << 16) | (static_cast<uint32_t>(p[4]) << 24);
    if (len == 0 || len > data.size() - pos - 5) break;
    units.push_back({p[0] != 0, data.substr(pos + 5, len)});
    pos += 5 + len;
  }
  if (pos != data.size()) units.clear();
  return units;
}

// A video message from the frames of a file through the real upload; the
// reported notification goes to a file (never to the output: it holds the key).
int RunVideoMsg(const cJSON* op, std::string* detail) {
  std::vector<AccessUnit> units = ReadUnits(ReadFile(Text(op, "frames")));
  std::string snapshot = ReadFile(Text(op, "snapshot"));
  if (units.empty() || snapshot.empty()) return -2;
  MediaInfo media{};
  media.channel_enable[0] = 1;
  media.video_fps[0] = 25;
  media.video_gop[0] = 25;
  media.video_bitrate[0] = RING_BUFFER_MAX_BITRATE;
  media.video_width[0] = 1280;
  media.video_height[0] = 720;
  media.video_codec[0] = 2;
  media.channel_enable[9] = 1;
  media.audio_codec[9] = 101;
  media.audio_sample[9] = 8000;
  media.audio_databits[9] = 16;
  media.audio_fps[9] = 25;
  if (orvi_ipc_ring_buffer_init(0, RING_BUFFER_MAX_BITRATE, 25, 10, nullptr) != 0 ||
      orvi_ipc_ring_buffer_init(9, 125, 25, 10, nullptr) != 0) {
    return -3;
  }
  notification_set_report_fn(TakeReport);
  int ret = orvi_ipc_video_msg_init(&media, VIDEO_MSG_AV, Number(op, "duration", 2));
  if (ret != 0) return ret;
  // Frame times start at the SDK clock and run on 40 ms a frame.
  uint64_t time_ms = uni_get_posix_time_ms();
  uint32_t n = 0;
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      const AccessUnit& unit = units[n % units.size()];
      orvi_ipc_ring_buffer_append_data_with_timestamp(0, reinterpret_cast<const uint8_t*>(unit.data.data()),
                                                      static_cast<uint32_t>(unit.data.size()),
                                                      unit.key ? ORVI_IPC_FRAME_I : ORVI_IPC_FRAME_P, n, time_ms);
      uint8_t audio[320];
      for (size_t k = 0; k < sizeof(audio); ++k) audio[k] = static_cast<uint8_t>(n + k);
      orvi_ipc_ring_buffer_append_data_with_timestamp(9, audio, sizeof(audio), ORVI_IPC_FRAME_AUDIO, n, time_ms);
      time_ms += 40;
    }
  };
  feed(30);   // a key frame and more before the message
  const auto* picture = reinterpret_cast<const uint8_t*>(snapshot.data());
  ret = -1;
  for (int tries = 0; tries < 3000 && ret != 0; ++tries) {
    ret = orvi_ipc_leave_video_msg(picture, static_cast<uint32_t>(snapshot.size()));
    if (ret != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string message;
  int dp = -1;
  // Frames in steps the reader keeps up with, until the message is reported.
  for (int round = 0; ret == 0 && round < 3000 && message.empty(); ++round) {
    feed(5);
    std::unique_lock<std::mutex> guard(s_reported.lock);
    if (s_reported.done.wait_for(guard, std::chrono::milliseconds(20), [] { return !s_reported.text.empty(); })) {
      message.swap(s_reported.text);
      dp = s_reported.dp;
    }
  }
  orvi_ipc_video_msg_uninit();
  notification_set_report_fn(nullptr);
  orvi_ipc_ring_buffer_release_all();
  if (ret != 0) return ret;
  if (message.empty()) return -4;
  FILE* f = fopen(Text(op, "message"), "w");
  if (f == nullptr) return -5;
  fputs(message.c_str(), f);
  fclose(f);
  *detail = std::to_string(dp);
  return 0;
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
    } else if (name == "video_msg") {
      ret = RunVideoMsg(op, &detail);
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
