// Program start-up in its fixed order, the alarm-restart main loop, the one
// reboot function and the factory-settings restore.
#pragma once

// Brings the whole door station up (returns after the last start-up step).
void DoorpanelStartup();
// One check of the main loop: restarts the alarm thread when requested; 1 when it did.
int MainLoopCheckOnce();
// Never returns: the alarm-restart loop.
[[noreturn]] void MainLoop();

// The one way the program restarts the board. Callers log "-R-E-B-O-O-T-%d" first.
void RebootSystem();
// Rewrites the two settings files with factory values.
void RestoreDefaultSetting();
