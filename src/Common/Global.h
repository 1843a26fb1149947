// Device-wide state shared by the device modules: the media status with its one
// setter, the tone marker, the device flags, the speaker volume and picture
// levels, the maintenance-tool notices and small file and path helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

enum MEDIA_STATUS {
  NORMAL = 0,
  MONITOR = 1,
  RING = 2,
  TALKING_MONITOR = 3,
  TALKING_CLOUD = 4,
  TALKING_SIP = 5,
  LvMsg = 6,
};

constexpr uint8_t kToneMarkerNone = 255;
constexpr int kMuteDb = -121;

// The only writer of the media status: stops tones, drives the LEDs and the
// talk icon, and logs "MEDIA_STATUS_%s" on a change.
void SetMediaStatus(int status);
int GetMediaStatus();
const char* MediaStatusName(int status);

// Number of the tone now playing (255 none; 128 and up: played at a talk-table volume).
uint8_t GetToneMarker();
void SetToneMarker(uint8_t marker);

// Device flag byte: bit 1 the cloud's SD record mode (all-time recording),
// bit 3 Wiegand key enabled, bit 4 multi-user; bits 0 and 2 are maintenance
// flags. Beside it the 32-bit maintenance word.
constexpr int kDeviceFlagRecordMode = 1;
uint8_t GetDeviceFlags();
void SetDeviceFlagBit(int bit, int on);
uint32_t GetMaintenanceWord();
void SetMaintenanceWord(uint32_t word);
void ClearMaintenanceFlags();

// Runtime state of the call and video code, zeroed once at start-up. The
// monitor listeners write it while the media threads read it: atomics.
struct RuntimeState {
  std::atomic<uint8_t> ring_viewing[4];  // a monitor views this ring's video
  std::atomic<uint8_t> current_ring;     // ring of the call in progress
};
RuntimeState* GetRuntimeState();
void ResetRuntimeState();
// Tests: media status, tone marker, flags and counters as at process start.
void GlobalStateResetForTest();

// Start-up cloud-event flag: when set, start-up reports cloud event 3.
void SetStartupCloudEventFlag(uint8_t flag);
uint8_t GetStartupCloudEventFlag();

// Ring re-send counter (0..5) of SendRingToMonitors.
uint8_t GetRingResendCount();

// Speaker volume level 0..9 (10 and above mute); returns the dB value applied.
int8_t SetVolume(int level);

// Picture levels (brightness, contrast, saturation, each 0..9) through the ISP;
// 1 when anything changed.
int SetImageLevel(const uint8_t levels[3]);

// Media-setting record that monitors and the customer configuration apply.
struct MediaConfig {
  uint8_t brightness;
  uint8_t contrast;
  uint8_t saturation;
  uint8_t volume;
  uint32_t ring_time;  // ring-bell time, ms
  uint8_t door_sensor_type;
  uint8_t wiegand_output;
};
// Picture and volume levels run 0 to 9 (the index into their tables).
constexpr uint8_t kMaxMediaLevel = 9;
// The longest ring-bell time a monitor may set: the web's longest choice, ms.
constexpr uint32_t kMaxRingBellTimeMs = 7000;
// 1 when every level, the ring-bell time and the door-sensor type lie in their
// tables; 0 (with a log line naming the first value outside) otherwise.
int MediaConfigInRange(const MediaConfig* config);
// Applies the record; one with a picture or volume level above 9 is refused
// whole with a log line (a volume of 10 or more would mute the speaker).
void UpdateMediaConfig(const MediaConfig* config);

// Maintenance-tool notices to the ONVIF process (only while it is alive).
void SendToolRtspInfo();
void SendToolAccountInfo();
void SendToolAlarm(int alarm);

// "/tmp/DeviceInfo.json": {"RingButton": n, "MaxRingButton": 4}.
int WriteDeviceInfoJson();

// 0 when the file's MD5 equals the expected hex text, else -1.
int CheckFileMd5(const char* path, const char* expected);

// The customer's own copy of a resource when present, else the path when
// present, else "".
void GetCustomizePath(const char* path, char* output, size_t size);

void SetCpuFreq(unsigned minimum, unsigned maximum);

// Date by the DateFormat setting, a blank, then hh:mm:ss.
void FormatDateTime(const struct tm* time, char* output, size_t size);

struct MediaFileName {
  char dir[96];
  char name[32];
};
// Type 0 recording ("/mnt/sdcard/DVR/yyyymmdd", "hhmmss.mp4"), type 1 picture (DCIM, "BMP").
int GetMediaFileName(int type, MediaFileName* record);

// A zero-terminated heap copy of a device file (caller frees), or null for a
// missing or empty file.
char* ReadWholeFile(const char* path);

// Removes every regular file in a device folder.
int RemoveDir(const char* path);

// Timer 14 "RingSend": rings the monitors of a button, re-sent up to 5 times.
void SendRingToMonitors(int button);
void RingSendTimerEvent();
