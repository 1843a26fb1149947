// Network answers to the monitors: the settings reply of command 70 and the
// TFTP file drop of command 81.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <string>

#include "ComTask.h"
#include "DebugLog.h"
#include "FileUtil.h"
#include "NetWork.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "SystemInit.h"
#include "platform/Shell.h"

namespace {
// Answers a monitor's settings request with one JSON reply holding the live addresses, the stored
// DHCP choice and the RTSP stream details. The reply is sent to the requester as command
// kNetInfoReply. The gateway comes from the route table when that is a valid address, and from the
// settings file otherwise. StartTftpServer launches the TFTP server only on its first call in the
// process.
constexpr int kNetInfoReply = 71;
// Set by the first StartTftpServer call and cleared only by TftpServerResetForTest.
std::atomic<bool> tftp_started{false};

// "Gateway" and "DHCP" of the active interface's settings file.
void ReadStoredGatewayAndDhcp(std::string* gateway, std::string* dhcp) {
  *dhcp = "true";
  std::string text;
  const char* path = strcmp(GetNetInterface(), "eth0") == 0 ? kNetConfigFile : kWlanConfigFile;
  if (ReadFileLimited(path, 4096, &text) != 0) return;
  cJSON* root = cJSON_ParseWithLength(text.c_str(), strnlen(text.c_str(), text.size()));
  // A failed parse leaves root null; cJSON lookups on a null object return null, so both values
  // then keep their defaults.
  const cJSON* stored_gateway = cJSON_GetObjectItemCaseSensitive(root, "Gateway");
  const cJSON* stored_dhcp = cJSON_GetObjectItemCaseSensitive(root, "DHCP");
  if (cJSON_IsString(stored_gateway) && IsValidIPv4Text(stored_gateway->valuestring)) {
    *gateway = stored_gateway->valuestring;
  }
  // Only the exact text "false" turns DHCP off, matching LoadNetConfig, where unknown values leave
  // it on.
  if (cJSON_IsString(stored_dhcp) && strcmp(stored_dhcp->valuestring, "false") == 0) *dhcp = "false";
  cJSON_Delete(root);
}
}  // namespace

int HandleGetNetInfoEvent(const struct sockaddr_in* requester) {
  if (requester == nullptr) return -1;
  const char* ifname = GetNetInterface();
  // Buffers start empty, so a failed interface read sends "" for that field; 16 bytes holds the
  // longest dotted address and its zero.
  char address[16] = "";
  char netmask[32] = "";
  char gateway[40] = "";
  GetIPAddr(ifname, address, sizeof(address));
  GetLocalNetMask(ifname, netmask, sizeof(netmask));
  std::string stored_gateway, dhcp;
  ReadStoredGatewayAndDhcp(&stored_gateway, &dhcp);
  // A missing or non-address default route falls back to the stored gateway, which is itself empty
  // when the file has none.
  if (GetDefaultGateway(gateway, sizeof(gateway)) != 0 || !IsValidIPv4Text(gateway)) {
    snprintf(gateway, sizeof(gateway), "%s", stored_gateway.c_str());
  }
  // Stream 1 is reported as Main and stream 0 as Sub.
  const char* main_suffix = RTSPGetStreamSuffix(1);
  const char* sub_suffix = RTSPGetStreamSuffix(0);

  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return -1;
  cJSON_AddStringToObject(root, "IP", address);
  cJSON_AddStringToObject(root, "Netmask", netmask);
  cJSON_AddStringToObject(root, "Gateway", gateway);
  cJSON_AddStringToObject(root, "DHCP", dhcp.c_str());
  cJSON_AddStringToObject(root, "RTSP", GetUserSetting()->PublicRTSPEn ? "true" : "false");
  cJSON_AddStringToObject(root, "Main", main_suffix);
  cJSON_AddStringToObject(root, "Sub", sub_suffix);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  // The text is sent with its terminating zero.
  int sent = UDPSendBySocket(requester, kNetInfoReply, text, strlen(text) + 1);
  cJSON_free(text);
  return sent < 0 ? -1 : 0;
}

int StartTftpServer() {
  // exchange returns the previous value, so only the first call gets past here, even with two
  // callers at once. Later calls return 0 without checking that the server still runs.
  if (tftp_started.exchange(true)) return 0;
  Plat_Exec({"killall", "udpsvd"}, nullptr);
  // Any old udpsvd is stopped first; then udpsvd listens on UDP port 69 of every address and runs
  // tftpd on /dev/, with -c letting uploads create files.
  Plat_System("udpsvd -vE 0 69 tftpd -c /dev/ &");
  return 0;
}

void TftpServerResetForTest() { tftp_started = false; }
