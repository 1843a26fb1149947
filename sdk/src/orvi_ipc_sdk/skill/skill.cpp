// Device skills: module values set at start-up, printed with cJSON into one
// object (the printer escapes it once as the "skill" string of
// the request, the same bytes as escaping the quotes by hand).
#include "orvi_ipc_sdk/skill/skill.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "orvi_base/json/uni_json.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"

namespace {

constexpr int kIntSkills = 10;

struct SkillState {
  std::mutex lock;
  int values[kIntSkills] = {0};
  char extra[ORVI_SKILL_EXTRA_MAX + 1] = {0};
};

SkillState g;
std::atomic<int (*)(const char*)> g_upload{nullptr};

// The order the cloud reads them in.
const struct {
  int number;
  const char* key;
} kOrder[] = {
    {ORVI_SKILL_AI_DETECT, "aiDetect"},         {ORVI_SKILL_CLOUD_GW, "cloudGW"},
    {ORVI_SKILL_CLOUD_STORAGE, "cloudStorage"}, {ORVI_SKILL_DOORBELL_STORAGE, "doorbellStorage"},
    {ORVI_SKILL_LOCAL_STORAGE, "localStorage"}, {ORVI_SKILL_LOW_POWER, "lowPower"},
    {ORVI_SKILL_WEBRTC, "webrtc"},              {ORVI_SKILL_P2P, "p2p"},
    {ORVI_SKILL_PX, "px"},
};

// Length of the object once escaped as a string value, without the outer quotes.
size_t EscapedLength(const cJSON* object) {
  char* text = cJSON_PrintUnformatted(object);
  if (text == nullptr) return static_cast<size_t>(-1);
  size_t n = strlen(text);
  for (const char* p = text; *p != '\0'; ++p) n += (*p == '"' || *p == '\\') ? 1 : 0;
  cJSON_free(text);
  return n;
}

int CloudUpload(const char* text) { return httpc_ipc_skill_update_v10(gw_cntl_get_dev_id(), text); }

}  // namespace

int orvi_ipc_skill_enable(int skill, const void* value) {
  if (skill < 0 || skill >= kIntSkills || value == nullptr) {
    PR_ERR("unknown skill(%d)", skill);
    return -2;
  }
  std::lock_guard<std::mutex> guard(g.lock);
  if (skill == ORVI_SKILL_EXTRA) {
    snprintf(g.extra, sizeof(g.extra), "%s", static_cast<const char*>(value));
  } else {
    memcpy(&g.values[skill], value, sizeof(int));
  }
  return 0;
}

char* orvi_ipc_skill_text(void) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "sdk_version", HTTPC_IPC_SDK_VERSION);
  std::string extra;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    for (const auto& entry : kOrder) {
      if (g.values[entry.number] != 0) cJSON_AddNumberToObject(root, entry.key, g.values[entry.number]);
    }
    extra = g.extra;
  }
  cJSON_AddNumberToObject(root, "video_num", orvi_ipc_ring_buffer_get_inited_num());
  if (uni_json_add_members(root, extra.c_str()) != 0) {
    PR_ERR("skill extra text is not JSON members, dropped");
    cJSON_Delete(root);
    return nullptr;
  }
  if (EscapedLength(root) >= ORVI_SKILL_TEXT_MAX) {
    PR_ERR("skill buf is not enough");
    cJSON_Delete(root);
    return nullptr;
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

int orvi_ipc_upload_skills(void) {
  char* text = orvi_ipc_skill_text();
  if (text == nullptr) return -2;
  PR_DEBUG("upload data: %s", text);
  int (*upload)(const char*) = g_upload.load();
  // The upload's own result, so that the caller can retry.
  int ret = upload != nullptr ? upload(text) : CloudUpload(text);
  if (ret != 0) PR_ERR("skill upload failed %d", ret);
  cJSON_free(text);
  return ret;
}

void orvi_ipc_skill_reset(void) {
  std::lock_guard<std::mutex> guard(g.lock);
  memset(g.values, 0, sizeof(g.values));
  g.extra[0] = '\0';
}

void orvi_ipc_skill_set_uploader(int (*upload)(const char* text)) { g_upload = upload; }
