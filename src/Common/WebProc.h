// Web command handlers and the web configuration document "/tmp/WebConfig.json".
#pragma once

int RebuildWebConfig();
// Web command 22: factory restore (message null: no reply), ends in a reboot.
void WebRestoreFactory(const char* message);
// Moves the time stamps of the web login files by a clock step (seconds).
void ShiftWebLoginFiles(long offset);
