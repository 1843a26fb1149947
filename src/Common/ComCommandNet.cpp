// Monitor commands of the network settings, the public RTSP access, the file
// drop and Wi-Fi.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AdvanceSetting.h"
#include "ComCommandHandlers.h"
#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "Global.h"
#include "NetWork.h"
#include "ProgressCom.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "SecretText.h"
#include "SystemInit.h"

namespace {
constexpr int kCommandNetSaved = 73;
constexpr int kCommandRtspAnswer = 75;
constexpr int kCommandRtspMismatch = 77;
constexpr int kCommandWifiAnswer = 86;
constexpr size_t kRtspPasswordMax = 40;
constexpr size_t kWifiTextMax = 63;

enum WifiResult : int16_t { kWifiSaved = 0, kWifiFailed = -1, kWifiSame = 1, kWifiMissing = 2 };

int16_t SetWifi(const cJSON* root) {
  std::string ssid, password;
  if (!ComJsonText(root, "WifiSSID", kWifiTextMax, &ssid) || !ComJsonText(root, "WifiPsw", kWifiTextMax, &password)) {
    LOG_ERROR_THROTTLED("receive err ssid and pwd");
    return kWifiMissing;
  }
  char stored_ssid[kWifiTextMax + 2] = "";
  char stored_password[kWifiTextMax + 2] = "";
  GetWifiInfo(stored_ssid, sizeof(stored_ssid), stored_password, sizeof(stored_password));
  if (ssid == stored_ssid && password == stored_password) {
    LOG_INFO("same ssid(%s) and pwd(%s)", ssid.c_str(), LogMask(password.c_str()));
    return kWifiSame;
  }
  if (SaveWifiInfo(ssid.c_str(), password.c_str()) != 0) return kWifiFailed;
  // The new network is joined at once only while Wi-Fi carries the traffic.
  if (GetNetworkMode() == 0) StartConnectWifiThread();
  return kWifiSaved;
}
}  // namespace

// 70: evidence from b0; answered with 71 by the network module.
void ComCmdGetNetInfo(const ComRequest& request) {
  if (VerifyBindEvidence(ComBodyText(request, 0)) < 0) return;
  HandleGetNetInfoEvent(&request.from);
}

// 72: {"BindEvidence", "NetInfo": {...}}; answered with 73 before the change applies.
void ComCmdSetNetInfo(const ComRequest& request) {
  cJSON* root = ComParseBody(request);
  if (root == nullptr) return;
  const cJSON* net_info = cJSON_GetObjectItemCaseSensitive(root, "NetInfo");
  if (!cJSON_IsObject(net_info) || VerifyJsonBindEvidence(root) < 0) {
    cJSON_Delete(root);
    return;
  }
  char* text = cJSON_PrintUnformatted(net_info);
  if (text == nullptr) {
    cJSON_Delete(root);
    return;
  }
  LOG_INFO("set net: %s", MaskSecrets(net_info).c_str());
  int saved = SaveNetInfo(text);
  cJSON_free(text);
  // 73 says the settings are stored: settings refused or not stored get no
  // answer and change nothing.
  if (saved != 0) {
    LOG_ERROR("network settings not stored: not answered, the interface keeps its settings");
    cJSON_Delete(root);
    return;
  }
  ComReply(request, kCommandNetSaved, nullptr, 0);
  const cJSON* dhcp = cJSON_GetObjectItemCaseSensitive(net_info, "DHCP");
  bool dhcp_asked = cJSON_IsString(dhcp) && strcmp(dhcp->valuestring, "true") == 0;
  cJSON_Delete(root);
  // A DHCP client already running picks up nothing new; static settings apply now.
  if (dhcp_asked && IsDhcpEnabled()) return;
  LanNetworkCfg();
  BroadcastDeviceInfo();
}

// 74: {"BindEvidence", "OldPassword", "NewPassword", "RTSP": "true"/"false"};
// answered with 75 and 1, or 0 when the old password was wrong.
void ComCmdSetPublicRtsp(const ComRequest& request) {
  cJSON* root = ComParseBody(request);
  if (root == nullptr) return;
  const bool refused = VerifyJsonBindEvidence(root) < 0;
  // Said once the evidence is checked: any host sends this at will.
  LOG_INFO_THROTTLED_IF(refused, "set public rtsp: %s", MaskSecrets(root).c_str());
  if (refused) {
    cJSON_Delete(root);
    return;
  }
  UserSetting* setting = GetUserSetting();
  const UserSetting before = *setting;
  bool changed = false;
  bool password_changed = false;
  const cJSON* rtsp = cJSON_GetObjectItemCaseSensitive(root, "RTSP");
  if (cJSON_IsString(rtsp) && (strcmp(rtsp->valuestring, "true") == 0 || strcmp(rtsp->valuestring, "false") == 0)) {
    uint8_t enable = strcmp(rtsp->valuestring, "true") == 0 ? 1 : 0;
    if (enable != setting->PublicRTSPEn) {
      SetPublicRtspEnabled(enable);
      changed = true;
    }
  }
  std::string old_password, new_password;
  ComJsonText(root, "OldPassword", kRtspPasswordMax, &old_password);
  ComJsonText(root, "NewPassword", kRtspPasswordMax, &new_password);
  cJSON_Delete(root);
  uint8_t result = 1;
  if (!old_password.empty() && !new_password.empty()) {
    if (old_password == setting->PublicRTSPPassword) {
      snprintf(setting->PublicRTSPPassword, sizeof(setting->PublicRTSPPassword), "%s", new_password.c_str());
      password_changed = true;
      changed = true;
    } else {
      result = 0;
    }
  }
  // Stored before the answer: a change the file cannot keep is undone and
  // answered 0, and the server keeps its password.
  if (changed && CommitUserSetting(before) != 0) {
    result = 0;
    ComReply(request, kCommandRtspAnswer, &result, 1);
    return;
  }
  if (password_changed) RTSPSetAuthInfo();
  ComReply(request, kCommandRtspAnswer, &result, 1);
  SendToolRtspInfo();
  SendToolAccountInfo();
}

// 76: {"BindEvidence", "OldPassword"}: answered with 77 and 0 only on a mismatch.
void ComCmdCheckRtspPassword(const ComRequest& request) {
  cJSON* root = ComParseBody(request);
  if (root == nullptr) return;
  std::string old_password;
  bool given = ComJsonText(root, "OldPassword", kRtspPasswordMax, &old_password);
  int ring = VerifyJsonBindEvidence(root);
  cJSON_Delete(root);
  if (ring < 0 || !given || old_password == GetUserSetting()->PublicRTSPPassword) return;
  uint8_t mismatch = 0;
  ComReply(request, kCommandRtspMismatch, &mismatch, 1);
}

// 81: the file drop, and the requester's address for the web process.
void ComCmdStartFileDrop(const ComRequest& request) {
  StartTftpServer();
  ProgressSendText(request.from_text);
}

// 85: {"WifiSSID", "WifiPsw"}: answered with 86 and a 16-bit little-endian result.
void SendSetWifiInfoFeedback(const ComRequest& request) {
  cJSON* root = ComParseBody(request);
  if (root == nullptr) return;
  if (!ComOptionalEvidenceValid(root)) {
    cJSON_Delete(root);
    return;
  }
  int16_t result = SetWifi(root);
  cJSON_Delete(root);
  uint16_t word = static_cast<uint16_t>(result);
  uint8_t body[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  ComReply(request, kCommandWifiAnswer, body, sizeof(body));
}
