// Web command handlers and the web configuration document "/tmp/WebConfig.json".
#pragma once

int RebuildWebConfig();
// Moves the time stamps of the web login files by a clock step (seconds).
void ShiftWebLoginFiles(long offset);
