// The door station's answers to the cloud's system requests: firmware
// upgrade offers and their download, the reset after the app removed the
// door, the SDK's restart request and the cloud time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"

constexpr const char* kUpgradeImageSd = "/mnt/sdcard/doorpanel.bin";
constexpr const char* kUpgradeImageRam = "/dev/doorpanel.bin";
constexpr const char* kUpgradeScript = "/customer/upgrade.sh";
constexpr const char* kUpgradeScriptCopy = "/dev/upgrade.sh";

// The offer: opens the image file and starts the download. 0, or the reason
// it was refused (the alarm thread runs again then).
int IPC_APP_upgrade_offer_cb(const FwInfo* fw);
// One downloaded block, written at its offset: 0, or -1 when it was not written.
int IPC_APP_upgrade_chunk_cb(const FwInfo* fw, uint32_t total, uint32_t offset, const uint8_t* data,
                             uint32_t len, void* file);
// The end of the download: a whole, verified image of the offered size runs
// the upgrade script (or reboots with 77 without a usable SD card); anything
// else removes the partial image and restarts the alarm thread.
void __IPC_APP_upgrade_notify_cb(const FwInfo* fw, int result, void* file);
// The image file of this door: on the SD card once the card-plug supervision
// reported a card, else in RAM.
const char* Orvi_UpgradeImagePath();

// Never return on the board (reboot 40 and 48).
void IPC_APP_Reset_System_CB(int reason);
void IPC_APP_Restart_Process_CB(void);

// Time zone offset in seconds (summer hour included) of the last cloud time.
int32_t Orvi_GetTimeZoneOffset();
// The command runner of the Wi-Fi hooks: prints "Exec Cmd:" with the
// command and runs it (an argument vector, no shell). Its exit status, or -1.
int Orvi_ExecCmd(const std::vector<std::string>& argv);
// Asks the kernel to drop its clean caches (through the file API).
void Orvi_DropCaches();
// Tests: the upgrade and time state as at start.
void Orvi_SystemHooksResetForTest();
