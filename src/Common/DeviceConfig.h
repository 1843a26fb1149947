// Static hardware description of the unit ("/DeviceInfo/StaticConfig.txt") and
// the build switches.
#pragma once

#include <stdint.h>

struct StaticConfig {
  int32_t crop_x, crop_y, crop_width, crop_height;
  // Lock, Gate, RingBell, ExitButton, DoorSensor, RF433.
  uint8_t peripherals[6];
  int32_t ring_button_count;
  int32_t default_lock_time;   // seconds
  int32_t default_gate_time;   // tenths of a second
  int32_t web_log_level;
  uint8_t hardware_version;
  uint8_t mapping_enabled;
  uint8_t mapping[4];
  int32_t customer_id;
  uint8_t model;
  uint8_t wide_angle;
  uint8_t high_bri_ir;
  char vpid[33];
};

int LoadStaticConfig();
const StaticConfig* GetStaticConfig();
void SetStaticConfigDefaults(StaticConfig* config);
int IsKModel();
int IsModelType2();
int GetWebLogLevel();
int GetButtonMapping(int button);
int IsVideoStatusManagerEnabled();
int GetSubDeviceCount();
