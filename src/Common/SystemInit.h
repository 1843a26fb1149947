// User and device settings ("/DeviceInfo/UserSetting.conf", "/DeviceInfo/DeviceSetting.conf").
#pragma once

#include <stdint.h>

struct SipAccountSlot {
  uint32_t apartment_num;
  char accounts[4][32];
};

// Default of the per-button RTSP streams' password.
constexpr const char* kDefaultPrivateRtspPassword = "panel";

struct UserSetting {
  // [UserSetting]
  uint8_t door_ring_en;
  uint8_t public_rtsp_en;
  char public_rtsp_username[41];
  char public_rtsp_password[41];
  // Password of the per-button RTSP streams (user "admin"); the indoor
  // monitors know its default.
  char private_rtsp_password[41];
  // [SIP]
  uint8_t sip_en;
  char sip_display_name[128];
  char sip_register_name[128];
  char sip_username[128];
  char sip_password[128];
  char sip_server[128];
  uint16_t sip_server_port;
  char sip_outbound_server[128];
  uint16_t sip_outbound_server_port;
  uint8_t sip_transport_protocol;
  uint8_t sip_dtmf_lock_en;
  uint8_t sip_dtmf_gate_en;
  char sip_dtmf_lock[32];
  char sip_dtmf_gate[32];
  uint8_t sip_intercom_duration;
  uint8_t sip_auto_answer;
  uint8_t sip_auto_answer_delay;
  uint8_t sip_push_to_hangup;
  // [SIPAccount1..4]
  SipAccountSlot sip_slots[4];
  // [Time]
  uint8_t date_format;
  uint8_t set_time_mode;
  char ntp_server[128];
  uint16_t ntp_server_port;
  uint16_t ntp_update_cycle;  // minutes
  uint8_t timezone;
  // Run-time bytes kept with the settings (not in the file).
  uint8_t runtime_flags;   // bit 0 suppresses the lock relay
  uint8_t rtc_present;
};

struct DeviceSetting {
  uint8_t brightness;
  uint8_t contrast;
  uint8_t saturation;
  uint8_t door_vol;
  uint32_t ringbell_dur;
  uint8_t door_snr_type;
};

UserSetting* GetUserSetting();
DeviceSetting* GetDeviceSetting();
void SetUserSettingDefaults(UserSetting* setting);
void LoadDeviceSetting();
int SaveUserSetting();
int SaveDeviceSetting();
int LoadUserSetting();

// The firmware version text ("1.1.23" with board and customer parts).
const char* GetFwVersion();
// DeviceSetting.conf alone (defaults first; writes the file when missing).
int LoadDoorStationPara();
