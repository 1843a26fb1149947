// Image-sensor detection: which of the two possible sensors is fitted, found
// by loading each driver module in turn until the sensor answers.
#pragma once

// Unpacks the ISP tuning files and loads the driver of the fitted sensor;
// 0, or -1 when no sensor answers (the record then stays as it was).
int LoadSensorko();

// The sensor record: index (0 "sc2335", 1 "sc223A"; -1 before one was
// found), name ("" before), night-profile variant ("HighBriIR" or "").
int GetSensorIndex();
// Tests: no sensor found yet, as at process start.
void VideoSensorResetForTest();
const char* GetSensorName();
const char* GetSensorNightVariant();
