// SIP calling (not built yet: no calls).
#include "SIPCall.h"

int SIP_Init() { return 0; }
int SIP_GetCallCount() { return 0; }
void SIP_HangupAll() {}
// No SIP video sockets yet (not built yet).
void SIP_SendVideoFrame(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}

// (not built yet)
int SIP_CreateUA() { return -1; }
// (not built yet)
int SIP_RemoveNonDirectIPUA() { return 0; }
// (not built yet)
void SIP_SetAutoAnswer() {}
// (not built yet: nothing registers)
int SIP_GetRegisterStatus() { return kSipRegistering; }
