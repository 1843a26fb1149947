// The network settings files ("/DeviceInfo/Network.conf" for eth0,
// "/DeviceInfo/Wlan.conf" otherwise) and "/etc/resolv.conf". Address texts
// from the files, the monitors and the web process are checked before they
// are kept; a refused value is never used.
#include <cjson/cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "DebugLog.h"
#include "FileUtil.h"
#include "NetWork.h"
#include "NetWorkState.h"
#include "platform/Paths.h"

namespace {
// Keeps the shared network record in step with the active interface's settings file. LoadNetConfig
// fills the record from the file. Addresses the file lacks or leaves empty come from the live
// interface. SaveNetInfo merges an outside JSON text into the record and stores it through
// WriteNetConfigFile, putting the old record back if the write fails. Each address passes
// IsValidIPv4Text through TakeAddress, and any refused one makes the call return -1. These
// functions take NetworkLock again from inside one another, which works because that lock is
// recursive.
constexpr size_t kSettingsFileMax = 4096;

// Only eth0 selects the wired file; any other interface, wlan0 included, uses the Wi-Fi file.
const char* SettingsFile() { return strcmp(GetNetInterface(), "eth0") == 0 ? kNetConfigFile : kWlanConfigFile; }

// A value fit for the log line that refuses it.
std::string Printable(const char* text) {
  std::string out;
  // Stops after 40 characters and turns every byte outside printable ASCII into '?', so control
  // bytes and long junk never reach the log.
  for (const char* c = text; *c != '\0' && out.size() < 40; ++c) {
    out += (*c >= 0x20 && *c < 0x7F) ? *c : '?';
  }
  return out;
}

// Any key other than the four named ones lands on dns1, so only the five keys used in this file
// may be passed.
char* Field(NetworkSettings* settings, const char* key) {
  if (strcmp(key, "IP") == 0) return settings->ip;
  if (strcmp(key, "Netmask") == 0) return settings->netmask;
  if (strcmp(key, "Gateway") == 0) return settings->gateway;
  if (strcmp(key, "DNS") == 0) return settings->dns;
  return settings->dns1;
}

// A string member: 1 taken (valid or empty), 0 absent, -1 refused.
int TakeAddress(const cJSON* object, const char* key, char* out, size_t size, const char* source) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return 0;
  const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
  // A non-string member is refused like a bad address. An empty string is taken and clears the
  // field: "Gateway":"" gives 1 with out set to "". On refusal out is left untouched.
  if (text == nullptr || (text[0] != '\0' && !IsValidIPv4Text(text))) {
    LOG_ERROR("%s: %s \"%s\" refused: not an IPv4 address", source, key, text ? Printable(text).c_str() : "?");
    return -1;
  }
  // A valid IPv4 text is at most 15 characters, so it fits any size of 16 or more.
  snprintf(out, size, "%s", text);
  return 1;
}

// Each have_* flag marks a field the file already settled; only the others are read live. The
// route-table gateway is checked again because GetDefaultGateway returns whatever digits follow
// "default". A failed read leaves the field as it was, which is empty after LoadNetConfig's
// memset.
void FillFromInterface(NetworkSettings* settings, bool have_ip, bool have_netmask, bool have_gateway) {
  const char* ifname = GetNetInterface();
  char text[32];
  if (!have_ip && GetIPAddr(ifname, text, sizeof(text)) == 0) snprintf(settings->ip, sizeof(settings->ip), "%s", text);
  if (!have_netmask && GetLocalNetMask(ifname, text, sizeof(text)) == 0) {
    snprintf(settings->netmask, sizeof(settings->netmask), "%s", text);
  }
  if (!have_gateway && GetDefaultGateway(text, sizeof(text)) == 0 && IsValidIPv4Text(text)) {
    snprintf(settings->gateway, sizeof(settings->gateway), "%s", text);
  }
}
}  // namespace

