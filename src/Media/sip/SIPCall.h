// SIP calling: user agents, outgoing calls per ring, DTMF unlock, call limits.
#pragma once

int SIP_Init();
int SIP_GetCallCount();
void SIP_HangupAll();
