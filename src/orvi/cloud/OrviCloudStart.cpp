// The cloud start-up of the door station: runs once from the start-up
// sequence when the cloud switch is on.
#include "orvi/cloud/OrviCloudStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Common/Cipher.h"
#include "Common/DeviceConfig.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "Media/Video.h"
#include "orvi/OrviAppState.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviNet.h"
#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi/cloud/OrviDataPoints.h"
#include "orvi/cloud/OrviSdHooks.h"
#include "orvi/cloud/OrviP2p.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/video_msg/video_msg.h"
#include "platform/Paths.h"


namespace {

constexpr int kIdentityBlock = 64;
constexpr uint32_t kMaxP2pUsers = 6;
constexpr int kRingSeconds = 5;
// Pause after the first refused skill upload; each further refusal doubles
// it up to five minutes.
constexpr int kSkillRetryFirstMs = 2000;
constexpr int kSkillRetryMaxMs = 300000;

// A decrypted block must hold a terminated printable text of 1..max characters.
int TakeText(const uint8_t* plain, size_t max, char* out) {
  size_t n = strnlen(reinterpret_cast<const char*>(plain), kIdentityBlock);
  if (n == 0 || n > max) return -1;
  for (size_t i = 0; i < n; ++i) {
    if (!isprint(plain[i])) return -1;
  }
  memcpy(out, plain, n);
  out[n] = '\0';
  return 0;
}

// The skills upload with its retries, beside the application thread's
// later steps.
void* SkillUploadThread(void*) {
  SetThreadName("skill_upload");
  Orvi_UploadSkillsUntilDone(orvi_ipc_upload_skills, [](int ms) { SleepMs(ms); });
  return nullptr;
}

void* CloudAppThread(void*) {
  SetThreadName("orvi_app");
  OrviAppState* state = Orvi_GetAppState();
  SaveFwVersion();
  snprintf(state->resource_root, sizeof(state->resource_root), "%s", ".");
  int reboots = IPC_APP_get_reboot_times();
  Orvi_WriteConfigNumber("rebootcnt", reboots + 1);
  printf("set_reboot_times:%d\r\n", reboots + 1);
  Orvi_LoadDataPointSettings();
  while (!Orvi_GetMqttStatus()) SleepMs(1000);
  IPC_APP_sd_storage_init(state->sd_path);
  Orvi_P2pInit(state->max_p2p_users);
  // Cloud event storage: the order and credentials come from the cloud; the
  // app's IoT events take their snapshot from the door.
  orvi_ipc_cloud_storage_set_snapshot_fn(IPC_APP_get_snapshot);
  int storage_ret = orvi_ipc_cloud_storage_init(Orvi_GetMediaInfo(), Orvi_StorageCryptoHooks());
  if (storage_ret != 0) {
    printf("Err:orvi_ipc_cloud_storage_init fails. %d\r\n", storage_ret);
  } else {
    printf("Dbg:cloud storage inited\r\n");
  }
  // Video messages (audio and video, 10 s) and the app's doorbell answers.
  orvi_ipc_video_msg_set_doorbell_cb(IPC_APP_doorbell_status_cb);
  int msg_ret = orvi_ipc_video_msg_init(Orvi_GetMediaInfo(), VIDEO_MSG_AV, 10);
  if (msg_ret != 0) {
    printf("Err:orvi_ipc_video_msg_init fails. %d\r\n", msg_ret);
  } else {
    printf("Dbg:video msg inited\r\n");
  }
  IPC_APP_Sync_Utc_Time();
  // A cloud that refuses the skills is asked again after growing pauses (up
  // to five minutes): that goes on on a thread of its own, so that the
  // motion-event thread starts now and not after the cloud took the skills.
  if (CreateDetachedThread(SkillUploadThread, nullptr, "skill upload") != 0) orvi_ipc_upload_skills();
  Orvi_StartMotionEventThread();
  for (;;) SleepMs(10000);
  return nullptr;
}

}  // namespace