int LoadNetConfig() {
  NetworkLock();
  NetworkRecord& record = NetRecord();
  NetworkSettings settings;
  // Zeros with DHCP on is the state kept when the file is missing, unreadable or not an object.
  memset(&settings, 0, sizeof(settings));
  settings.dhcp = 1;
  bool refused = false;
  // have[i] matches kKeys[i]; FillFromInterface and the DNS defaults below consult it.
  bool have[5] = {false, false, false, false, false};
  static const char* const kKeys[5] = {"IP", "Netmask", "Gateway", "DNS", "DNS1"};

  const char* path = SettingsFile();
  std::string text;
  cJSON* root = nullptr;
  if (ReadFileLimited(path, kSettingsFileMax, &text) == 0) {
    // Parsing stops at the first zero byte, since WriteNetConfigFile stores the text with its
    // terminating zero.
    root = cJSON_ParseWithLength(text.c_str(), strnlen(text.c_str(), text.size()));
    if (root == nullptr || !cJSON_IsObject(root)) LOG_WARN("%s is no JSON object", path);
  }
  if (root != nullptr && cJSON_IsObject(root)) {
    for (int i = 0; i < 5; ++i) {
      int taken = TakeAddress(root, kKeys[i], Field(&settings, kKeys[i]), 32, path);
      // A refused value counts as present: it is neither used nor replaced.
      if (taken < 0) refused = true;
      have[i] = taken < 0 || (taken > 0 && Field(&settings, kKeys[i])[0] != '\0');
    }
    const cJSON* dhcp = cJSON_GetObjectItemCaseSensitive(root, "DHCP");
    // Only the exact texts "true" and "false" change DHCP; any other value keeps the default of
    // on.
    if (cJSON_IsString(dhcp) && strcmp(dhcp->valuestring, "true") == 0) settings.dhcp = 1;
    if (cJSON_IsString(dhcp) && strcmp(dhcp->valuestring, "false") == 0) settings.dhcp = 0;
  }
  // cJSON_Delete accepts a null root, so this also covers the unread and unparsed cases.
  cJSON_Delete(root);

  FillFromInterface(&settings, have[0], have[1], have[2]);
  // DNS falls back to the gateway only after FillFromInterface, so it can pick up the live
  // gateway. A refused DNS stays empty because have[3] is true.
  if (!have[3]) snprintf(settings.dns, sizeof(settings.dns), "%s", settings.gateway);
  if (!have[4]) settings.dns1[0] = '\0';
  // The record is replaced even when a value was refused. That field stays empty and refused is
  // set.
  record.settings = settings;
  record.refused = refused;
  NetworkUnlock();
  return refused ? -1 : 0;
}

int WriteNetConfigFile() {
  NetworkLock();
  // Settings and file name are copied under the lock and the JSON is built after releasing it, so
  // the file holds one consistent snapshot. From SaveNetInfo the caller's outer lock stays held
  // throughout.
  NetworkSettings settings = NetRecord().settings;
  const char* path = SettingsFile();
  NetworkUnlock();
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    LOG_ERROR("Failed to create JSON object");
    return -1;
  }
  cJSON_AddStringToObject(root, "IP", settings.ip);
  cJSON_AddStringToObject(root, "Netmask", settings.netmask);
  cJSON_AddStringToObject(root, "Gateway", settings.gateway);
  cJSON_AddStringToObject(root, "DNS", settings.dns);
  cJSON_AddStringToObject(root, "DNS1", settings.dns1);
  cJSON_AddStringToObject(root, "DHCP", settings.dhcp ? "true" : "false");
  char* printed = cJSON_Print(root);
  cJSON_Delete(root);
  if (printed == nullptr) return -1;
  // Other processes read the file as a C string: the zero is part of it.
  int result = WriteFileAtomic(path, printed, strlen(printed) + 1);
  cJSON_free(printed);
  return result;
}

