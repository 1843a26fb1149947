// The alarm thread (motion and human detection) and its restart request.
#pragma once

int AlarmThreadStart();
void AlarmThreadStop();
int IsAlarmThreadRunning();
// Restarts of the alarm thread since start-up (tests).
int GetAlarmThreadStartCount();
// The request flag that alarm-setting changes set and the main loop takes.
void SetAlarmRestartRequest();
// Reads and clears the flag; 1 when it was set.
int TakeAlarmRestartRequest();
void AlarmHoldTimerEvent();

// The human-filter setting and the filtered human-detection flag.
int GetHumanFilterEnable();
int GetHumanFliterResult();
