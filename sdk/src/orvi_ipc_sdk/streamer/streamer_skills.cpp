// The cloud streamer's skills, made with cJSON and handed to the skill
// module as JSON members of the skills object.
#include "orvi_ipc_sdk/streamer/streamer_skills.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/skill/skill.h"

namespace {

// Builds one entry of the "videos" array from the given media channel, adding an empty "profileId"
// only when profile is set; the caller takes ownership of the returned object.
cJSON* VideoStream(const MediaInfo& media, int stream_type, int channel, bool profile) {
  cJSON* video = cJSON_CreateObject();
  cJSON_AddNumberToObject(video, "streamType", stream_type);
  cJSON_AddNumberToObject(video, "codecType", media.video_codec[channel]);
  cJSON_AddNumberToObject(video, "sampleRate", media.video_freq[channel]);
  if (profile) cJSON_AddStringToObject(video, "profileId", "");
  cJSON_AddNumberToObject(video, "width", media.video_width[channel]);
  cJSON_AddNumberToObject(video, "height", media.video_height[channel]);
  return video;
}

}  // namespace

int FillCloudGwSkills(const MediaInfo* media) {
  if (media == nullptr) return -1;
  cJSON* root = cJSON_CreateObject();
  cJSON* videos = cJSON_AddArrayToObject(root, "videos");
  // Stream types 2 and 4 match the main and sub bits of a streamer request; only the main entry
  // gets "profileId".
  cJSON_AddItemToArray(videos, VideoStream(*media, 2, ORVI_IPC_CHANNEL_VIDEO_MAIN, true));
  cJSON_AddItemToArray(videos, VideoStream(*media, 4, ORVI_IPC_CHANNEL_VIDEO_SUB, false));
  cJSON* audio = cJSON_CreateObject();
  cJSON_AddNumberToObject(audio, "codecType", media->audio_codec[ORVI_IPC_CHANNEL_AUDIO]);
  cJSON_AddNumberToObject(audio, "sampleRate", media->audio_sample[ORVI_IPC_CHANNEL_AUDIO]);
  cJSON_AddNumberToObject(audio, "dataBit", media->audio_databits[ORVI_IPC_CHANNEL_AUDIO]);
  // The channel count is sent as a fixed 1, whatever the media description holds.
  cJSON_AddNumberToObject(audio, "channels", 1);
  cJSON_AddItemToArray(cJSON_AddArrayToObject(root, "audios"), audio);
  // The tree is printed before it is deleted, so the text stays valid after cJSON_Delete; a failed
  // print yields -1.
  char* printed = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (printed == nullptr) return -1;
  // The members without the object's braces: the skill module adds them to
  // its own object.
  std::string members(printed + 1, strlen(printed) - 2);
  // The members were copied into the string, so the cJSON buffer can be freed here.
  cJSON_free(printed);
  PR_NOTICE("CLOUD GW skill info:%s", members.c_str());
  int on = 1;
  // Skill 5 is enabled first; if that fails, skill 6 is never attempted, so nothing is
  // half-registered in that case.
  if (orvi_ipc_skill_enable(ORVI_SKILL_CLOUD_GW, &on) != 0 ||
      orvi_ipc_skill_enable(ORVI_SKILL_EXTRA, members.c_str()) != 0) {
    return -1;
  }
  return 0;
}
