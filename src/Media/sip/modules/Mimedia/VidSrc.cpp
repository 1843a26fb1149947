// The Mimedia video source: a reader thread ("fakevideo") takes the device
// encoder's packets from its "/tmp/SIPVideoSrc_%d.sock" and hands each one to
// the stack as a frame whose first plane holds the packet, whose width field
// holds its length and whose format names its codec (from the datagram's
// label), so the call's encoder can keep another codec's packets out.
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Media/Capture.h"
#include "Media/VideoStream.h"
#include "Media/sip/SIPCall.h"
#include "MimediaPrivate.h"

struct vidsrc_st {
  struct vidsrc_prm prm;
  vidsrc_frame_h* frameh;
  void* arg;
  struct vidframe frame;
  uint8_t* buffer;  // the label, then the frame's packet
  size_t capacity;  // of the frame's packet
  bool refusing;    // the last datagram had no known label
  MimediaReader reader;
  uint64_t timestamp;  // us
  uint64_t step;       // us a frame
};

namespace {
// Key frames arriving while the reader sleeps stay in the receive buffer.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;

// The frame format of a datagram's label; false for none the calls carry.
bool FormatOfLabel(uint8_t label, enum vidfmt* format) {
  if (label == kVideoCodecH264) {
    *format = VID_FMT_H264;
  } else if (label == kVideoCodecH265) {
    *format = VID_FMT_H265;
  } else {
    return false;
  }
  return true;
}

// data is st->buffer: the label, and behind it the frame's packet.
void HandlePacket(const uint8_t* data, size_t length, void* arg) {
  vidsrc_st* st = static_cast<vidsrc_st*>(arg);
  enum vidfmt format = VID_FMT_YUV420P;
  if (length <= kSipVideoLabelBytes || !FormatOfLabel(data[0], &format)) {
    // Only this process sends here; one line for a run of such datagrams.
    if (!st->refusing) LOG_ERROR("SIP video datagram without a codec label (%zu bytes) dropped", length);
    st->refusing = true;
    return;
  }
  st->refusing = false;
  st->timestamp += st->step;
  st->frame.fmt = format;
  st->frame.size.w = static_cast<unsigned>(length - kSipVideoLabelBytes);
  st->frameh(&st->frame, st->timestamp, st->arg);
}

void* ReadThread(void* arg) {
  vidsrc_st* st = static_cast<vidsrc_st*>(arg);
  SetThreadName("fakevideo");
  st->timestamp = tmr_jiffies() * 1000;
  st->step = st->prm.fps > 0 ? static_cast<uint64_t>(1000000 / st->prm.fps) : 40000;
  MimediaReceive(&st->reader, "/tmp/SIPVideoSrc_%d.sock", kReceiveBuffer, st->buffer,
                 kSipVideoLabelBytes + st->capacity, HandlePacket, st);
  return nullptr;
}

void Destructor(void* data) {
  vidsrc_st* st = static_cast<vidsrc_st*>(data);
  LOG_DEBUG("destructor");
  if (st->reader.started) printf("fakevideo: stopping read thread\n");
  MimediaReaderStop(&st->reader);
  free(st->buffer);
  st->~vidsrc_st();
}

int Mimedia_VidSrc_alloc(vidsrc_st** stp, const struct vidsrc* vs, struct vidsrc_prm* prm, const struct vidsz* size,
                         const char* fmt, const char* device, vidsrc_frame_h* frameh, vidsrc_error_h* errh, void* arg) {
  (void)vs;
  (void)fmt;
  (void)device;
  (void)errh;
  if (stp == nullptr || prm == nullptr || size == nullptr || frameh == nullptr) return EINVAL;
  LOG_DEBUG("%d %d", static_cast<int>(size->w), static_cast<int>(size->h));
  if (size->w == 0 || size->h == 0) return EINVAL;
  vidsrc_st* st = static_cast<vidsrc_st*>(mem_zalloc(sizeof(vidsrc_st), Destructor));
  if (st == nullptr) return ENOMEM;
  new (st) vidsrc_st();
  st->prm = *prm;
  st->frameh = frameh;
  st->arg = arg;
  // The receive buffer holds the label and then as much as a YUV 4:2:0
  // frame of the requested size: that part is the frame's buffer.
  st->capacity = static_cast<size_t>(size->w) * size->h * 3 / 2;
  st->buffer = static_cast<uint8_t*>(malloc(kSipVideoLabelBytes + st->capacity));
  if (st->buffer == nullptr) {
    mem_deref(st);
    return ENOMEM;
  }
  st->frame.data[0] = st->buffer + kSipVideoLabelBytes;
  st->frame.size = *size;
  st->frame.linesize[0] = static_cast<uint16_t>(size->w);
  st->frame.fmt = VID_FMT_YUV420P;
  int err = MimediaReaderStart(&st->reader, ReadThread, st);
  if (err != 0) {
    mem_deref(st);
    return err;
  }
  VideoStatusNotifyUsed();
  *stp = st;
  return 0;
}

const struct vidsrc kSource = {"Mimedia", Mimedia_VidSrc_alloc};
}  // namespace

int MimediaVidSrcRegister() { return vidsrc_register(&kSource); }
