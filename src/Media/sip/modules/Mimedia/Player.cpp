// The Mimedia audio player "MiPlayer": accepts the stack's set-up and plays
// nothing. Received SIP audio reaches the loudspeaker through the stack hook.
#include <stdio.h>
#include <stdlib.h>

#include "Common/DebugLog.h"
#include "MimediaPrivate.h"

// State of one playback: a copy of the stack's parameters, a zeroed buffer of one packet time of
// samples, the device name, and the write handler and its argument.
struct auplay_st {
  struct auplay_prm prm;
  size_t sampc;
  int16_t* sampv;
  char device[64];
  auplay_write_h* writeh;  // never called
  void* arg;
};

namespace {
// Frees only the sample buffer; mem_deref releases the state itself.
void Destructor(void* data) { free(static_cast<auplay_st*>(data)->sampv); }

int Alloc(auplay_st** stp, const struct auplay* ap, struct auplay_prm* prm, const char* device, auplay_write_h* writeh,
          void* arg) {
  (void)ap;
  // A zero rate, channel count or packet time would make the sample count zero, so each is
  // rejected.
  if (stp == nullptr || prm == nullptr || writeh == nullptr || prm->srate == 0 || prm->ch == 0 || prm->ptime == 0) {
    return EINVAL;
  }
  auplay_st* st = static_cast<auplay_st*>(mem_zalloc(sizeof(auplay_st), Destructor));
  if (st == nullptr) return ENOMEM;
  st->prm = *prm;
  // Samples per packet, all channels: 48000 Hz, 2 channels and 20 ms give 48000 * 2 * 20 / 1000 =
  // 1920; 8000 Hz mono at 20 ms gives 160.
  st->sampc = static_cast<size_t>(prm->srate) * prm->ch * prm->ptime / 1000;
  st->sampv = static_cast<int16_t*>(calloc(st->sampc, sizeof(int16_t)));
  if (st->sampv == nullptr) {
    // The destructor runs here with a null buffer, which free accepts.
    mem_deref(st);
    return ENOMEM;
  }
  // A null or empty device name becomes "MiPlayer"; a longer name is cut to 63 characters.
  snprintf(st->device, sizeof(st->device), "%s", device != nullptr && device[0] != '\0' ? device : "MiPlayer");
  st->writeh = writeh;
  st->arg = arg;
  LOG_DEBUG("alsa: playback started (%s)", st->device);
  *stp = st;
  return 0;
}

const struct auplay kPlayer = {"Mimedia", Alloc};
}  // namespace

int MimediaPlayerRegister() { return auplay_register(&kPlayer); }
