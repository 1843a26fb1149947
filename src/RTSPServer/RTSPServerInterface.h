// The device's RTSP service: the server thread, the public and per-button
// sessions, client counts and the frame push from the media pipeline.
#pragma once

#include <stddef.h>
#include <stdint.h>

int RTSPServerStart();
// Clients of the per-button sessions.
int RTSPGetBindClientCount();
int RTSPGetTotalClientCount();
// Suffix of the public main (0) or sub (1) session, e.g. "01/main".
void RTSPGetStreamSuffix(int which, char* output, size_t size);
// Credentials of the public sessions.
void RTSPSetAuthInfo(const char* username, const char* password);
// Re-creates the sessions after a configuration, codec or address change.
int RTSPReloadStreams();
// The per-button sessions of a ring, made when it is bound and removed when unbound.
void RTSPAddBindStreams(int ring);
void RTSPRemoveBindStreams(int ring);
// One video unit (a NAL unit without its start code) for the per-button and
// public main, sub and third sessions; the server copies what it keeps.
void RTSPPushMainVideoFrame(const uint8_t* data, size_t length);
void RTSPPushSubVideoFrame(const uint8_t* data, size_t length);
void RTSPPushThirdVideoFrame(const uint8_t* data, size_t length);
// One captured audio frame (16-bit PCM, 8000 Hz mono) for the sessions'
// audio tracks; the server copies what it keeps.
void RTSPPushAudioFrame(const void* pcm, size_t length);
