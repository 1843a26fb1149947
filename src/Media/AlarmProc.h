// The alarm thread: every cycle compares two zone pictures 120 ms apart for
// motion and people and turns the result into the maintenance tool's alarm
// notice, the cloud motion event and an alarm recording on the SD card. The
// main loop restarts it when alarm settings change; the shutdown stops it.
#pragma once

int AlarmThreadStart();
void AlarmThreadStop();
int IsAlarmThreadRunning();
// Restarts of the alarm thread since start-up (tests).
int GetAlarmThreadStartCount();
// The restart request flag: alarm-setting changes set it (1), the main loop
// reads it and clears it (0) before it restarts the alarm thread.
void SetAlarmRestartFlag(int value);
int GetAlarmRestartFlag();
// Timer 28 "MDMsg": the alarm hold is over; the next quiet cycle sends the
// tool's alarm-off notice.
void AlarmHoldTimerEvent();
int GetToolAlarmPending();

// The alarm switch, the SD-recording switch and the human filter (0 off,
// the state without setting files). Turning SD recording off stops a
// running recording.
int GetAlarmOnOff();
void SetAlarmOnOff(int on);
int GetSdRecordOnOff();
void SetSdRecordOnOff(int on);
int GetHumanFilterEnable();
void SetHumanFilterEnable(int on);
// The alarm-sensitivity setting, level 0..2 (0 at start); another level is
// refused with a log line and -1, the setting unchanged.
int GetAlarmSensitivity();
int SetAlarmSensitivity(int level);
// Tests: flags and counters as at process start (the thread must not run).
void AlarmProcResetForTest();

// The filtered human-detection flag: set by a detection, cleared after more
// than 20 cycles in a row without one.
void SetHumanFliterResult(int detected);
int GetHumanFliterResult();
int GetHumanMissCount();

// One cycle's decision from its motion and human results: the tool notice,
// the cloud event and the recording. 1 when the cycle raised an alarm.
int AlarmHandleResult(int motion, int human);

int AlarmIsBusy();
void AlarmOnKeyEvent();
