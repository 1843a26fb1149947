// SIP calling: user agents, outgoing calls per ring, DTMF unlock, call limits.
#pragma once

#include <stddef.h>
#include <stdint.h>

int SIP_Init();
int SIP_GetCallCount();
void SIP_HangupAll();
// One encoded packet of the SIP video stream to every "/tmp/SIPVideoSrc_%d.sock".
void SIP_SendVideoFrame(const uint8_t* data, size_t length);
