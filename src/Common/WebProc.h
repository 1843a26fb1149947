// Web command handlers: the work behind the web process's queue commands
// (ProgressComThread dispatches them) and the web configuration document
// "/tmp/WebConfig.json" from which the web pages show the settings. Each
// handler answers with one datagram on the command's reply socket; the reply
// texts are "Success", "Fail", "Same", "nouser", "host_error" and "Reboot".
// Handlers return 0 when the command did its work, else -1.
#pragma once

#include "ProgressCom.h"

constexpr const char* kWebConfigFile = "/tmp/WebConfig.json";
// Uploaded files named by the web process lie in this folder.
constexpr const char* kWebUploadFolder = "/tmp/";

// Writes "/tmp/WebConfig.json" from the settings in memory. 0 or -1.
int GenerateWebConfig();
// The same; called at start-up, after every saved customer configuration and on command 14.
int RebuildWebConfig();

int WebSnapshot(const ProgressCommand* command);         // 15
int WebSetImageSetting(const ProgressCommand* command);  // 16
int WebSetConfig(const ProgressCommand* command);        // 17
int WebSetRtspPassword(const ProgressCommand* command);  // 18
int WebSetNetwork(const ProgressCommand* command);       // 19
int WebRestart(const ProgressCommand* command);          // 20
int WebRestore(const ProgressCommand* command);          // 21
// 22: factory restore, ending in a reboot. With a null command (the restore
// flag at start-up) nothing is answered and no beep is played.
void WebRestoreFactory(const ProgressCommand* command);
// 28 (access card, wiegand 0) and 36 (Wiegand card, wiegand 1).
int WebRegisterCard(const ProgressCommand* command, int wiegand);
int WebDeleteCard(const ProgressCommand* command);            // 30
int WebDeleteAllCard(const ProgressCommand* command);         // 32
int WebRegisterPassword(const ProgressCommand* command);      // 34
int WebDeleteUser(const ProgressCommand* command);            // 38
int WebExportCfg(const ProgressCommand* command);             // 40
int WebImportCfg(const ProgressCommand* command);             // 41
int WebExportLog(const ProgressCommand* command);             // 42
int WebExportUser(const ProgressCommand* command);            // 43
int WebGetCardNo(const ProgressCommand* command);             // 44
int WebRegisterMasterCard(const ProgressCommand* command);    // 45
int WebDeleteUnlockPassword(const ProgressCommand* command);  // 48

// Web login files: every regular file in "/tmp/" whose name holds "sess_" and
// whose text holds "clientIp:" is rewritten as "lastUpdateTime:%u\nclientIp:%s"
// with its time moved by the clock step (seconds), so that logins survive a
// clock jump. The number of files rewritten.
int ShiftWebLoginFiles(long offset);
