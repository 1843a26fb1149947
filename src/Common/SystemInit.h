// User and device settings: "/DeviceInfo/UserSetting.conf" and
// "/DeviceInfo/DeviceSetting.conf" (INI files rewritten whole on every save),
// their defaults, the start-up settings load and the firmware version text.
// The records are read by many modules; the web handlers change them and save.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* kUserSettingFile = "/DeviceInfo/UserSetting.conf";
constexpr const char* kDeviceSettingFile = "/DeviceInfo/DeviceSetting.conf";
constexpr const char* kFwVersionFile = "/etc/Fw.conf";

struct SipIntercomEntry {
  uint32_t ApartmentNum;
  char Account[4][128];  // SIP URIs, up to 127 characters (the web's limit)
};

// Default password of the per-button RTSP streams.
constexpr const char* kDefaultPrivateRtspPassword = "panel";
// Default cap on RTSP clients connected at once.
constexpr uint16_t kDefaultRtspMaxConnections = 64;

// Fields are named after their keys in UserSetting.conf.
struct UserSetting {
  // [UserSetting]
  uint8_t DoorRingEn;
  uint8_t PublicRTSPEn;
  char PublicRTSPUsername[41];
  char PublicRTSPPassword[41];
  // Password of the per-button RTSP streams (user "admin"); the indoor
  // monitors know its default.
  char PrivateRTSPPassword[41];
  // Most RTSP clients connected at once (1-1000; 0 reads as the default 64).
  uint16_t RTSPMaxConnections;
  // [SIP]
  uint8_t SIPEn;
  char SIPDisplayName[128];
  char SIPRegisterName[128];
  char SIPUsername[128];
  char SIPPassword[128];
  char SIPServer[128];
  uint16_t SIPServerPort;
  char SIPOutboundServer[128];
  uint16_t SIPOutboundServerPort;
  uint8_t SIPTransportProtocol;
  uint8_t SIPDTMFLockEn;
  uint8_t SIPDTMFGateEn;
  char SIPDTMFLock[32];
  char SIPDTMFGate[32];
  uint8_t SIPIntercomDuration;
  uint8_t SIPAutoAnswer;
  uint8_t SIPAutoAnswerDelay;
  uint8_t SIPPushToHangup;
  // [SIPAccount1] to [SIPAccount4]
  SipIntercomEntry SIPAccount[4];
  // [Time]
  uint8_t DateFormat;   // 0 day-month-year, 1 month-day-year, 2 year-month-day
  uint8_t SetTimeMode;  // 1 = NTP
  char NTPServer[128];
  uint16_t NTPServerPort;
  uint16_t NTPUpdateCycle;  // minutes
  uint8_t Timezone;         // index into the time-zone table
  // Run-time byte kept with the settings, never saved: bit 0 suppresses the lock relay.
  uint8_t runtime_flags;
  // Run-time byte, never saved: the clock chip answered at start-up, so clock
  // changes are written back to it. Kept when the settings are reloaded.
  uint8_t RtcPresent;
};

// Fields are named after their keys in DeviceSetting.conf.
struct DeviceSetting {
  uint8_t Brightness;
  uint8_t Contrast;
  uint8_t Saturation;
  uint8_t DoorVol;       // 0-9
  uint32_t RingbellDur;  // ms
  uint8_t DoorSnrType;
};

UserSetting* GetUserSetting();
DeviceSetting* GetDeviceSetting();
void SetUserSettingDefaults(UserSetting* setting);
void SetDeviceSettingDefaults(DeviceSetting* setting);

// Start-up: the factory restore flag file, or the customer configuration, the
// bind table, both settings files, the night mode and the files built from them.
void LoadDeviceSetting();
// DeviceSetting.conf (defaults first; writes the file when it is missing). 0, or -1 when it was missing.
int LoadDoorStationPara();
// Writes DeviceSetting.conf and copies its media values into the customer configuration.
int SaveDeviceSetting();
// UserSetting.conf key by key, each missing key at its default. 0, or -1 when it was missing.
int LoadUserSetting();
int SaveUserSetting();
// Saves a change made to the user settings in memory, whose values before it
// were `before`. When the file cannot be written (a full file system), the
// settings are put back to `before` (the run-time bytes stay as they are), so
// that the running door keeps what a restart would load. 0, or -1 (logged).
int CommitUserSetting(const UserSetting& before);

// The public RTSP streams' switch (PublicRTSPEn). Threads that read it for
// every frame ask IsPublicRtspEnabled (1 or 0), a copy that follows the
// record's loads and undone changes; a change sets it with
// SetPublicRtspEnabled (record and copy) and saves as usual.
void SetPublicRtspEnabled(int on);
int IsPublicRtspEnabled();
// The date format of the time stamp (0 day-month-year, 1 month-day-year, 2
// year-month-day), a copy that follows the record as it is set up, loaded
// or stored (CommitUserSetting).
uint8_t GetDateFormat();

// The firmware version text ("1.1.23" with model, board and customer parts).
const char* GetFwVersion();
// Tests: the version text built again from the next static description.
void FwVersionResetForTest();
// Formats the version text from the static description (the text GetFwVersion keeps once built).
void FormatFwVersion(char* output, size_t size);
// Writes the firmware version text to "/etc/Fw.conf".
int SaveFwVersion();
