// SIP calling: the SIP stack's thread, the account user agent registered at
// the configured server and the direct-IP user agent on the device's own
// address (port 5060), dialling a button's talk slot, the talk with its time
// limit, DTMF unlock, and the local datagram sockets that carry the camera's
// packets and the microphone's PCM to the stack's media module.
//
// Until the stack runs (SIPThread sets the running flag) every operation does
// nothing and those with a result return -1 (the socket senders send nothing).
// Calls from other threads enter the stack's thread context themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Starts SIPThread and DirectIPUserThread (start-up). 0.
int SIP_Init();
// 1 once the stack and its modules are up.
int SIP_IsRunning();

// Calls of both user agents (0 while not running).
int SIP_GetCallCount();
// Hangs up every call of every user agent, then cancels the call-time limit.
void SIP_HangupAll();
// One encoded packet of the SIP video stream, made by an encoder of codec
// kVideoCodecH264 or kVideoCodecH265, to every "/tmp/SIPVideoSrc_%d.sock"
// (another codec sends nothing). Each datagram is the codec's label byte, then
// the packet as the encoder produced it: after a codec change the media module
// must keep the other codec's packets out of a call, and the bytes alone
// cannot tell the codecs apart (an H.264 P slice's 0x41 reads as an H.265 VPS).
constexpr size_t kSipVideoLabelBytes = 1;
void SIP_SendVideoFrame(int codec, const uint8_t* data, size_t length);
// One captured PCM frame behind its 64-bit capture time stamp (low word
// first) to every "/tmp/SIPAudioSrc_%d.sock".
void SIP_SendAudioFrame(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high);
// Dials a URI or number; -1 while the stack is not running or the dial
// failed; "" dials nothing (0).
int SIP_Call(const char* uri);
// Whether a ring's talk slot (0-3, or 255 for any slot) has a non-empty URI: 1 or 0.
int SIP_HasIntercomAccount(int ring);
// The first talk slot with that room number and at least one URI, or -1.
int SIP_FindRingByRoomNo(unsigned room);
// SIP call state: 0 idle, 1 an outgoing call rings at a callee, 2 talking.
int GetSIPCallState();
void SetSIPCallState(int state);

// (Re)creates the account user agent from the settings; -1 when SIP is off,
// not configured, a setting is refused or the stack is not running.
int SIP_CreateUA();
// Removes every user agent but the direct-IP one; clears the registered flag.
int SIP_RemoveNonDirectIPUA();
// Applies the auto-answer settings to every user agent.
void SIP_SetAutoAnswer();
// Registration of the account user agent.
enum SipRegisterStatus { kSipRegistering = 0, kSipRegistered = 1, kSipRegisterFailed = 2 };
int SIP_GetRegisterStatus();

// The talk after a callee answered (started by the call-established hook).
void SIP_StartAcceptThread();
// The call-time limit: 60 s plus SIPIntercomDuration minutes.
void SIP_StartCallLimit();
void SIP_StopCallLimit();
uint32_t SIP_CallLimitMs(uint8_t extra_minutes);
// Unlock by DTMF: non-zero when a code matched (the caller clears its keys).
uint32_t SIP_DTMFHandle(const char* keys);
// IPv4 address of the interface in use (output of at least 16 bytes): 0 or -1.
int SIP_GetLocalIP(char* output);
// Prints the user agents with their addresses of record.
void SIP_ShowUAList();