int SaveNetInfo(const char* json) {
  if (json == nullptr || json[0] == '\0') {
    LOG_ERROR("Invalid JSON string");
    return -1;
  }
  cJSON* root = cJSON_Parse(json);
  if (root == nullptr || !cJSON_IsObject(root)) {
    LOG_ERROR("Failed to parse JSON");
    cJSON_Delete(root);
    return -1;
  }
  NetworkLock();
  // Starting from the current record means keys absent from json keep their stored values.
  NetworkSettings settings = NetRecord().settings;
  bool refused = false;
  // The loop goes on after a refusal so every bad key is logged; the copy is then dropped and
  // nothing is stored.
  for (const char* key : {"IP", "Netmask", "Gateway", "DNS1", "DNS"}) {
    if (TakeAddress(root, key, Field(&settings, key), 32, "network settings") < 0) refused = true;
  }
  // DNS follows the possibly new gateway only when json has no DNS key and none is stored; an
  // explicit "DNS":"" stays empty.
  if (cJSON_GetObjectItemCaseSensitive(root, "DNS") == nullptr && settings.dns[0] == '\0') {
    snprintf(settings.dns, sizeof(settings.dns), "%s", settings.gateway);
  }
  const cJSON* dhcp = cJSON_GetObjectItemCaseSensitive(root, "DHCP");
  // A present DHCP key turns DHCP on only for a string equal to "true" in any letter case. Any
  // other value, including a JSON boolean true or a number, turns it off.
  if (dhcp != nullptr) settings.dhcp = cJSON_IsString(dhcp) && strcasecmp(dhcp->valuestring, "true") == 0 ? 1 : 0;
  cJSON_Delete(root);
  if (refused) {
    NetworkUnlock();
    return -1;
  }
  // The old settings and refused flag are kept for a failed write. The new settings go into the
  // record first because WriteNetConfigFile reads them from there.
  NetworkSettings before = NetRecord().settings;
  bool refused_before = NetRecord().refused;
  NetRecord().settings = settings;
  NetRecord().refused = false;
  int result = WriteNetConfigFile();
  if (result != 0) {
    // Not stored: the record keeps what a restart would load.
    NetRecord().settings = before;
    NetRecord().refused = refused_before;
  }
  NetworkUnlock();
  return result;
}

int RestoreNetworkDefault() {
  NetworkLock();
  unlink(Plat_Path(kNetConfigFile).c_str());
  unlink(Plat_Path(kWlanConfigFile).c_str());
  // With both files gone, LoadNetConfig falls back to DHCP on, addresses from the interface and
  // DNS equal to the gateway; its return value is ignored.
  LoadNetConfig();
  // LanNetworkCfg runs under the same lock, after the record holds the defaults.
  int result = LanNetworkCfg();
  NetworkUnlock();
  return result;
}

int WriteResolvConf(const char* dns, const char* dns1) {
  std::string text;
  for (const char* server : {dns, dns1}) {
    if (server == nullptr || server[0] == '\0') continue;
    if (!IsValidIPv4Text(server)) {
      LOG_ERROR("name server \"%s\" refused: not an IPv4 address", Printable(server).c_str());
      continue;
    }
    text += std::string("nameserver ") + server + "\n";
  }
  return WriteFileAtomic(kResolvConfFile, text);
}

int ReadResolvConf(char* dns, size_t dns_size, char* dns1, size_t dns1_size) {
  if (dns == nullptr || dns1 == nullptr || dns_size == 0 || dns1_size == 0) return -1;
  // Both outputs are cleared first, so a read failure (-1) or a file without nameserver lines (0)
  // leaves them empty.
  dns[0] = '\0';
  dns1[0] = '\0';
  std::string text;
  if (ReadFileLimited(kResolvConfFile, kSettingsFileMax, &text) != 0) return -1;
  std::istringstream lines(text);
  std::string line;
  int found = 0;
  while (found < 2 && std::getline(lines, line)) {
    // Only a '#' in the first column is caught here; an indented comment is skipped below because
    // its first word is not "nameserver".
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word, address;
    if (!(words >> word >> address) || word != "nameserver") continue;
    // The first nameserver line fills dns and the second dns1, and later ones are ignored. These
    // addresses are not checked.
    snprintf(found == 0 ? dns : dns1, found == 0 ? dns_size : dns1_size, "%s", address.c_str());
    ++found;
  }
  return 0;
}
