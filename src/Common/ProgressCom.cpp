// Web/maintenance command queue (not built yet: nothing is sent).
#include "ProgressCom.h"

int ProgressComInit() { return 0; }
int ProgressSendOnvif(int code, const char* text) {
  (void)code;
  (void)text;
  return IsOnvifAlive() ? 0 : -1;
}
int IsOnvifAlive() { return 0; }
