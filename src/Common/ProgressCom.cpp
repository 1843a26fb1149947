// Web/maintenance command queue (not built yet: nothing is sent).
#include "ProgressCom.h"

int ProgressComInit() { return 0; }
int ProgressSendOnvif(int code, const char* text) {
  (void)code;
  (void)text;
  return IsOnvifAlive() ? 0 : -1;
}
int IsOnvifAlive() { return 0; }
// (not built yet)
int SendProgressFeedback(int socket_number, const char* data, int length) {
  (void)socket_number;
  (void)data;
  return length > 256 ? -1 : 0;
}
