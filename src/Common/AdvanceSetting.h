// Night-vision mode set by monitors, kept in "/DeviceInfo/orvi.cfgs/orvi_night_mode".
#pragma once

// Reads the night-mode file into the night-vision mode (start-up settings load).
int LoadNightModeConfig();

// Removes "/DeviceInfo/orvi.cfgs/orvi_night_mode".
void ClearNightModeConfig();
