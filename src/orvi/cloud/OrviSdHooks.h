// The SD-card hooks of the cloud SDK: the card's state, capacity, mount path
// and the recording mode the SDK should store in.
#pragma once

#include <stdint.h>

constexpr const char* kSdMountPath = "/mnt/sdcard";

// 1 normal, 2 abnormal, 5 no card (CheckSDCardMount).
int IPC_APP_sd_get_mount_status();
// Mounts the card again when its state is not 1.
void IPC_APP_sd_remount();
// Total, used and free space of the card in KB; all 0 when it cannot be read.
void IPC_APP_sd_get_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb);
const char* IPC_APP_sd_get_mount_path();
// 0 no SD recording, 1 event recording, 2 all-time recording.
int IPC_APP_sd_get_record_mode();
// The SDK's storage start-up: the card's device becomes "/dev/mmcblk0p1". 0.
int IPC_APP_sd_storage_init(const char* path);
