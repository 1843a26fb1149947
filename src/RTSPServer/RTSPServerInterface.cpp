// The device's RTSP service (not built yet: no server, no clients).
#include "RTSPServerInterface.h"

#include <cstdio>

int RTSPServerStart() { return 0; }
int RTSPGetBindClientCount() { return 0; }
int RTSPGetTotalClientCount() { return 0; }
void RTSPGetStreamSuffix(int which, char* output, size_t size) {
  if (output && size) snprintf(output, size, "%s", which == 0 ? "01/main" : "01/sub");
}
// (not built yet)
int RTSPReloadStreams() { return 0; }
void RTSPSetAuthInfo(const char* username, const char* password) {
  (void)username;
  (void)password;
}
void RTSPAddBindStreams(int ring) { (void)ring; }
void RTSPRemoveBindStreams(int ring) { (void)ring; }

// Video push (not built yet: no sessions to feed).
void RTSPPushMainVideoFrame(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}
void RTSPPushSubVideoFrame(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}
void RTSPPushThirdVideoFrame(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}

// Audio push (not built yet: no sessions to feed).
void RTSPPushAudioFrame(const void* pcm, size_t length) {
  (void)pcm;
  (void)length;
}
