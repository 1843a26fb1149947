// Customer configuration pushed by monitors ("/DeviceInfo/CustomerConfig.txt").
#pragma once

#include <stdint.h>

struct CustomerConfig {
  uint32_t unlock_time;    // ms
  uint32_t chime_time;
  uint32_t ding_dong_time; // ms
  uint8_t brightness, contrast, saturation;
  uint8_t video_code_type; // 0 H264, 1 H265
  uint32_t gate_time;      // tenths of a second
  uint32_t wiegand_output;
  uint32_t relay_type;
  uint8_t gate_status;
  uint8_t volume;
  uint8_t night_vision;
  uint8_t door_sensor;
  uint8_t language_index;
  uint8_t wiegand_key_enable, wiegand_key_length;
  uint8_t door_gate_sel;
  uint8_t qr_available;
  uint8_t multi_user_en;
  char admin_pswd[5];
};

CustomerConfig* GetCustomerConfig();
int SaveCustomerConfig();
// Factory customer configuration, applied; 1 when the codec change needs a restart.
int ResetCustomerConfig();
