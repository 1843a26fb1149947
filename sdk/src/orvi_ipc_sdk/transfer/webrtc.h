// WebRTC viewers: sessions that the P2P library runs in WebRTC mode (it
// packetises the media itself and keys SRTP by DTLS). Up to four at once,
// one thread each: frames from the ring buffer (reader index per slot),
// PCM turned into G.711 mu-law, talk-back audio to the device, and the
// control messages ("resolution", "speaker", "mic", "video") that reach the
// device over the moto bus, each answered on the sender's moto topic.
// The transfer module's listen thread hands each accepted WebRTC-mode
// session to orvi_ipc_webrtc_create_session.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"
#include "orvi_p2p_rtc.h"

struct cJSON;

#define WEBRTC_SLOT_MAX 4
// Close reason given to the library when a session ends by itself.
#define WEBRTC_CLOSE_END 200

// What the module needs from the P2P library and the moto bus; tests swap
// in their own.
struct WebRtcLinkOps {
  int (*push_frame)(int handle, const RtcMediaFrame* frame);
  int (*recv_frame)(int handle, RtcMediaFrame* frame);
  int (*close)(int handle, int reason);
  int (*publish)(const char* moto_id, uint32_t protocol, const char* text);
};
// Null restores the library's calls without a moto link (replies dropped);
// the device's glue sets webrtc_library_link_ops() (p2p_glue.h).
void orvi_ipc_webrtc_set_link_ops(const WebRtcLinkOps* ops);

typedef int (*WebRtcHook)(void* user, int a, int b);

// Keeps the callbacks and the media description, registers the "webrtc"
// moto module. 0, or the registration's result; -1 without callbacks.
int orvi_ipc_webrtc_audio_init(OrviRecvAudioCb recv_audio, OrviTransferEventCb event_cb, const MediaInfo* media);
// Start and stop hooks around every session; sets the "webrtc" skill to 3.
int orvi_ipc_webrtc_init(void* user, WebRtcHook start, WebRtcHook stop);
// Takes the first free slot and starts its thread: 0. -1 in private mode,
// with no free slot, while the video is H.265 (nothing could be sent), or
// before audio init; the caller then closes the library session.
int orvi_ipc_webrtc_create_session(int handle, const char* session_id);
// Whether a WebRTC viewer can be served: 0 (one log line) while a video
// channel is H.265, which a WebRTC session cannot carry, else 1. The
// library's check of an incoming WebRTC session asks it before the answer is
// made, so that the viewer is refused at once (close reason 7) instead of
// after ICE and DTLS.
int orvi_ipc_webrtc_video_usable(void);
// A set flag also stops every session.
int orvi_ipc_webrtc_set_private_mode(int flag);
// Asks every session to end; their threads finish by themselves.
int orvi_ipc_webrtc_stop(void);
// Slots in use into *count; -2 for null.
int orvi_ipc_webrtc_alive_cnt(int* count);
// The moto bus handler of mode "webrtc": a control message for a session.
int orvi_ipc_webrtc_parse(cJSON* root);

// Tests: stops every session, waits for their threads, forgets the
// callbacks, hooks and speaker; the link ops stay.
void webrtc_reset_for_test(void);
// Tests: the slot's resolution, speaker, mic and video values; -1 when free.
struct WebRtcSlotView {
  int resolution, speaker, mic, video;
  int handle;
};
int webrtc_slot_view(int slot, WebRtcSlotView* out);
// The channel holding the speaker, -1 none.
int webrtc_speaker_channel(void);
