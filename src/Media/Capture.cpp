// JPEG snapshots (not built yet) and the video-on-demand switch (off in this build).
#include "Capture.h"

int IsVideoOnDemandEnabled() { return 0; }
int StartVideoStatusThread() { return 0; }
int StartCaptureThread() { return 0; }
void VideoStatusNotifyUsed() {}
