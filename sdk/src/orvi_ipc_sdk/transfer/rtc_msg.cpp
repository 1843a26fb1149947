// MQTT protocol 302 (see rtc_msg.h).
#include "orvi_ipc_sdk/transfer/rtc_msg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

namespace {
// Atomic, so the hook can be set from one thread while another parses.
std::atomic<OrviRtcSignalingHook> g_hook{nullptr};
}  // namespace

void orvi_ipc_set_rtc_signaling_hook(OrviRtcSignalingHook hook) { g_hook = hook; }

int orvi_ipc_rtc_msg_parse(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("root_json is null");
    return -1;
  }
  cJSON* data = cJSON_GetObjectItem(root, "data");
  if (data == nullptr) {
    PR_ERR("data failed");
    return -1;
  }
  // The data member is reprinted as compact JSON, and the hook gets its length without the
  // terminating NUL. The text is freed once the hook returns. With no hook set, the message is
  // still taken and the call returns 0.
  char* text = cJSON_PrintUnformatted(data);
  if (text == nullptr) return -1;
  PR_DEBUG("%s", text);
  OrviRtcSignalingHook hook = g_hook.load();
  if (hook != nullptr) hook(gw_cntl_get_dev_id(), text, static_cast<int>(strlen(text)));
  free(text);
  return 0;
}
