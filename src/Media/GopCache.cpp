// The stream pump's GOP cache.
#include "GopCache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"

namespace {
// The first IDR lists three (H.264) or four (H.265) frames; below this count there is room for them.
constexpr uint32_t kIdrListLimit = 96;

// The buffer grows by half again when it must, so that a group of pictures
// does not cost an allocation (and a copy of all it holds) for each packet;
// the group that ends hands its buffer on to the group after next.
constexpr size_t kFirstCapacity = 64 * 1024;

struct GopCache {
  int codec = 0;
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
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

// Room for `needed` bytes; false (the cache as it was) when there is no memory.
bool Reserve(GopCache* cache, size_t needed) {
  if (cache->buffer != nullptr && cache->capacity >= needed) return true;
  size_t capacity = cache->capacity + cache->capacity / 2;
  if (capacity < kFirstCapacity) capacity = kFirstCapacity;
  if (capacity < needed) capacity = needed;
  uint8_t* grown = static_cast<uint8_t*>(realloc(cache->buffer, capacity));
  if (grown == nullptr) return false;
  cache->buffer = grown;
  cache->capacity = capacity;
  return true;
}

void List(GopCache* cache, uint32_t length, uint64_t pts) {
  if (cache->count >= kGopMaxFrames) return;
  cache->frame_length[cache->count] = length;
  cache->frame_pts[cache->count] = pts;
  ++cache->count;
}

void StartGroup(int codec, const uint8_t* data, uint32_t length, uint64_t pts, const NalInfo* nal) {
  GopCache spare;  // the buffer of the group before the one that just ended
  if (current.buffer != nullptr) {
    // The group just ended becomes the previous one.
    spare.buffer = previous.buffer;
    spare.capacity = previous.capacity;
    previous = current;
  }
  if (previous.buffer != nullptr && previous.codec != codec) {
    // Pictures of the codec before a change: a recording that starts now
    // must not begin with them.
    Clear(&previous);
  }
  current = GopCache{};
  current.codec = codec;
  current.buffer = spare.buffer;
  current.capacity = spare.capacity;
  if (!Reserve(&current, length)) {
    LOG_ERROR("GOP cache: no memory for %u bytes", length);
    Clear(&current);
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

void Append(int codec, const uint8_t* data, uint32_t length, uint64_t pts) {
  if (current.buffer == nullptr || codec != current.codec) return;
  if (!Reserve(&current, static_cast<size_t>(current.length) + length)) return;  // the cache stays as it was
  memcpy(current.buffer + current.length, data, length);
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
    Append(codec, data, length, pts);
  }
}

int GetGopCodec() {
  if (current.buffer != nullptr) return current.codec;
  return previous.buffer != nullptr ? previous.codec : 0;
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
