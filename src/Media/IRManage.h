// Day/night switching: IRCheckThread decides twice a second between day
// (colour profile, IR-cut filter in, IR LEDs off, 25 fps) and night (night
// profile, filter out, LEDs on, 17 fps) from the night-vision setting and,
// in automatic mode, the ISP's brightness and colour measurements, with
// hysteresis. VideoInit starts the thread, VideoUnInit stops it.
#pragma once

// Starts IRCheckThread; 0 or -1.
int IRCheckThreadStart();
// Clears the thread's run flag and joins it.
void IRCheckThreadStop();
int GetIRMode();  // 0 day, 1 night
void SetIRMode(int mode);

// Night-vision setting: 0 automatic, 1 forced day, 2 forced night.
void SetNightVisionMode(int mode);
int GetNightVisionMode();

// To day and to night: LEDs, filter, ISP profile and sensor rate.
void IRtoNormal();
void NormaltoIR();
// One check of the thread (every 500 ms).
void IRCheckOnce();
// The IR LEDs as day/night last switched them: 1 on, 0 off.
int GetIRLedState();
// Tests: the pause between switching the LEDs and filter and the profile (1000 ms).
void SetIRSwitchPauseForTest(long ms);
// Tests: the thread stopped and every state as at process start.
void IRManageResetForTest();
