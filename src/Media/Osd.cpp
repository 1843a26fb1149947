// On-screen regions (not built yet).
#include "Osd.h"

int OSDInit() { return 0; }
void OSDDeInit() {}
