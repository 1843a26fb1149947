// The AAC encoder worker and its queue.
#include "AACEncode.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "AACQueue.h"
#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "mp4Encode.h"
#include "platform/Clock.h"

namespace {
// This is the per-block output buffer size, which is also passed to faac as its output limit.
constexpr size_t kOutputBytes = 2048;
// A result no longer than the ADTS header holds no audio and is not recorded.
constexpr unsigned kAdtsHeaderBytes = 7;

std::mutex encoder_lock;
faacEncHandle encoder = nullptr;
std::atomic<int> encoder_queue{-1};
// The worker tests this flag on each pass. DeInitAACEncoder clears it before the join.
std::atomic<uint8_t> running{0};
pthread_t worker;
bool worker_started = false;

uint64_t NowMicroseconds() {
  struct timeval now;
  Plat_GetClock(&now);
  // For example, 12 s and 345 µs give 12000345.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void EncodeBlock(const uint8_t* data, uint32_t length) {
  // One block is 1024 samples; a shorter one is padded with silence by faac.
  uint32_t samples = length / 2 < 1024 ? length / 2 : 1024;
  unsigned char output[kOutputBytes];
  int bytes =
      faacEncEncode(encoder, reinterpret_cast<int32_t*>(const_cast<uint8_t*>(data)), samples, output, sizeof(output));
  // Frames encoded while no MP4 recording runs are discarded.
  if (bytes > static_cast<int>(kAdtsHeaderBytes) && IsMP4Recording()) {
    MP4EncoderSendFrame(kMP4FrameAAC, output, static_cast<size_t>(bytes), NowMicroseconds());
  }
}

void* AACEncodeThread(void*) {
  SetThreadName("AACEncodeThread");
  // Takes do not block, so the worker sleeps 10 ms after a block and 60 ms when the queue is
  // empty.
  while (running) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int taken = AACQueueTake(encoder_queue, kAACEncoderQueueId, &data, &length);
    if (taken > 0) {
      if (data != nullptr && length > 0) EncodeBlock(data, length);
      free(data);
      SleepMs(10);
    } else {
      SleepMs(60);
    }
  }
  return nullptr;
}
}  // namespace

// This is the same non-recursive mutex that InitAACEncoder and DeInitAACEncoder take, so calling
// them while holding it deadlocks.
void LockAACEncoder() { encoder_lock.lock(); }
void UnlockAACEncoder() { encoder_lock.unlock(); }

int InitAACEncoder() {
  std::lock_guard<std::mutex> guard(encoder_lock);
  // A second open is refused, and the existing encoder is kept.
  if (encoder != nullptr) return -1;
  unsigned long input_samples = 0, max_output = 0;
  // The encoder is opened for 8000 Hz mono, and faac reports its input samples and maximum output.
  encoder = faacEncOpen(8000, 1, &input_samples, &max_output);
  if (encoder == nullptr) {
    printf("faacEncOpen!\n");
    LOG_ERROR("faacEncOpen!\n");
    return -1;
  }
  LOG_INFO("nMaxOutputBytes = %lu nInputSamples = %lu", max_output, input_samples);
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = 48000;
  config->bandWidth = 0;
  config->quantqual = 50;
  // An outputFormat of 1 makes faac emit ADTS frames, each with its 7-byte header.
  config->outputFormat = 1;
  config->inputFormat = FAAC_INPUT_16BIT;
  faacEncSetConfiguration(encoder, config);
  // The flag is set before the worker is created, so its loop runs from the start.
  running = 1;
  int queue = AACQueueOpen(kAACEncoderQueueId);
  // The encoder stays open with no queue; AACEncoderPushData then returns at once.
  if (queue < 0) return 0;  // no worker: posts are dropped
  AACQueueDiscardStale(queue, kAACEncoderQueueId);
  encoder_queue = queue;
  if (pthread_create(&worker, nullptr, AACEncodeThread, nullptr) != 0) {
    // Without a reader the queue would only fill: posts are dropped instead.
    LOG_ERROR("create AACEncodeThread failed");
    AACQueueDrainAndRemove(encoder_queue.exchange(-1), kAACEncoderQueueId);
    return 0;
  }
  worker_started = true;
  return 0;
}

void DeInitAACEncoder() {
  std::lock_guard<std::mutex> guard(encoder_lock);
  // The flag is cleared and the worker joined before the queue is drained and the encoder closed,
  // so the worker never encodes with a closed encoder.
  running = 0;
  if (worker_started) {
    pthread_join(worker, nullptr);
    worker_started = false;
  }
  // Exchanging to -1 makes later pushes return before they touch a removed queue.
  int queue = encoder_queue.exchange(-1);
  if (queue >= 0) AACQueueDrainAndRemove(queue, kAACEncoderQueueId);
  if (encoder != nullptr) faacEncClose(encoder);
  encoder = nullptr;
}

void AACEncoderPushData(const uint8_t* data, size_t length) {
  // The queue id is read once, so the test and the post use the same value.
  int queue = encoder_queue;
  if (queue < 0) return;
  // A wait of 1 makes the post block while the queue is full, so a block is not dropped for lack
  // of room.
  AACQueuePost(queue, kAACEncoderQueueId, data, length, 1);
}

// The handle is read without the lock.
faacEncHandle GetAACEncoderHandle() { return encoder; }
