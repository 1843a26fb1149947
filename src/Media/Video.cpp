// Video pipeline (not built yet: no sensor, no stream pump).
#include "Video.h"

#include <unistd.h>

#include <atomic>

#include "Common/DebugLog.h"
#include "MediaShutdown.h"
#include "Osd.h"
#include "mp4Encode.h"
#include "platform/Paths.h"

namespace {
std::atomic<int> encode_type{1};
std::atomic<int> pump_started{0};  // set once the stream pump runs; never cleared
}  // namespace

int SysInit() {
  unlink(Plat_Path("/OTABurnStart").c_str());
  InstallMediaSignalHandler();
  OSDInit();
  MP4WriterStart();
  return 0;
}

int VideoInit() { return 0; }
void VideoUnInit() {}
int GetVideoEncodeType() { return encode_type; }
void SetVideoEncodeType(int type) { encode_type = type ? 1 : 0; }
int GetSensorSaturationOffset() { return 0; }
int GetVideoInitState() { return pump_started; }
void RequestVideoIDR() {}
void SetVideoInitStateForTest(int started) { pump_started = started ? 1 : 0; }
