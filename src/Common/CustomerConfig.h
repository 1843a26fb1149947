// Customer configuration: the settings that monitors, the web process and the
// tools mailbox change at run time, kept as JSON in
// "/DeviceInfo/CustomerConfig.txt" (every value a text, times in seconds).
// Also the small JSON-file setters of the log settings and the MAC-derived
// default password.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct MediaConfig;

constexpr const char* kCustomerConfigFile = "/DeviceInfo/CustomerConfig.txt";

struct CustomerConfig {
  uint32_t unlock_time;     // ms ("UnlockTime", seconds in the file)
  uint32_t chime_time;      // "ChimeTime"
  uint32_t ding_dong_time;  // ring-bell time, ms ("DingDongTime", seconds in the file)
  uint8_t brightness, contrast, saturation;
  uint8_t video_code_type;  // 0 "H264", 1 "H265"
  uint32_t gate_time;       // tenths of a second ("GateTime", seconds in the file)
  uint32_t wiegand_output;
  uint32_t relay_type;
  uint8_t gate_status;
  uint8_t volume;        // 0-9
  uint8_t night_vision;  // 0 "Auto", 1 "Off", 2 "On"
  uint8_t door_sensor;
  uint8_t language_index;
  uint8_t wiegand_key_enable, wiegand_key_length;
  uint8_t door_gate_sel;  // bit 0 lock selected, bit 1 gate selected
  uint8_t qr_available;
  uint8_t multi_user_en;
  char admin_pswd[5];
  // The sub-device's own levels (no sub-device in this build; never saved).
  uint8_t sub_brightness, sub_contrast, sub_saturation, sub_volume;
  uint32_t sub_unlock_time;  // ms
};

CustomerConfig* GetCustomerConfig();
// Factory values in memory (times from the static hardware description).
void SetCustomerConfigDefaults(CustomerConfig* config);

// Reads the file (writing the factory file first when it is missing) and parses it. 0 or -1.
int LoadCustomerConfig();
// Fills the record from the keys present. 0, or -1 for a text that is no JSON object.
int ParseCustomerConfig(const char* text, CustomerConfig* record);
// Writes the file from memory, then rebuilds the web configuration document. 0 or -1.
int SaveCustomerConfig();
// Saves a change made to the record in memory, whose values before it were
// `before`. When the file cannot be written (a full file system), the record
// is put back to `before`, so that the running door keeps what a restart
// would load, and the web configuration document follows. 0, or -1 (logged).
int CommitCustomerConfig(const CustomerConfig& before);
// Writes the factory file. When it cannot be written the old file is removed,
// as a missing file loads the factory values too. 0, or -1 when neither worked.
int WriteDefaultCustomerConfig();

// Start-up: defaults, load, apply, codec, tools mailbox.
void InitCustomerConfig();
// Hands the loaded values to the user settings, the day/night module and the media settings.
void ApplyCustomerConfig();
// Factory file, load, apply. 1 when a codec change needs a restart (cloud identity present), else 0.
// Without night_vision the day/night module keeps its mode (the caller decides).
int ResetCustomerConfig(bool night_vision = true);
// Stores a media-setting record sent by a monitor and saves it; when the file
// cannot be written the record keeps what is stored (CommitCustomerConfig). 0 or -1.
int SaveMediaConfig(const MediaConfig* config);
// The media-setting record of the current configuration.
void GetCustomerMediaConfig(MediaConfig* config);

// Door/gate selection bits, 0 on a board without the selector.
int IsLockSelected();
int IsGateSelected();

// Monitor command 64.
void SetCustomerConfigByMonitor(const char* json);

// Replace one member of an object of a JSON file (created when missing). 1 on success, else 0.
int SetJsonFileNumber(const char* path, const char* object_key, const char* key, double number);
int SetJsonFileString(const char* path, const char* object_key, const char* key, const char* text);

// The 4-digit default password derived from "/DeviceInfo/CustomerMac.conf";
// "0000" and -1 without a readable MAC address.
int GenerateDefaultPasswordByMac(char* output, size_t size);
