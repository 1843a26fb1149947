// The PCM playout buffer shared by the two AAC decoders. The asynchronous
// worker and the tone thread never run at once, so it has no lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AACDecode.h"
#include "Audio.h"
#include "Common/ThreadUtil.h"

namespace {
constexpr uint32_t kCapacity = 32768;
constexpr uint32_t kLeadSilence = 8192;
constexpr uint32_t kFlushAt = 16384;
constexpr uint32_t kChunk = 2048;

struct PcmPlayoutBuffer {
  uint8_t* data = nullptr;
  uint32_t fill = 0;
  uint32_t capacity = 0;
};
PcmPlayoutBuffer playout;
}  // namespace

void PcmPlayoutAlloc() {
  free(playout.data);
  playout.data = static_cast<uint8_t*>(calloc(kCapacity, 1));
  if (playout.data == nullptr) {
    perror("Failed to allocate PCM buffer");
    playout.fill = playout.capacity = 0;
    return;
  }
  playout.capacity = kCapacity;
  playout.fill = kLeadSilence;
}

void PcmPlayoutFree() {
  free(playout.data);
  playout.data = nullptr;
  playout.fill = playout.capacity = 0;
}

void PcmPlayoutAppend(const uint8_t* data, uint32_t length) {
  if (playout.data == nullptr || data == nullptr) return;
  // More than the whole buffer goes in parts, so nothing is written past it.
  while (length > 0) {
    if (playout.fill > 0 && playout.fill + length > playout.capacity) PcmPlayoutFlush();
    uint32_t take = length < playout.capacity - playout.fill ? length : playout.capacity - playout.fill;
    memcpy(playout.data + playout.fill, data, take);
    playout.fill += take;
    data += take;
    length -= take;
    if (playout.fill >= kFlushAt) PcmPlayoutFlush();
  }
}

void PcmPlayoutFlush() {
  if (playout.data == nullptr || playout.fill == 0) return;
  for (uint32_t at = 0; at < playout.fill; at += kChunk) {
    uint32_t chunk = playout.fill - at < kChunk ? playout.fill - at : kChunk;
    SendFrameToAo(playout.data + at, static_cast<int>(chunk));  // dropped while a key beep plays
    SleepMs(1);
  }
  playout.fill = 0;
}

uint32_t PcmPlayoutFill() { return playout.fill; }
