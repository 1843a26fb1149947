// State and helpers shared by the SIP glue's own files (SIPCall*.cpp,
// SIPHooks.cpp); no other module includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct ua;

void SipSetRunning(int running);
// Registration of the account user agent (set by the stack's events).
void SipSetRegistered(int registered);
int SipIsRegistered();
void SipSetRegisterFailed(int failed);

// The direct-IP user agent carries the account parameter type=directip.
bool SipIsDirectIpUA(const struct ua* ua);
// Address of record for the log: the auth_pass value shown as "***".
std::string SipMaskedAor(const std::string& aor);
// A text that may go into an account line: no ';', '<', '>' or control characters.
bool SipIsSafeText(const char* text);
// "<sip:user@host:port>;auth_pass=..." of the account settings, or "" when a
// setting is refused (logged).
std::string SipBuildAccountAor();

// DTMF keys of one call: those from the media path (telephone events,
// in-band tones) and those from SIP INFO are collected apart. The 8-bit
// position wraps after 256 keys; the rest of the buffer keeps the text
// terminated. A collection is cleared when SIP_DTMFHandle reports a match.
struct SipDtmfCollection {
  char text[1024];
  uint8_t position;
};
struct SipCallKeys {
  SipDtmfCollection media;
  SipDtmfCollection info;
};
// One key of a call (a media key counts on its press, not its release).
void SipCollectKey(SipCallKeys* keys, char key, bool end, bool sip_info);
// Whether received SIP audio goes to the loudspeaker: only in a talk, and
// not over a tone or a key beep.
bool SipPlaysReceivedAudio(int sip_call_state, int tone_playing, int beeping);

// The tone file of a call-progress tone of the stack's menu ("busy",
// "notfound", "error"): a device path, or null for another name.
const char* SipProgressToneFile(const char* tone);
// Plays it on the loudspeaker as the other tones play.
void SipPlayProgressTone(const char* tone);

// The stack's hooks: events, the incoming-call check, received audio, the
// choice of user agent for a request and the transport reset (SIPHooks.cpp).
void SipInstallHooks();
// Whether an incoming call is refused with 486: a talk or a left message is
// running, or any other call exists (on either user agent).
bool SipShouldRejectIncoming(int media_status, uint32_t calls_including_this);
// Whether a call ends once another call was established: the first callee
// that answers keeps the talk, so calls to other peer URIs end (a call
// without one too), while a second call to the same peer URI is kept.
bool SipEndsBesideEstablished(const std::string& established_peer, const char* peer);
// Index of the agent an incoming request belongs to: the first whose account
// host is the request's host (or the request's host is ours) and whose port
// matches (0 stands for 5060); -1 when none.
struct SipAgentAddress {
  std::string host;
  uint16_t port;
};
int SipSelectAgent(const std::string& request_host, uint16_t request_port, const std::string& local_ip,
                   const SipAgentAddress* agents, size_t count);

// The maintenance timer and the call-time limit (SIPCallTalk.cpp).
void SipStartTimers();
// DirectIPUserThread (SIPCallUA.cpp).
void StartDirectIPUserThread();
