// Texts of cloud event storage for the cloud API.
#include "orvi_ipc_sdk/cloud_storage/cs_json.h"

#include <cjson/cJSON.h>

#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/json/uni_json.h"
#include "orvi_base/log/uni_log.h"


// The media description is built as its own cJSON object and printed, and that text is stored as
// the string "payloadInfo", so the outer JSON carries escaped JSON inside a string rather than a
// nested object.
char* cs_start_notice(const MediaInfo* media, uint32_t start, uint32_t mtu, const char* md5) {
  if (media == nullptr || md5 == nullptr) return nullptr;
  cJSON* payload = cJSON_CreateObject();
  if (payload == nullptr) return nullptr;
  cJSON_AddNumberToObject(payload, "v", 1);
  // Codecs go out as decimal text, so a codec value of 5 becomes "5", while fps, width and height
  // stay numbers.
  cJSON_AddStringToObject(payload, "vType", std::to_string(media->video_codec[ORVI_IPC_CHANNEL_VIDEO_MAIN]).c_str());
  cJSON_AddNumberToObject(payload, "vFps", media->video_fps[ORVI_IPC_CHANNEL_VIDEO_MAIN]);
  cJSON_AddNumberToObject(payload, "vWide", media->video_width[ORVI_IPC_CHANNEL_VIDEO_MAIN]);
  cJSON_AddNumberToObject(payload, "vHigh", media->video_height[ORVI_IPC_CHANNEL_VIDEO_MAIN]);
  // Only an exact 1 enables the audio members; any other value leaves all four out.
  if (media->channel_enable[ORVI_IPC_CHANNEL_AUDIO] == 1) {
    cJSON_AddStringToObject(payload, "aType", std::to_string(media->audio_codec[ORVI_IPC_CHANNEL_AUDIO]).c_str());
    cJSON_AddNumberToObject(payload, "aSampling", media->audio_sample[ORVI_IPC_CHANNEL_AUDIO]);
    cJSON_AddNumberToObject(payload, "aBitwide", media->audio_databits[ORVI_IPC_CHANNEL_AUDIO]);
    cJSON_AddNumberToObject(payload, "aChannels", media->audio_channel[ORVI_IPC_CHANNEL_AUDIO]);
  }
  // payload is not touched after this call; if either info or root is null, both are released and
  // null is returned.
  char* info = uni_json_print_free(payload);
  cJSON* root = cJSON_CreateObject();
  if (info == nullptr || root == nullptr) {
    Free(info);
    cJSON_Delete(root);
    return nullptr;
  }
  cJSON_AddNumberToObject(root, "startTime", start);
  cJSON_AddStringToObject(root, "payloadInfo", info);
  Free(info);
  cJSON_AddNumberToObject(root, "mtu", mtu);
  cJSON_AddStringToObject(root, "enKeyMd5", md5);
  return uni_json_print_free(root);
}

char* cs_end_notice(uint32_t start, uint32_t end) {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  cJSON_AddNumberToObject(root, "startTime", start);
  cJSON_AddNumberToObject(root, "endTime", end);
  return uni_json_print_free(root);
}

char* cs_event_json(uint32_t start, uint32_t end, uint32_t type, const char* source_json) {
  cJSON* source = nullptr;
  if (source_json != nullptr) {
    // The final 1 requires the text to end right after the value, so "{}x" is refused along with
    // broken JSON.
    source = cJSON_ParseWithOpts(source_json, nullptr, 1);
    if (source == nullptr) {
      // Only the length of the text goes to the log, not the text itself.
      PR_ERR("sourceId does not parse <%u chars>", static_cast<unsigned>(std::string(source_json).size()));
      return nullptr;
    }
  }
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    // source is not yet attached to root here, so it has to be released on its own.
    cJSON_Delete(source);
    return nullptr;
  }
  cJSON_AddNumberToObject(root, "v", 2);
  cJSON_AddNumberToObject(root, "startTime", start);
  cJSON_AddNumberToObject(root, "endTime", end);
  cJSON_AddNumberToObject(root, "eventType", type);
  // Once added, source belongs to root and is freed with it; a null source_json simply leaves
  // "sourceId" out.
  if (source != nullptr) cJSON_AddItemToObject(root, "sourceId", source);
  return uni_json_print_free(root);
}