int Orvi_SdkStart(const OrviSdkStartCalls& calls) {
  OrviAppState* state = Orvi_GetAppState();
  printf("Dbg:SDK Version:%s\r\n", orvi_ipc_get_sdk_info());
  mkdir(Plat_Path(kCloudStoragePath).c_str(), 0755);

  memset(state->storage_path, 0, sizeof(state->storage_path));
  memset(state->uuid, 0, sizeof(state->uuid));
  memset(state->auth_key, 0, sizeof(state->auth_key));
  memset(state->product_id, 0, sizeof(state->product_id));
  snprintf(state->storage_path, sizeof(state->storage_path), "%s", kCloudStoragePath);
  snprintf(state->upgrade_image_path, sizeof(state->upgrade_image_path), "%s", "/mnt/sdcard/doorpanel.bin");
  snprintf(state->sd_path, sizeof(state->sd_path), "%s", "/mnt/sdcard/");
  state->product_id_configured = static_cast<uint8_t>(Orvi_ChooseProductId(GetVPID(), state->product_id));

  // A Wi-Fi network configured on the door itself keeps the cloud off.
  if (dev_wf_get_station_ssid()[0] != '\0') {
    printf("Dbg:Local Wifi exist\r\n");
    return -7;
  }
  if (Orvi_ReadDeviceBin(state->uuid, state->auth_key) != 0) {
    memset(state->uuid, 0, sizeof(state->uuid));
    memset(state->auth_key, 0, sizeof(state->auth_key));
    printf("Dbg:No UUID exist\r\n");
    return -7;
  }
  snprintf(state->firmware_version, sizeof(state->firmware_version), "%s", kCloudFirmwareVersion);
  state->max_p2p_users = kMaxP2pUsers;

  MediaInfo* media = Orvi_GetMediaInfo();
  Orvi_FillMediaInfo(media);
  // A ring buffer that cannot be set up is logged there and the start-up goes
  // on: the application thread still applies the settings kept for the door.
  calls.init_ring_buffers(media);
  IPC_APP_Notify_Event(0);

  IpcInitInfo info;
  memset(&info, 0, sizeof(info));
  memcpy(info.storage_path, state->storage_path, sizeof(info.storage_path));
  memcpy(info.product_key, state->product_id, sizeof(info.product_key));
  memcpy(info.uuid, state->uuid, sizeof(info.uuid));
  memcpy(info.auth_key, state->auth_key, sizeof(info.auth_key));
  memcpy(info.firmware_version, state->firmware_version, sizeof(info.firmware_version));
  snprintf(info.module_text, sizeof(info.module_text), "%s", "orvi_ipc");
  Orvi_FillCallbacks(&info);
  Orvi_RegisterWifiHooks();
  // The SDK resolves its storage path through the device root.
  std::string storage = Plat_Path(state->storage_path);
  snprintf(info.storage_path, sizeof(info.storage_path), "%s", storage.c_str());
  // The SDK logs its own failures; a part of it that did not come up refuses
  // what is asked of it later.
  int ret = calls.init_sdk(&info);
  if (ret != 0) printf("Err:orvi_ipc_init_sdk fails. %d\r\n", ret);
  ret = calls.start_sdk(1, nullptr);
  if (ret != 0) printf("Err:orvi_ipc_start_sdk fails. %d\r\n", ret);
  calls.set_log_level(0);
  return 0;
}

int Orvi_InitRingBuffers(const MediaInfo* media) {
  OrviAppState* state = Orvi_GetAppState();
  if (state->ring_buffers_ready.load()) {
    printf("Dbg:The Ring Buffer Is Already Inited\r\n");
    return 0;
  }
  for (int channel = 0; channel < ORVI_IPC_CHANNEL_MAX; ++channel) {
    uint32_t enable = media->channel_enable[channel];
    printf("Dbg:init ring buffer Channel:%d Enable:%u\r\n", channel, enable);
    if (enable != 1) continue;
    int ret;
    if (channel < ORVI_IPC_VIDEO_CHANNEL_MAX) {
      printf("Dbg:video_bitrate %u, video_fps %u\r\n", media->video_bitrate[channel], media->video_fps[channel]);
      ret = orvi_ipc_ring_buffer_init(channel, media->video_bitrate[channel], media->video_fps[channel], kRingSeconds,
                                      nullptr);
    } else {
      printf("Dbg:audio_sample %u, audio_databits %u, audio_fps %u\r\n", media->audio_sample[channel],
             media->audio_databits[channel], media->audio_fps[channel]);
      uint32_t rate = media->audio_sample[channel] * media->audio_databits[channel] / 1024;
      ret = orvi_ipc_ring_buffer_init(channel, rate, media->audio_fps[channel], 0, nullptr);
    }
    if (ret != 0) {
      printf("Err:init ring buffer fails. %d %d\r\n", channel, ret);
      return -3;
    }
    printf("Dbg:init ring buffer success. channel:%d\r\n", channel);
  }
  state->ring_buffers_ready = 1;
  return 0;
}

