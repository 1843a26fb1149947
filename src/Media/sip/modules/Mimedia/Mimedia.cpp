// The SIP media module (not built yet: the SIP stack does not run).
#include "Mimedia.h"

int Mimedia_VidCodec_update() { return -1; }
