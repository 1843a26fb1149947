// The capture thread: each microphone frame goes to the cloud, the MP4
// writer and (in 1024-sample blocks) the AAC encoder while recording, RTSP,
// and the SIP audio socket while a SIP call talks. Every consumer copies.
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "AACEncode.h"
#include "Audio.h"
#include "AudioState.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "mi/mi_ai.h"
#include "mp4Encode.h"
#include "platform/Clock.h"
#include "sip/SIPCall.h"

namespace {
constexpr MI_AUDIO_DEV kAiDevice = 0;
constexpr MI_AI_CHN kAiChannel = 0;
constexpr int kCloudAudioChannel = 9;
constexpr uint32_t kCloudAudioFrame = 3;
constexpr long kReadRetryMs = 10;

const AudioCaptureConsumers kSystemConsumers = {
    Orvi_GetMqttStatus, Orvi_PutFrame,      IsMP4Recording,     MP4EncoderSendFrame,
    AACEncoderPushData, RTSPPushAudioFrame, SIP_SendAudioFrame, GetMediaStatus,
};
std::atomic<const AudioCaptureConsumers*> consumers{&kSystemConsumers};
std::atomic<uint8_t> capture_running{0};
pthread_t capture_thread;
bool capture_started = false;

// The running cut of the capture stream into encoder blocks (capture thread only).
uint8_t block[kAACEncoderBlockBytes * 2];
size_t block_fill = 0;

uint64_t WallClockMicroseconds() {
  struct timeval now;
  Plat_GetClock(&now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void* AiGetFrameThread(void*) {
  SetThreadName("AiGetFrameThread");
  while (capture_running) {
    MI_AUDIO_Frame_t frame;
    memset(&frame, 0, sizeof(frame));
    if (MI_AI_GetFrame(kAiDevice, kAiChannel, &frame, nullptr, -1) != MI_SUCCESS) {
      // A failing input would answer at once: try again shortly, not in a busy loop.
      SleepMs(kReadRetryMs);
      continue;
    }
    AudioCaptureHandleFrame(static_cast<const uint8_t*>(frame.apVirAddr[0]), frame.u32Len[0], frame.u64TimeStamp);
    MI_AI_ReleaseFrame(kAiDevice, kAiChannel, &frame, nullptr);
  }
  return nullptr;
}
}  // namespace

void AudioCaptureSetConsumers(const AudioCaptureConsumers* replacement) {
  consumers = replacement ? replacement : &kSystemConsumers;
}

void AudioCaptureHandleFrame(const uint8_t* data, uint32_t length, uint64_t timestamp) {
  if (data == nullptr || length == 0) return;
  const AudioCaptureConsumers* use = consumers;
  if (use->mqtt_online()) {
    uint64_t now = WallClockMicroseconds();
    MediaFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.type = kCloudAudioFrame;
    frame.data = data;
    frame.size = length;
    frame.pts = now;
    frame.timestamp = now;
    use->cloud_frame(kCloudAudioChannel, &frame);
  }
  if (use->is_recording()) {
    use->mp4_frame(kMP4FramePCM, data, length, timestamp);
    size_t take = length < sizeof(block) - block_fill ? length : sizeof(block) - block_fill;
    memcpy(block + block_fill, data, take);
    block_fill += take;
    while (block_fill >= kAACEncoderBlockBytes) {
      LockAACEncoder();
      use->aac_block(block, kAACEncoderBlockBytes);
      UnlockAACEncoder();
      memmove(block, block + kAACEncoderBlockBytes, block_fill - kAACEncoderBlockBytes);
      block_fill -= kAACEncoderBlockBytes;
    }
  } else {
    // A recording's encoder input starts on a fresh block.
    block_fill = 0;
  }
  use->rtsp_audio(data, length);
  if (use->media_status() == TALKING_SIP) {
    use->sip_audio(data, length, static_cast<uint32_t>(timestamp), static_cast<uint32_t>(timestamp >> 32));
  }
}

int AudioCaptureStart() {
  if (capture_started) return 0;
  capture_running = 1;
  if (pthread_create(&capture_thread, nullptr, AiGetFrameThread, nullptr) != 0) {
    capture_running = 0;
    LOG_ERROR("create AiGetFrameThread failed");
    return -1;
  }
  capture_started = true;
  return 0;
}

void AudioCaptureStop() {
  capture_running = 0;
  if (!capture_started) return;
  pthread_join(capture_thread, nullptr);
  capture_started = false;
}
