// Advanced settings: the infrared night-vision mode that monitors (command 65)
// and the web pages set, kept in "/DeviceInfo/orvi.cfgs/orvi_night_mode" (the
// file shared with the cloud integration); the device identifier text from a
// MAC address; the lock of the network-settings record and the start of the
// Wi-Fi connection thread.
#pragma once

#include <stddef.h>

constexpr const char* kNightModeFile = "/DeviceInfo/orvi.cfgs/orvi_night_mode";

// "01" and the interface's six MAC bytes as twelve upper-case hex digits.
// 0, or -1 ("socket error: %s", "ioctl error: %s %s").
int GetMacId(const char* ifname, char* output, size_t size);

// Monitor command 65: {"BindEvidence", "IRNightVision": 0..2}. 0 when applied, else -1.
int SaveAdvanceConfig(const char* json);

// Night-vision mode 0 automatic, 1 off, 2 on: the customer configuration, the
// day/night module, the night-mode file and the cloud report. The caller saves
// the customer configuration. 0, or -1 for a mode above 2.
int SetNightVisionSetting(int mode);
// Writes the night-mode file. 0 or -1.
int SaveNightModeFile(int mode);

// Reads the night-mode file into the night-vision mode (start-up settings
// load). 0, or -1 when the file is missing or holds no mode.
int LoadNightModeConfig();
// Removes the night-mode file, unless the cloud has its SD record mode set.
void ClearNightModeConfig();

// The network-settings lock (NetworkLock, NetworkUnlock) and the Wi-Fi
// connection thread (StartConnectWifiThread) belong to the network modules.
#include "NetWork.h"
#include "WifiConfig.h"
