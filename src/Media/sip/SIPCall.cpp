// SIP calling (not built yet: no calls).
#include "SIPCall.h"

int SIP_Init() { return 0; }
int SIP_GetCallCount() { return 0; }
void SIP_HangupAll() {}
