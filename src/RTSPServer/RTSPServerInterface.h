// The device's RTSP service: the server thread, the public and per-button
// sessions, client counts and the frame push from the media pipeline.
#pragma once

#include <stddef.h>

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
