// Night-vision mode set by monitors, kept in "/DeviceInfo/orvi.cfgs/orvi_night_mode".
#pragma once

// Reads the night-mode file into the night-vision mode (start-up settings load).
int LoadNightModeConfig();

// Removes "/DeviceInfo/orvi.cfgs/orvi_night_mode".
void ClearNightModeConfig();

// Monitor command 65: {"BindEvidence", "IRNightVision": 0..2}. 0 when applied, else -1.
int SaveAdvanceConfig(const char* json);
// Starts the Wi-Fi connection thread. 0 or -1.
int StartConnectWifiThread();
