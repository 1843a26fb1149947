// Registries of the media modules: audio sources, players and codecs, video
// sources, displays and codecs.
#include <string.h>

#include "internal.h"

namespace {
// List node wrapper. le must stay the first member so that Remove can cast a node pointer back to
// its Entry.
struct Entry {
  struct le le;
  const void* item;
};

// Each registry keeps the callers' pointers in registration order. Only the pointer is stored, so
// each registered item must outlive its registration.
struct list sources, players, audio_codecs, video_sources, displays, video_codecs;

// Rejects null with EINVAL and a pointer already present with EALREADY. The node's data is the
// item itself, which Remove and the lookups compare or cast.
int Add(struct list* list, const void* item) {
  if (item == nullptr) return EINVAL;
  for (struct le* le = list_head(list); le != nullptr; le = le->next) {
    if (le->data == item) return EALREADY;
  }
  Entry* entry = static_cast<Entry*>(mem_zalloc(sizeof(Entry), nullptr));
  if (entry == nullptr) return ENOMEM;
  entry->item = item;
  list_append(list, &entry->le, const_cast<void*>(item));
  return 0;
}

void Remove(struct list* list, const void* item) {
  for (struct le* le = list_head(list); le != nullptr; le = le->next) {
    if (le->data == item) {
      Entry* entry = reinterpret_cast<Entry*>(le);
      list_unlink(le);
      mem_deref(entry);
      return;
    }
  }
}

// Returns the first item whose name matches case-insensitively. A null or empty name returns the
// head, so the earliest registered item is the default. An empty list gives null.
template <typename T>
const T* FindByName(const struct list* list, const char* name) {
  for (struct le* le = list_head(list); le != nullptr; le = le->next) {
    const T* item = static_cast<const T*>(le->data);
    if (name == nullptr || name[0] == '\0' || str_casecmp(item->name, name) == 0) return item;
  }
  return nullptr;
}
}  // namespace

int ausrc_register(const struct ausrc* as) { return Add(&sources, as); }
void ausrc_unregister(const struct ausrc* as) { Remove(&sources, as); }
const struct ausrc* ausrc_find(const char* name) { return FindByName<struct ausrc>(&sources, name); }

int auplay_register(const struct auplay* ap) { return Add(&players, ap); }
void auplay_unregister(const struct auplay* ap) { Remove(&players, ap); }
const struct auplay* auplay_find(const char* name) { return FindByName<struct auplay>(&players, name); }

int aucodec_register(const struct aucodec* ac) { return Add(&audio_codecs, ac); }
void aucodec_unregister(const struct aucodec* ac) { Remove(&audio_codecs, ac); }
const struct list* aucodec_list() { return &audio_codecs; }

// A zero srate or ch acts as a wildcard. For example, name "opus" with srate 48000 and ch 0
// matches an opus entry at 48000 Hz with any channel count.
const struct aucodec* aucodec_find(const char* name, uint32_t srate, uint8_t ch) {
  for (struct le* le = list_head(&audio_codecs); le != nullptr; le = le->next) {
    const struct aucodec* ac = static_cast<const struct aucodec*>(le->data);
    if (str_casecmp(ac->name, name) == 0 && (srate == 0 || ac->srate == srate) && (ch == 0 || ac->ch == ch)) {
      return ac;
    }
  }
  return nullptr;
}

int vidsrc_register(const struct vidsrc* vs) { return Add(&video_sources, vs); }
void vidsrc_unregister(const struct vidsrc* vs) { Remove(&video_sources, vs); }
const struct vidsrc* vidsrc_find(const char* name) { return FindByName<struct vidsrc>(&video_sources, name); }

int vidisp_register(const struct vidisp* vd) { return Add(&displays, vd); }
void vidisp_unregister(const struct vidisp* vd) { Remove(&displays, vd); }
const struct vidisp* vidisp_find(const char* name) { return FindByName<struct vidisp>(&displays, name); }

int vidcodec_register(const struct vidcodec* vc) { return Add(&video_codecs, vc); }
void vidcodec_unregister(const struct vidcodec* vc) { Remove(&video_codecs, vc); }
const struct list* vidcodec_list() { return &video_codecs; }

const struct vidcodec* vidcodec_find(const char* name, const char* variant) {
  for (struct le* le = list_head(&video_codecs); le != nullptr; le = le->next) {
    const struct vidcodec* vc = static_cast<const struct vidcodec*>(le->data);
    // A null name or a null variant skips that test. A codec without a variant compares as the
    // empty string.
    if (name != nullptr && str_casecmp(vc->name, name) != 0) continue;
    if (variant != nullptr && str_casecmp(vc->variant != nullptr ? vc->variant : "", variant) != 0) continue;
    return vc;
  }
  return nullptr;
}

// Converts microseconds to the 90 kHz RTP video clock, multiplying before dividing to keep
// precision: 33,333 us gives 2999 ticks, and one second gives 90000.
uint64_t video_calc_rtp_timestamp(uint64_t timestamp_us) { return timestamp_us * 90000 / 1000000; }
