// The stream pump's GOP cache.
#include "GopCache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"

namespace {
// The first IDR lists three (H.264) or four (H.265) frames; below this count there is room for them.
constexpr uint32_t kIdrListLimit = 96;

struct GopCache {
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t count = 0;
  uint32_t frame_length[kGopMaxFrames] = {};
  uint64_t frame_pts[kGopMaxFrames] = {};
};

std::mutex gop_lock;
GopCache current;
GopCache previous;

void Clear(GopCache* cache) {
  free(cache->buffer);
  *cache = GopCache{};
}

void List(GopCache* cache, uint32_t length, uint64_t pts) {
  if (cache->count >= kGopMaxFrames) return;
  cache->frame_length[cache->count] = length;
  cache->frame_pts[cache->count] = pts;
  ++cache->count;
}

void StartGroup(int codec, const uint8_t* data, uint32_t length, uint64_t pts, const NalInfo* nal) {
  if (current.buffer != nullptr) {
    // The group just ended becomes the previous one.
    Clear(&previous);
    previous = current;
    current = GopCache{};
  }
  current.buffer = static_cast<uint8_t*>(malloc(length));
  if (current.buffer == nullptr) {
    LOG_ERROR("GOP cache: no memory for %u bytes", length);
    return;
  }
  memcpy(current.buffer, data, length);
  current.length = length;
  if (current.count >= kIdrListLimit) return;
  if (nal == nullptr) {
    List(&current, length, pts);
    return;
  }
  if (codec == 3) List(&current, nal->vps_length, pts);
  List(&current, nal->sps_length, pts);
  List(&current, nal->pps_length, pts);
  List(&current, nal->idr_length, pts);
}

void Append(const uint8_t* data, uint32_t length, uint64_t pts) {
  if (current.buffer == nullptr) return;
  uint8_t* grown = static_cast<uint8_t*>(realloc(current.buffer, static_cast<size_t>(current.length) + length));
  if (grown == nullptr) return;  // the cache stays as it was
  memcpy(grown + current.length, data, length);
  current.buffer = grown;
  current.length += length;
  List(&current, length, pts);
}
}  // namespace

void LockGopCache() { gop_lock.lock(); }
void UnlockGopCache() { gop_lock.unlock(); }

void GopCacheResetForTest() {
  std::lock_guard<std::mutex> guard(gop_lock);
  Clear(&current);
  Clear(&previous);
}

void GopCacheUpdate(int codec, const uint8_t* data, uint32_t length, uint64_t pts, int nal_type, const NalInfo* nal) {
  if (data == nullptr || length == 0) return;
  if (nal_type == 5 || nal_type == 19) {
    StartGroup(codec, data, length, pts, nal);
  } else {
    Append(data, length, pts);
  }
}

const uint8_t* GetCurGopBuffer() { return current.buffer; }
uint32_t GetCurGopLength() { return current.length; }
uint32_t GetCurGopCount() { return current.count; }
const uint32_t* GetCurGopFrameLengths() { return current.frame_length; }
const uint64_t* GetCurGopFramePts() { return current.frame_pts; }
const uint8_t* GetPrevGopBuffer() { return previous.buffer; }
uint32_t GetPrevGopLength() { return previous.length; }
uint32_t GetPrevGopCount() { return previous.count; }
const uint32_t* GetPrevGopFrameLengths() { return previous.frame_length; }
const uint64_t* GetPrevGopFramePts() { return previous.frame_pts; }
