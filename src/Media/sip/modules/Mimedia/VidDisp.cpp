// The Mimedia video display: the door station shows no received video.
#include "MimediaPrivate.h"

// The state is only something for Alloc to hand back; its field is never read.
struct vidisp_st {
  int unused;
};

namespace {
int Alloc(vidisp_st** stp, const struct vidisp* vd, const char* device, void* arg) {
  (void)vd;
  (void)device;
  (void)arg;
  // Only a missing output pointer fails; the device and argument are ignored.
  if (stp == nullptr) return EINVAL;
  vidisp_st* st = static_cast<vidisp_st*>(mem_zalloc(sizeof(vidisp_st), nullptr));
  if (st == nullptr) return ENOMEM;
  *stp = st;
  return 0;
}

// Drops every frame and reports success.
int Display(vidisp_st* st, const char* title, const struct vidframe* frame, uint64_t timestamp) {
  (void)st;
  (void)title;
  (void)frame;
  (void)timestamp;
  return 0;
}

const struct vidisp kDisplay = {"Mimedia", Alloc, Display};
}  // namespace

int MimediaVidDispRegister() { return vidisp_register(&kDisplay); }
