// The two faad2 decoders: the asynchronous one with its queue and worker, and
// the synchronous one of the tone thread.
#include "AACDecode.h"

#include <neaacdec.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AACQueue.h"
#include "Audio.h"
#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"

namespace {
std::mutex decoder_lock;
// Orders open and release, which come from the talk-back and the monitor
// threads; the worker never takes it.
std::mutex control_lock;
NeAACDecHandle async_decoder = nullptr;
std::atomic<int> decoder_queue{-1};
std::atomic<uint8_t> run_flag{0};
std::atomic<uint8_t> open_flag{0};
pthread_t worker;
bool worker_started = false;

NeAACDecHandle sync_decoder = nullptr;

// A decoder with the configuration every decoder here uses; null on failure.
NeAACDecHandle OpenDecoder(const uint8_t* data, uint32_t length) {
  NeAACDecHandle decoder = NeAACDecOpen();
  if (decoder == nullptr) return nullptr;
  NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
  config->defObjectType = LC;
  config->defSampleRate = 48000;
  config->outputFormat = FAAD_FMT_16BIT;
  config->dontUpSampleImplicitSBR = 1;
  NeAACDecSetConfiguration(decoder, config);
  unsigned long rate = 0;
  unsigned char channels = 0;
  if (data != nullptr && length > 0) {
    long result = NeAACDecInit(decoder, const_cast<unsigned char*>(data), length, &rate, &channels);
    if (result < 0) printf("NeAACDecInit failed %ld\n", result);
  }
  LOG_DEBUG("samplerate %lu, channels %d\n", rate, channels);
  return decoder;
}

int Decode(NeAACDecHandle decoder, const uint8_t* frame, uint32_t length, uint8_t* out, uint16_t* out_length) {
  if (decoder == nullptr || frame == nullptr || out == nullptr || out_length == nullptr) return -1;
  NeAACDecFrameInfo info;
  memset(&info, 0, sizeof(info));
  void* samples = NeAACDecDecode(decoder, &info, const_cast<unsigned char*>(frame), length);
  if (info.error != 0) {
    printf("%s\n", NeAACDecGetErrorMessage(info.error));
    return -1;
  }
  if (samples == nullptr || info.samples == 0) return 0;
  const auto* pcm = static_cast<const int16_t*>(samples);
  size_t bytes = 0;
  if (info.channels == 1) {
    bytes = info.samples * 2;
    if (bytes > kAACDecodeOutputBytes) bytes = kAACDecodeOutputBytes;
    memcpy(out, pcm, bytes);
  } else if (info.channels == 2) {
    // The left channel: every second sample, from the first.
    size_t count = info.samples / 2;
    if (count * 2 > kAACDecodeOutputBytes) count = kAACDecodeOutputBytes / 2;
    auto* mono = reinterpret_cast<int16_t*>(out);
    for (size_t i = 0; i < count; ++i) mono[i] = pcm[2 * i];
    bytes = count * 2;
  }
  if (bytes > 0) *out_length = static_cast<uint16_t>(bytes > 0xFFFF ? 0xFFFF : bytes);
  return 0;
}

// The worker's decode: the shared decoder step, under the lock that its release takes.
int AACAsyncDecode(const uint8_t* frame, uint32_t length, uint8_t* out, uint16_t* out_length) {
  std::lock_guard<std::mutex> guard(decoder_lock);
  return Decode(async_decoder, frame, length, out, out_length);
}

void* AACDecodeThread(void*) {
  SetThreadName("AACDecodeThread");
  int queue = AACQueueOpen(kAACDecoderQueueId);
  if (queue < 0) return nullptr;
  decoder_queue = queue;
  PcmPlayoutAlloc();
  // Frames posted between the open and this start are not played.
  uint8_t* data = nullptr;
  uint32_t length = 0;
  while (AACQueueTake(queue, kAACDecoderQueueId, &data, &length) > 0) free(data);
  auto* output = static_cast<uint8_t*>(malloc(kAACDecodeOutputBytes));
  while (run_flag && output != nullptr) {
    int taken = AACQueueTake(queue, kAACDecoderQueueId, &data, &length);
    if (taken <= 0) {
      SleepMs(60);
      continue;
    }
    if (data != nullptr && length > 0) {
      memset(output, 0, kAACDecodeOutputBytes);
      uint16_t out_length = 0;
      int result = AACAsyncDecode(data, length, output, &out_length);
      free(data);
      if (result == 0 && out_length > 0) PcmPlayoutAppend(output, out_length);
    } else {
      free(data);
    }
    SleepMs(10);
  }
  free(output);
  PcmPlayoutFree();
  return nullptr;
}
}  // namespace

void AACAsyncDecoderQueueInit() {
  int queue = AACQueueOpen(kAACDecoderQueueId);
  AACQueueDiscardStale(queue, kAACDecoderQueueId);
  decoder_queue = queue;
}

int AACAsyncDecoderDeInit(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> control(control_lock);
  if (open_flag) return -1;  // one worker at a time
  // Open before the tone is stopped: a tone asked for from here on is
  // refused, and one that was let through before is stopped below, so the
  // tone thread and the worker never share the playout buffer.
  open_flag = 1;
  StopTone();
  std::lock_guard<std::mutex> guard(decoder_lock);
  async_decoder = OpenDecoder(data, length);
  if (async_decoder == nullptr) {
    open_flag = 0;
    return -1;
  }
  run_flag = 1;
  if (pthread_create(&worker, nullptr, AACDecodeThread, nullptr) != 0) {
    LOG_ERROR("create AACDecodeThread failed");
    run_flag = 0;
  } else {
    worker_started = true;
  }
  return 0;
}

void AACAsyncDecoderPushData(const uint8_t* data, uint32_t length) {
  // A full queue drops the frame: the talk-back thread never waits here.
  AACQueuePost(decoder_queue, kAACDecoderQueueId, data, length, 0);
}

void AACAsyncDecoderRelease() {
  std::lock_guard<std::mutex> control(control_lock);
  if (worker_started) {
    // Joined before the lock is taken: a worker waiting for it to decode its
    // last frame can finish.
    run_flag = 0;
    pthread_join(worker, nullptr);
    worker_started = false;
    std::lock_guard<std::mutex> guard(decoder_lock);
    AACQueueDrainAndRemove(decoder_queue.exchange(-1), kAACDecoderQueueId);
  }
  std::lock_guard<std::mutex> guard(decoder_lock);
  if (async_decoder != nullptr) NeAACDecClose(async_decoder);
  async_decoder = nullptr;
  open_flag = 0;
}

uint8_t AACAsyncDecoderIsOpen() { return open_flag; }

int AACSyncDecoderDeInit(const uint8_t* data, uint32_t length) {
  AACSyncDecoderRelease();
  sync_decoder = OpenDecoder(data, length);
  return sync_decoder != nullptr ? 0 : -1;
}

int AACSyncDecode(const uint8_t* frame, uint32_t length, uint8_t* out, uint16_t* out_length) {
  return Decode(sync_decoder, frame, length, out, out_length);
}

void AACSyncDecoderRelease() {
  if (sync_decoder != nullptr) NeAACDecClose(sync_decoder);
  sync_decoder = nullptr;
}
