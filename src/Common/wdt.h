// Hardware watchdog "/dev/watchdog" (20 s), fed once a second only while the
// stream pump (thread 0) and the timer thread (thread 1) prove they run.
#pragma once

#include <stdint.h>

// Opens and arms the watchdog, then starts WdtThread: 0 or -1.
int WdtInit();
// Ends WdtThread and waits for it; the device stays open and armed (WdtDisable
// disarms and closes it).
void WdtStop();
// Opens and arms the watchdog without the feeding thread (tests drive WdtCheckOnce).
int WdtOpen();
void WdtBlock(int id);
// seconds 0: the thread is alive; otherwise start a countdown unless one runs.
void WdtRegisterThread(int id, int seconds);
void WdtDisable();
uint8_t WdtGetBlockMask();
// One pass of the feeding thread (exposed for tests).
void WdtCheckOnce();
