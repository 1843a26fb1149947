// The Mimedia audio source: a reader thread ("MiSrcAudio") takes the
// microphone's PCM datagrams (SipAudioFrameMsg: the capture time stamp as two
// 32-bit words, low first, then 16-bit samples at 8000 Hz) from its
// "/tmp/SIPAudioSrc_%d.sock" and hands each as a frame to the stack.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "MimediaPrivate.h"

struct ausrc_st {
  struct ausrc_prm prm;
  ausrc_read_h* readh;
  void* arg;
  MimediaReader reader;
};

namespace {
constexpr size_t kReadSize = 1024;
constexpr size_t kHeader = 8;

void HandleDatagram(const uint8_t* data, size_t length, void* arg) {
  ausrc_st* st = static_cast<ausrc_st*>(arg);
  if (length < kHeader) {
    LOG_WARN("SIP audio datagram of %zu bytes dropped", length);
    return;
  }
  uint32_t low = 0, high = 0;
  memcpy(&low, data, 4);
  memcpy(&high, data + 4, 4);
  size_t bytes = length - kHeader;
  int16_t* samples = static_cast<int16_t*>(malloc(bytes + 1));
  if (samples == nullptr) return;
  memcpy(samples, data + kHeader, bytes);
  struct auframe af = {samples, bytes / 2, 8000, 1, (static_cast<uint64_t>(high) << 32) | low};
  st->readh(&af, st->arg);
  free(samples);
}

void* ReadThread(void* arg) {
  ausrc_st* st = static_cast<ausrc_st*>(arg);
  SetThreadName("MiSrcAudio");
  uint8_t buffer[kReadSize];
  MimediaReceive(&st->reader, "/tmp/SIPAudioSrc_%d.sock", 0, buffer, sizeof(buffer), HandleDatagram, st);
  return nullptr;
}

void Destructor(void* data) {
  ausrc_st* st = static_cast<ausrc_st*>(data);
  MimediaReaderStop(&st->reader);
  st->~ausrc_st();
}

int Alloc(ausrc_st** stp, const struct ausrc* as, struct ausrc_prm* prm, const char* device, ausrc_read_h* readh,
          ausrc_error_h* errh, void* arg) {
  (void)as;
  (void)device;
  (void)errh;
  if (stp == nullptr || prm == nullptr || readh == nullptr) return EINVAL;
  ausrc_st* st = static_cast<ausrc_st*>(mem_zalloc(sizeof(ausrc_st), Destructor));
  if (st == nullptr) return ENOMEM;
  new (st) ausrc_st();
  st->prm = *prm;
  st->readh = readh;
  st->arg = arg;
  int err = MimediaReaderStart(&st->reader, ReadThread, st);
  if (err != 0) {
    mem_deref(st);
    return err;
  }
  *stp = st;
  return 0;
}

const struct ausrc kSource = {"Mimedia", Alloc};
}  // namespace

int MimediaAudSrcRegister() { return ausrc_register(&kSource); }
