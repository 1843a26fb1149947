// QR-code reader (not built yet).
#include "QRDetect.h"

int QRCodeDetectStart() { return 0; }
