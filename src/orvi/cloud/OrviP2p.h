// The door station's side of the P2P viewing sessions: it registers with the
// transfer module, answers its events by switching lights, audio path and
// media status, and plays the app's talk-back audio on the loudspeaker.
#pragma once

#include <stdint.h>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

// Once only; 0.
int Orvi_P2pInit(uint32_t max_users);
// The transfer module's start record of the door: talk-back mu-law at 8000
// Hz, mono; the door's media description; max_users clients.
void Orvi_FillTransferInitInfo(TransferInitInfo* info, uint32_t max_users);
// The transfer module's callbacks. The door shows no video from the app:
// the video callback takes it and keeps nothing.
int __ORVI_APP_p2p_event_cb(int event, void* args);
void __ORVI_APP_p2p_noop_cb(int session, const uint8_t* data, uint32_t size);
void __ORVI_APP_rev_audio_cb(int session, const TransferAudioFrame* frame);

// Media control. The glue counts app viewers itself: +1 on
// live video start, -1 on stop, and the view ends when none is left.
void Orvi_VideoStart();
void Orvi_VideoStop();
void Orvi_SpeakerEnable();
void Orvi_SpeakerDisable();
void Orvi_StreamStart();
void Orvi_StreamStop();
int Orvi_P2pViewerCount();
uint32_t Orvi_P2pClarity();
// Tests: counters, clarity and the once flag as at process start.
void Orvi_P2pResetForTest();
