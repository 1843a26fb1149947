// The Mimedia video source: a reader thread ("fakevideo") takes the device
// encoder's packets from its "/tmp/SIPVideoSrc_%d.sock" and hands each one to
// the stack as a frame whose first plane holds the packet and whose width
// field holds its length.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Media/Capture.h"
#include "MimediaPrivate.h"

struct vidsrc_st {
  struct vidsrc_prm prm;
  vidsrc_frame_h* frameh;
  void* arg;
  struct vidframe frame;
  size_t capacity;
  std::atomic<bool> run;
  bool thread_started;
  pthread_t thread;
  uint64_t timestamp;  // us
};

namespace {
constexpr int kReceiveBuffer = 2 * 1024 * 1024;
constexpr long kIdleMs = 4;

void* ReadThread(void* arg) {
  vidsrc_st* st = static_cast<vidsrc_st*>(arg);
  SetThreadName("fakevideo");
  st->timestamp = tmr_jiffies() * 1000;
  std::string path;
  int fd = MimediaBindSocket("/tmp/SIPVideoSrc_%d.sock", &path);
  if (fd < 0) return nullptr;
  int size = kReceiveBuffer;
  // Key frames arriving while the reader sleeps stay in the buffer.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) perror("getsockopt: ");
  uint64_t step = st->prm.fps > 0 ? static_cast<uint64_t>(1000000 / st->prm.fps) : 40000;
  while (st->run) {
    ssize_t received = recv(fd, st->frame.data[0], st->capacity, MSG_DONTWAIT);
    if (received <= 0) {
      SleepMs(kIdleMs);
      continue;
    }
    st->timestamp += step;
    st->frame.size.w = static_cast<unsigned>(received);
    st->frameh(&st->frame, st->timestamp, st->arg);
  }
  // The name goes first, so the senders stop finding a reader that is gone.
  unlink(path.c_str());
  close(fd);
  return nullptr;
}

void Destructor(void* data) {
  vidsrc_st* st = static_cast<vidsrc_st*>(data);
  LOG_DEBUG("destructor");
  if (st->thread_started) {
    printf("fakevideo: stopping read thread\n");
    st->run = false;
    pthread_join(st->thread, nullptr);
  }
  free(st->frame.data[0]);
  st->~vidsrc_st();
}

int Alloc(vidsrc_st** stp, const struct vidsrc* vs, struct vidsrc_prm* prm, const struct vidsz* size, const char* fmt,
          const char* device, vidsrc_frame_h* frameh, vidsrc_error_h* errh, void* arg) {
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
  // The YUV 4:2:0 frame's buffer is the receive buffer.
  st->capacity = static_cast<size_t>(size->w) * size->h * 3 / 2;
  st->frame.data[0] = static_cast<uint8_t*>(malloc(st->capacity));
  if (st->frame.data[0] == nullptr) {
    mem_deref(st);
    return ENOMEM;
  }
  st->frame.size = *size;
  st->frame.linesize[0] = static_cast<uint16_t>(size->w);
  st->frame.fmt = VID_FMT_YUV420P;
  st->run = true;
  int err = pthread_create(&st->thread, nullptr, ReadThread, st);
  if (err != 0) {
    st->run = false;
    mem_deref(st);
    return err;
  }
  st->thread_started = true;
  VideoStatusNotifyUsed();
  *stp = st;
  return 0;
}

const struct vidsrc kSource = {"Mimedia", Alloc};
}  // namespace

int MimediaVidSrcRegister() { return vidsrc_register(&kSource); }
