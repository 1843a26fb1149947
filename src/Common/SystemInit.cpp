// User and device settings (defaults only until the settings files are built).
#include "SystemInit.h"

#include <cstring>

#include "DebugLog.h"

namespace {
UserSetting user_setting;
DeviceSetting device_setting;
bool defaults_set = false;

void EnsureDefaults() {
  if (defaults_set) return;
  SetUserSettingDefaults(&user_setting);
  device_setting = DeviceSetting{5, 5, 5, 7, 1000, 0};
  defaults_set = true;
}
}  // namespace

void SetUserSettingDefaults(UserSetting* setting) {
  memset(setting, 0, sizeof(*setting));
  setting->door_ring_en = 1;
  setting->public_rtsp_en = 1;
  strcpy(setting->public_rtsp_username, "admin");
  strcpy(setting->public_rtsp_password, "pilot527");
  strcpy(setting->private_rtsp_password, kDefaultPrivateRtspPassword);
  setting->sip_server_port = 5060;
  setting->sip_outbound_server_port = 5060;
  setting->sip_dtmf_lock_en = 1;
  setting->sip_dtmf_gate_en = 1;
  strcpy(setting->sip_dtmf_lock, "#");
  strcpy(setting->sip_dtmf_gate, "*");
  setting->sip_auto_answer = 1;
  setting->set_time_mode = 1;
  strcpy(setting->ntp_server, "pool.ntp.org");
  setting->ntp_server_port = 123;
  setting->ntp_update_cycle = 60;
  setting->rtc_present = 1;
}

UserSetting* GetUserSetting() {
  EnsureDefaults();
  return &user_setting;
}

DeviceSetting* GetDeviceSetting() {
  EnsureDefaults();
  return &device_setting;
}

void LoadDeviceSetting() { EnsureDefaults(); }
int SaveUserSetting() { return 0; }
int SaveDeviceSetting() { return 0; }
int LoadUserSetting() {
  EnsureDefaults();
  return 0;
}

const char* GetFwVersion() { return "1.1.23"; }
int LoadDoorStationPara() {
  EnsureDefaults();
  return 0;
}
