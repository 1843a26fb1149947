// MP4 recording (not built yet: nothing records).
#include "mp4Encode.h"

int MP4WriterStart() { return 0; }
int IsMP4Recording() { return 0; }
void MP4RecordStop() {}

// Frames are not posted anywhere yet (not built yet).
int MP4EncoderSendFrame(int kind, const uint8_t* data, size_t length, uint64_t pts) {
  (void)kind;
  (void)data;
  (void)length;
  (void)pts;
  return -1;
}
