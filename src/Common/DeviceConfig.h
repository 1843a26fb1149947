// Static hardware description of the unit ("/DeviceInfo/StaticConfig.txt",
// JSON, read once at the very start of start-up), its accessors and the build
// switches; also the answer to the monitors' panel-configuration query.
#pragma once

#include <stdint.h>

constexpr const char* kStaticConfigFile = "/DeviceInfo/StaticConfig.txt";

struct StaticConfig {
  int32_t crop_x, crop_y, crop_width, crop_height;
  // Lock, Gate, RingBell, ExitButton, DoorSensor, RF433 present.
  uint8_t peripherals[6];
  int32_t ring_button_count;
  int32_t default_lock_time;  // seconds
  int32_t default_gate_time;  // tenths of a second
  int32_t web_log_level;
  uint8_t hardware_version;
  uint8_t mapping_enabled;
  uint8_t mapping[4];
  int32_t customer_id;
  uint8_t model;
  uint8_t wide_angle;
  uint8_t high_bri_ir;
  char vpid[33];  // push-video product id, up to 32 characters
};

// Reads the file (board defaults first). 0, or -1 when the file was missing
// (the defaults are then written to it) or did not parse (the defaults stay).
int LoadStaticConfig();
// Fills the record from the JSON text; -1 (logged) on an error.
int ParseConfigText(const char* text, StaticConfig* record);
const StaticConfig* GetStaticConfig();
void SetStaticConfigDefaults(StaticConfig* config);

int IsKModel();      // model 1 or 2
int IsModelType2();  // model 2
int GetWebLogLevel();
const char* GetVPID();
// The mapped call-button index when mapping is enabled, else the index itself.
int GetButtonMapping(int button);

// Build switches.
int IsVideoStatusManagerEnabled();
int GetSubDeviceCount();
int IsKeyBoardThreadEnabled();

// Monitor command 90: answers a bound monitor with command 91 and the panel settings.
void HandleGetPanelConfigEvent(const char* json, const char* ip);
