// Private to the monitor-command files: the unicast handlers that the table of
// ComCommand.cpp holds, grouped by the file that carries them out, and the
// small helpers they share. Every handler reads only within the received body.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ComCommand.h"

struct cJSON;

// Shared helpers (ComCommand.cpp).
// Drops a raw body shorter than wanted with a log line (once a period, with a
// count: any host sends these at will); true when long enough.
bool ComBodyHas(const ComRequest& request, size_t wanted);
// The body as a JSON text; on failure logs "error:%s" (once a period, with a
// count) and gives null.
cJSON* ComParseBody(const ComRequest& request);
// Checks a "BindEvidence" member where the command's message may carry one:
// true when it is absent or valid.
bool ComOptionalEvidenceValid(const cJSON* root);
// A JSON member as text cut to at most limit characters ("" when absent or no
// text); true when present as text.
bool ComJsonText(const cJSON* root, const char* key, size_t limit, std::string* value);

// Call and view state (ComCommandCall.cpp).
void ComCmdTakeUp(const ComRequest& request);          // 2
void ComCmdPutDown(const ComRequest& request);         // 3
void ComCmdRingTone(const ComRequest& request);        // 15
void ComCmdOpenVideo(const ComRequest& request);       // 19
void ComCmdCloseVideo(const ComRequest& request);      // 20
void ComCmdResetView(const ComRequest& request);       // 24
void ComCmdEnterMessage(const ComRequest& request);    // 25
void ComCmdLeaveMessage(const ComRequest& request);    // 26
void ComCmdVideoKeepAlive(const ComRequest& request);  // 37
void ComCmdLeaveCloudTalk(const ComRequest& request);  // 45

// Door-station audio (ComCommandAudio.cpp).
void ComCmdAudioOn(const ComRequest& request);        // 41
void ComCmdAudioOff(const ComRequest& request);       // 42
void ComCmdTalkAudioMode(const ComRequest& request);  // 43

// Lock and gate (ComCommandDoor.cpp).
void ComCmdUnlock(const ComRequest& request);       // 14
void ComCmdGateUnlock(const ComRequest& request);   // 36
void ComCmdSetLockTime(const ComRequest& request);  // 88
void ComCmdSetGateTime(const ComRequest& request);  // 89

// Settings, maintenance and panel events (ComCommandConfig.cpp).
void ComCmdSetMediaConfig(const ComRequest& request);     // 27
void ComCmdGetMediaConfig(const ComRequest& request);     // 28
void ComCmdTimeSync(const ComRequest& request);           // 52
void ComCmdRestore(const ComRequest& request);            // 53
void ComCmdGetHumanResult(const ComRequest& request);     // 62
void ComCmdSetCustomerConfig(const ComRequest& request);  // 64
void ComCmdSetAdvanceConfig(const ComRequest& request);   // 65
void ComCmdGetPanelConfig(const ComRequest& request);     // 90
void ComCmdSetPanelConfig(const ComRequest& request);     // 92
void ComCmdSetZone(const ComRequest& request);            // 96
void ComCmdReserved98(const ComRequest& request);         // 98
void ComCmdDoorBellFeedback(const ComRequest& request);   // 107
void ComCmdPassword(const ComRequest& request);           // 110
void ComCmdQRCodeResult(const ComRequest& request);       // 117

// Network, RTSP access and Wi-Fi (ComCommandNet.cpp).
void ComCmdGetNetInfo(const ComRequest& request);         // 70
void ComCmdSetNetInfo(const ComRequest& request);         // 72
void ComCmdSetPublicRtsp(const ComRequest& request);      // 74
void ComCmdCheckRtspPassword(const ComRequest& request);  // 76
void ComCmdStartFileDrop(const ComRequest& request);      // 81
void SendSetWifiInfoFeedback(const ComRequest& request);  // 85
