// Motion detection (not built yet).
#include "MotionDetect.h"

int MotionDetectSetZone() { return 0; }
