// SIP calling: user agents, outgoing calls per ring, DTMF unlock, call limits.
#pragma once

#include <stddef.h>
#include <stdint.h>

int SIP_Init();
int SIP_GetCallCount();
void SIP_HangupAll();
// One encoded packet of the SIP video stream to every "/tmp/SIPVideoSrc_%d.sock".
void SIP_SendVideoFrame(const uint8_t* data, size_t length);
// One captured PCM frame behind its 64-bit capture time stamp (low word
// first) to every "/tmp/SIPAudioSrc_%d.sock".
void SIP_SendAudioFrame(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high);
// Dials a URI or number; -1 while the stack is not running; "" dials nothing (0).
int SIP_Call(const char* uri);
// Whether a ring's talk slot (0-3, or 255 for any slot) has a non-empty URI: 1 or 0.
int SIP_HasIntercomAccount(int ring);
// The first talk slot with that room number and at least one URI, or -1.
int SIP_FindRingByRoomNo(unsigned room);
// SIP call state: 0 idle, 1 an outgoing call rings at a callee, 2 talking.
int GetSIPCallState();
void SetSIPCallState(int state);

// Needed by the web SIP actions (not built yet below).
// (Re)creates the account user agent from the settings; -1 when SIP is off,
// not configured or not running.
int SIP_CreateUA();
// Removes every user agent but the direct-IP one; clears the registered flag.
int SIP_RemoveNonDirectIPUA();
// Applies the auto-answer settings to every user agent.
void SIP_SetAutoAnswer();
// Registration of the account user agent.
enum SipRegisterStatus { kSipRegistering = 0, kSipRegistered = 1, kSipRegisterFailed = 2 };
int SIP_GetRegisterStatus();
