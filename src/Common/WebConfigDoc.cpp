// The web configuration document "/tmp/WebConfig.json": what the web pages
// show of the settings. Choice values are "current|default" texts.
#include <cJSON.h>

#include <cstdio>
#include <string>

#include "CustomerConfig.h"
#include "Database/Database.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "FileUtil.h"
#include "Log.h"
#include "NetWork.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "SystemInit.h"
#include "TimeTask.h"
#include "WebProc.h"
#include "WebUtil.h"
#include "orvi/OrviCloud.h"
#include "platform/Clock.h"

namespace {
// Fixed text reported as "DevName".
constexpr const char* kDevName = "K7731M_APP.bin";
// The stored network file is read up to 4096 bytes.
constexpr size_t kMaxNetworkFile = 4096;

// Writes a choice as "current|default" text: brightness 7 with default 5 gives "7|5". 48 bytes
// hold two longs and the bar.
void AddPair(cJSON* object, const char* key, long current, long fallback) {
  char text[48];
  snprintf(text, sizeof(text), "%ld|%ld", current, fallback);
  cJSON_AddStringToObject(object, key, text);
}

// Unlock seconds - 1 as the page's index; times below 1 s show as 4.
long UnlockIndex(uint32_t unlock_ms) { return unlock_ms < 1000 ? 4 : static_cast<long>(unlock_ms / 1000) - 1; }

void AddCustomerValues(cJSON* root) {
  const CustomerConfig* config = GetCustomerConfig();
  const StaticConfig* board = GetStaticConfig();
  const UserSetting* user = GetUserSetting();
  AddPair(root, "Brightness", config->brightness, 5);
  AddPair(root, "Contrast", config->contrast, 5);
  AddPair(root, "Saturation", config->saturation, 5);
  AddPair(root, "NightVision", config->night_vision, 0);
  AddPair(root, "RelayType", config->relay_type, Per_GetDefaultRelayType());
  AddPair(root, "Volume", config->volume, 7);
  // Example: 3000 ms gives index 2, and a default lock time of 3 s gives default index 2.
  AddPair(root, "UnlockTime", UnlockIndex(config->unlock_time), board->default_lock_time - 1);
  // WebTableIndex gives a negative index for a time not in its table; the gate then shows its
  // default index, and a default not in the table shows 0.
  int gate_default = WebTableIndex(kWebGateTable, static_cast<uint32_t>(board->default_gate_time));
  int gate = WebTableIndex(kWebGateTable, config->gate_time);
  AddPair(root, "GateTime", gate < 0 ? gate_default : gate, gate_default < 0 ? 0 : gate_default);
  int ring = WebTableIndex(kWebRingTable, config->chime_time);
  AddPair(root, "RingTime", ring < 0 ? 1 : ring, 1);
  // The ding-dong default is the table index of 1000 ms when a ring bell is present, else of 0 ms;
  // an unknown current time shows that default.
  int ding_default = WebTableIndex(kWebDingDongTable, Per_IsRingBellPresent() ? 1000 : 0);
  int ding = WebTableIndex(kWebDingDongTable, config->ding_dong_time);
  AddPair(root, "DingDongTime", ding < 0 ? ding_default : ding, ding_default);
  AddPair(root, "VideoType", config->video_code_type, 1);
  AddPair(root, "DoorSensor", config->door_sensor, 0);
  AddPair(root, "WiegandOutput", config->wiegand_output, 0);
  AddPair(root, "RTSPEn", user->PublicRTSPEn, 0);
  AddPair(root, "WiegandKeyEn", config->wiegand_key_enable, 0);
  AddPair(root, "MultiUserEn", config->multi_user_en, 0);
  // Bit 1 of door_gate_sel: 0x02 or 0x03 gives 1, 0x01 gives 0.
  AddPair(root, "ExitButtonUnlock", (config->door_gate_sel >> 1) & 0x01, 0);
  AddPair(root, "WiegandKeyOutputLen", config->wiegand_key_length, 6);
}

void AddPlainValues(cJSON* root) {
  const UserSetting* user = GetUserSetting();
  cJSON_AddStringToObject(root, "Username", user->PublicRTSPUsername);
  cJSON_AddStringToObject(root, "Password", user->PublicRTSPPassword);
  cJSON_AddStringToObject(root, "MainSuffix", RTSPGetStreamSuffix(1));
  cJSON_AddStringToObject(root, "SubSuffix", RTSPGetStreamSuffix(0));
  cJSON_AddStringToObject(root, "FwVer", GetFwVersion());
  cJSON_AddStringToObject(root, "DevName", kDevName);
  int host = GetSyncTimeHostRing();
  // Added only when a host ring is set, that is a non-negative value.
  if (host >= 0) cJSON_AddNumberToObject(root, "SyncTimeHost", host);
}

void AddPeripherals(cJSON* root) {
  const CustomerConfig* config = GetCustomerConfig();
  cJSON* list = cJSON_AddObjectToObject(root, "PerList");
  cJSON_AddNumberToObject(list, "Gate", Per_IsGatePresent());
  cJSON_AddNumberToObject(list, "RingBell", Per_IsRingBellPresent());
  cJSON_AddNumberToObject(list, "DoorSensor", Per_IsDoorSensorEnabled());
  cJSON_AddNumberToObject(list, "Password", 0);
  uint32_t master = 0;
  // 2 only when the peek succeeds and finds a non-zero card; otherwise 1.
  bool has_master = DB_PeekMasterCard(&master) == 0 && master != 0;
  cJSON_AddNumberToObject(list, "MasterCard", has_master ? 2 : 1);
  cJSON_AddNumberToObject(list, "RingTone", Orvi_IsCloudSupported() ? 1 : 0);
  cJSON_AddNumberToObject(list, "MultiUser", 1);
  // 1 only for Wiegand output mode 3.
  cJSON_AddNumberToObject(list, "Wiegand", config->wiegand_output == 3 ? 1 : 0);
  char layout[32];
  LED_GetLayoutText(layout, sizeof(layout));
  cJSON_AddStringToObject(list, "KedLed", layout);
  // The speaker has ten volume steps (0-9).
  cJSON_AddNumberToObject(list, "Volume", 1);
  cJSON_AddNumberToObject(list, "Language", 0);
  cJSON_AddStringToObject(list, "ModelName", "Panel");
  cJSON_AddNumberToObject(list, "WiegandKey", 1);
  cJSON_AddNumberToObject(list, "SIP", 1);
  cJSON_AddNumberToObject(list, "RTC", IsRtcValid());
  cJSON_AddNumberToObject(list, "CustomerID", GetStaticConfig()->customer_id);
}

// The stored settings of the active interface; the address from the interface itself.
void AddNetwork(cJSON* root) {
  // A non-zero network mode reads the wired file, zero the wireless one.
  const char* file = GetNetworkMode() ? "/DeviceInfo/Network.conf" : "/DeviceInfo/Wlan.conf";
  std::string text;
  // An unreadable or non-JSON file leaves stored null, and each lookup then gives "", so the page
  // still gets every key.
  cJSON* stored = ReadFileLimited(file, kMaxNetworkFile, &text) == 0 ? cJSON_Parse(text.c_str()) : nullptr;
  auto value = [stored](const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(stored, key);
    return std::string(cJSON_IsString(item) ? item->valuestring : "");
  };
  cJSON* network = cJSON_AddObjectToObject(root, "Network");
  // Only the exact text "false" shows DHCP off; a missing value shows it on.
  AddPair(network, "DHCP", value("DHCP") == "false" ? 0 : 1, 1);
  char address[16] = "";
  // The interface's live address wins; the stored IP is shown only when it cannot be read. 16
  // bytes hold a dotted IPv4 address and its zero.
  std::string ip = GetIPAddr(address, sizeof(address)) == 0 ? std::string(address) : value("IP");
  cJSON_AddStringToObject(network, "IP", ip.c_str());
  for (const char* key : {"Netmask", "Gateway", "DNS", "DNS1"})
    cJSON_AddStringToObject(network, key, value(key).c_str());
  // Freed only after the lambda's last lookup, since the lambda holds the pointer.
  cJSON_Delete(stored);
}

void AddSip(cJSON* root) {
  const UserSetting* user = GetUserSetting();
  cJSON* sip = cJSON_AddObjectToObject(root, "SIP");
  AddPair(sip, "En", user->SIPEn, 0);
  cJSON_AddStringToObject(sip, "DisplayName", user->SIPDisplayName);
  cJSON_AddStringToObject(sip, "RegisterName", user->SIPRegisterName);
  cJSON_AddStringToObject(sip, "UserName", user->SIPUsername);
  cJSON_AddStringToObject(sip, "Password", user->SIPPassword);
  cJSON_AddStringToObject(sip, "Server", user->SIPServer);
  AddPair(sip, "ServerPort", user->SIPServerPort, 5060);
  cJSON_AddStringToObject(sip, "OutboundServer", user->SIPOutboundServer);
  AddPair(sip, "OutboundServerPort", user->SIPOutboundServerPort, 5060);
  AddPair(sip, "TransportProtocol", user->SIPTransportProtocol, 0);
  AddPair(sip, "DTMFLockEn", user->SIPDTMFLockEn, 1);
  cJSON_AddStringToObject(sip, "DTMFLockCode", user->SIPDTMFLock);
  AddPair(sip, "DTMFGateEn", user->SIPDTMFGateEn, 1);
  cJSON_AddStringToObject(sip, "DTMFGateCode", user->SIPDTMFGate);
  AddPair(sip, "SIPIntercomDuration", user->SIPIntercomDuration, 0);
  AddPair(sip, "SIPAutoAnswer", user->SIPAutoAnswer, 1);
  AddPair(sip, "SIPAutoAnswerDelay", user->SIPAutoAnswerDelay, 0);
  AddPair(sip, "SIPPushToHangup", user->SIPPushToHangup, 0);
  cJSON_AddNumberToObject(sip, "RingButton", GetStaticConfig()->ring_button_count);
  cJSON_AddNumberToObject(sip, "MaxRingButton", 4);
  for (int slot = 0; slot < 4; ++slot) {
    char key[16];
    snprintf(key, sizeof(key), "SIPAccount%d", slot + 1);
    cJSON* account = cJSON_AddObjectToObject(sip, key);
    uint32_t number = user->SIPAccount[slot].ApartmentNum;
    // An all-ones number is written as an empty text instead of the number.
    if (number == 0xFFFFFFFFu) {
      cJSON_AddStringToObject(account, "Number", "");
    } else {
      cJSON_AddNumberToObject(account, "Number", number);
    }
    cJSON* uris = cJSON_AddArrayToObject(account, "Account");
    for (const char* uri : user->SIPAccount[slot].Account) {
      // Empty URIs are skipped, so the array closes up: "a", "", "b", "" gives ["a", "b"].
      if (uri[0] != '\0') cJSON_AddItemToArray(uris, cJSON_CreateString(uri));
    }
  }
}

void AddTime(cJSON* root) {
  const UserSetting* user = GetUserSetting();
  cJSON* time = cJSON_AddObjectToObject(root, "Time");
  cJSON_AddNumberToObject(time, "DateFormat", user->DateFormat);
  cJSON_AddNumberToObject(time, "SetTimeMode", user->SetTimeMode);
  // The clock holds local time; the page works in UNIX time.
  cJSON_AddNumberToObject(time, "Time", static_cast<double>(Plat_Time() - GetTimezoneOffset(user->Timezone)));
  cJSON_AddStringToObject(time, "NTPServer", user->NTPServer);
  cJSON_AddNumberToObject(time, "NTPServerPort", user->NTPServerPort);
  cJSON_AddNumberToObject(time, "NTPUpdateCycle", user->NTPUpdateCycle);
  cJSON_AddNumberToObject(time, "Timezone", user->Timezone);
}
}  // namespace

// Builds the whole document, prints it and writes it in one atomic write; -1 when the tree or the
// text cannot be made, else the write's result. The order of the Add calls is the key order in the
// file.
int GenerateWebConfig() {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return -1;
  AddCustomerValues(root);
  AddPlainValues(root);
  AddPeripherals(root);
  AddNetwork(root);
  AddSip(root);
  AddTime(root);
  AddDebugLogJson(root);
  char* text = cJSON_Print(root);
  // The tree is freed once printed; the text is freed with cJSON_free after the write.
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  int result = WriteFileAtomic(kWebConfigFile, std::string(text));
  cJSON_free(text);
  return result;
}

// Rebuilding is the same full generation; nothing is kept between calls.
int RebuildWebConfig() { return GenerateWebConfig(); }
