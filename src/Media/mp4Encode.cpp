// MP4 recording (not built yet: nothing records).
#include "mp4Encode.h"

int MP4WriterStart() { return 0; }
int IsMP4Recording() { return 0; }
void MP4RecordStop() {}
