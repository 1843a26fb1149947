// QZ3107 audio module on i2c bus 0, address 0x20: speaker and microphone gains
// kept at their targets (speaker 31, or 36 in the cloud mode; microphone 71),
// a version register, and a reset line on GPIO 37.
#pragma once

int QZ3107_Init();             // 0, or -1 when the chip does not answer
int QZ3107_SetMode(int mode);  // 0 "Monitor Talk", 1 "Mobile Talk" (cloud); others ignored
int QZ3107_Monitor();          // health check: rewrites drifted gains, resets a silent chip
int QZ3107_SetExtra(int value);
void QZ3107_ResetForTest();   // the normal mode and no failed checks, as at start-up