int IPC_APP_get_reboot_times() {
  int reboots = Orvi_ReadConfigNumber("rebootcnt", 0);
  printf("get reboot times(%d)\r\n", reboots);
  return reboots;
}

int Orvi_UploadSkillsUntilDone(int (*upload)(), void (*sleep_ms)(int)) {
  int tries = 1;
  for (int pause = kSkillRetryFirstMs; upload() != 0; ++tries) {
    printf("Err:skill upload refused, next try in %d s\r\n", pause / 1000);
    sleep_ms(pause);
    pause = pause >= kSkillRetryMaxMs / 2 ? kSkillRetryMaxMs : pause * 2;
  }
  return tries;
}

int Orvi_ChooseProductId(const char* vpid, char* out) {
  memset(out, 0, 17);
  if (vpid != nullptr && strlen(vpid) >= 16) {
    memcpy(out, vpid, 16);
    return 1;
  }
  memcpy(out, kDefaultProductId, 16);
  return 0;
}

int Orvi_ReadDeviceBin(char* uuid, char* auth_key) {
  FILE* file = fopen(Plat_Path(kDeviceBinFile).c_str(), "rb");
  if (file == nullptr) return -7;
  uint8_t blocks[2 * kIdentityBlock];
  size_t got = fread(blocks, 1, sizeof(blocks), file);
  fclose(file);
  if (got != sizeof(blocks)) return -7;
  uint8_t plain[2][kIdentityBlock + 1];
  memset(plain, 0, sizeof(plain));
  if (Cipher_DesDecrypt(blocks, plain[0], kIdentityBlock) != 1 ||
      Cipher_DesDecrypt(blocks + kIdentityBlock, plain[1], kIdentityBlock) != 1) {
    return -7;
  }
  int ok = TakeText(plain[0], 25, uuid) == 0 && TakeText(plain[1], 32, auth_key) == 0;
  memset(plain, 0, sizeof(plain));
  return ok ? 0 : -7;
}

void Orvi_FillMediaInfo(MediaInfo* media) {
  memset(media, 0, sizeof(*media));
  uint32_t codec = GetVideoEncodeType() == 1 ? ORVI_IPC_CODEC_VIDEO_H265 : ORVI_IPC_CODEC_VIDEO_H264;
  const struct {
    int channel;
    uint32_t bitrate, width, height;
  } video[] = {{ORVI_IPC_CHANNEL_VIDEO_MAIN, 1024, 1280, 720}, {ORVI_IPC_CHANNEL_VIDEO_SUB, 512, 640, 360}};
  for (const auto& v : video) {
    media->channel_enable[v.channel] = 1;
    media->video_fps[v.channel] = 25;
    media->video_gop[v.channel] = 25;
    media->video_bitrate[v.channel] = v.bitrate;
    media->video_width[v.channel] = v.width;
    media->video_height[v.channel] = v.height;
    media->video_freq[v.channel] = 90000;
    media->video_codec[v.channel] = codec;
  }
  int audio = ORVI_IPC_CHANNEL_AUDIO;
  media->channel_enable[audio] = 1;
  media->audio_codec[audio] = ORVI_IPC_CODEC_AUDIO_PCM;
  media->audio_fps[audio] = 25;
  media->audio_sample[audio] = 8000;
  media->audio_databits[audio] = 16;
  media->audio_channel[audio] = 0;
}

void IPC_APP_net_state_notify(int status) {
  printf("Dbg:Net status change to:%d\r\n", status);
  OrviAppState* state = Orvi_GetAppState();
  if (status == 7 || status == 11) {
    state->mqtt_online = 1;
    IPC_APP_Notify_Event(4);
    printf("Dbg:mqtt is online\r\n");
  } else if (status == 12) {
    state->mqtt_online = 0;
    IPC_APP_Notify_Event(0);
    printf("Dbg:\r\n----mqtt is offline, s_mqtt_status:%u ConnectType:%d\r\n\r\n", state->mqtt_online.load(),
           GetNetworkMode());
  }
  fflush(stdout);
}

int Orvi_CloudStart() {
  const OrviSdkStartCalls sdk = {Orvi_InitRingBuffers, orvi_ipc_init_sdk, orvi_ipc_start_sdk, orvi_ipc_set_log_level};
  int ret = Orvi_SdkStart(sdk);
  fflush(stdout);
  if (ret != 0) return ret;
  return CreateDetachedThread(CloudAppThread, nullptr, "cloud application");
}
