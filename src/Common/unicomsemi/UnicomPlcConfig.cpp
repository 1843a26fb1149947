// PLC modems of the second family: detection, MAC, role and the integrity of
// the modem's configuration file. The configuration carries the network
// membership key, so its text is never logged.
#include "UnicomPlcConfig.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/DebugLog.h"
#include "Common/FileUtil.h"
#include "Common/JsonValue.h"
#include "Common/MacText.h"
#include "Common/NetWorkState.h"
#include "Common/PlcModule.h"
#include "MmeFrame.h"
#include "MstarRequests.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kCustomerInfoFile = "/CustomerInfo.conf";
constexpr const char* kRufaFile = "/rufa.conf";
constexpr const char* kRufaUpdateFile = "/rufa_update.conf";
constexpr const char* kLocalRufa = "/tmp/rufa.conf";
constexpr const char* kLocalRufaUpdate = "/dev/tmprufa.conf";
constexpr const char* kNoFileAnswer = "can't open file";
constexpr const char* kBroadcast = "ff:ff:ff:ff:ff:ff";
constexpr uint16_t kSetMacCommand = 0x8001;
constexpr int kSetMacTries = 3;
constexpr long kRufaSettleMs = 5000;
constexpr long kRufaBackupMax = 64 * 1024;
const char* const kRoleNames[] = {"sta", "cco", "auto"};

std::atomic<int> unicom_present{0};

// Texts that may carry the key are logged masked.
const char* Loggable(const std::string& text) {
  return text.find("nmk") != std::string::npos ? LogMask(text.c_str()) : text.c_str();
}

bool IsFactoryAddress(const char* mac) {
  return MacTextEquals(mac, kUnicomModemAddress) || MacTextEquals(mac, kUnicomModemAddress2);
}

void ManagementAddress(uint8_t mac[6]) { MacTextToBytes(kUnicomModemAddress, mac); }

// Device information of the modem at the management address: its MAC as
// "%02X:..." text. 0 or the exchange's result.
int ReadModemMac(char* modem_mac, size_t size) {
  uint8_t address[6];
  ManagementAddress(address);
  MstarDeviceInfo info;
  int result = MstarGetDeviceInfo(kPlcInterface, address, &info);
  if (result != 0) {
    LOG_WARN("-- ret:%d %s", result, kUnicomModemAddress);
    return result;
  }
  snprintf(modem_mac, size, "%02X:%02X:%02X:%02X:%02X:%02X", info.mac[0], info.mac[1], info.mac[2], info.mac[3],
           info.mac[4], info.mac[5]);
  return 0;
}

int ReadModemFile(const char* name, std::string* text) {
  uint8_t address[6];
  ManagementAddress(address);
  MstarFileAccessCommand command;
  command.operation = kMstarFileRead;
  command.flags = kMstarFlagNoChecksum;
  snprintf(command.parameter, sizeof(command.parameter), "%s", name);
  command.file_name[0] = '\0';
  int result = libmstar_vs_file_access_req(kPlcInterface, address, &command);
  *text = result == 0 ? command.reply : std::string();
  // The modem's files are texts: stop at a zero.
  text->resize(strnlen(text->c_str(), text->size()));
  return result;
}

int SendModemFile(const char* modem_mac, const char* local_file, const char* name) {
  uint8_t address[6];
  if (MacTextToBytes(modem_mac, address) != 0) return -1;
  MstarFileAccessCommand command;
  command.operation = kMstarFileSend;
  command.flags = kMstarFlagNoChecksum;
  snprintf(command.parameter, sizeof(command.parameter), "%s", name);
  snprintf(command.file_name, sizeof(command.file_name), "%s", local_file);
  return libmstar_vs_file_access_req(kPlcInterface, address, &command);
}

// The stored PLC MAC when it is one, else "".
std::string StoredPlcMac(bool* have_file) {
  std::string stored;
  *have_file = ReadFileLimited(kPlcMacFile, 24, &stored) == 0;
  stored = stored.substr(0, stored.find_first_of("\r\n"));
  return stored;
}

bool HasNetworkKey(const JsonValue* value, const PlcNetworkKey& key) {
  if (value == nullptr) return false;
  const JsonObject* object = Json_AsObject(value);
  if (object != nullptr) {
    for (size_t i = 0; i < Json_ObjectGetCount(object); ++i) {
      const JsonValue* member = Json_ObjectGetValueAt(object, i);
      const JsonArray* words = Json_AsArray(member);
      if (strcmp(Json_ObjectGetName(object, i), "nmk") == 0 && words != nullptr && Json_ArrayGetCount(words) == 4) {
        bool same = true;
        for (size_t w = 0; w < 4; ++w) {
          const JsonValue* word = Json_ArrayGetValue(words, w);
          same = same && Json_Type(word) == JSON_NUMBER && Json_AsNumber(word) == static_cast<double>(key.words[w]);
        }
        if (same) return true;
      }
      if (HasNetworkKey(member, key)) return true;
    }
    return false;
  }
  const JsonArray* array = Json_AsArray(value);
  for (size_t i = 0; array != nullptr && i < Json_ArrayGetCount(array); ++i) {
    if (HasNetworkKey(Json_ArrayGetValue(array, i), key)) return true;
  }
  return false;
}

bool RufaNeedsRewrite(std::string text, bool strict) {
  while (!text.empty() && strchr("\r \t\n", text.back()) != nullptr) text.pop_back();
  JsonValue* parsed = Json_ParseString(text.c_str());
  bool broken = parsed == nullptr || text.empty() || text.back() != '}' || text.compare(0, 10, "{\"bridge\":") != 0 ||
                (strict && !HasNetworkKey(parsed, GetPlcNetworkKey()));
  Json_Free(parsed);
  return broken;
}

// Reads a whole device file of at most kRufaBackupMax bytes.
int ReadWholeFile(const char* path, std::string* text) {
  FILE* file = fopen(Plat_Path(path).c_str(), "rb");
  if (file == nullptr) {
    LOG_ERROR("Failed to open %s", path);
    return -1;
  }
  long length = -1;
  if (fseek(file, 0, SEEK_END) == 0) length = ftell(file);
  if (length <= 0 || length > kRufaBackupMax || fseek(file, 0, SEEK_SET) != 0) {
    LOG_ERROR("Invalid file length: %ld", length);
    fclose(file);
    return -1;
  }
  text->resize(static_cast<size_t>(length));
  size_t got = fread(text->data(), 1, text->size(), file);
  fclose(file);
  if (got != static_cast<size_t>(length)) {
    LOG_ERROR("Failed to read file: expected %ld, got %zu", length, got);
    return -1;
  }
  return 0;
}

// The compact text of a JSON document; false when it cannot be printed.
bool PrintCompact(const JsonValue* value, std::string* text) {
  char* printed = Json_SerializeToString(value);
  if (printed == nullptr) {
    LOG_ERROR("Failed to print JSON");
    return false;
  }
  *text = printed;
  Json_FreeSerializedString(printed);
  return true;
}

void RemoveLocal(const char* path) {
  if (unlink(Plat_Path(path).c_str()) != 0) LOG_WARN("Failed to remove %s", path);
}
}  // namespace

int IsUnicomPlc() { return unicom_present.load(); }
void SetUnicomPlcPresent(int present) { unicom_present = present ? 1 : 0; }

int UnicomSetMacUseProductCommand(const char* new_mac, const char* modem_mac) {
  uint8_t mac_bytes[6];
  uint8_t destination[6];
  if (IsValidMacText(new_mac) != 0 || MacTextToBytes(new_mac, mac_bytes) != 0) {
    LOG_ERROR("please check mac format!");
    return -1;
  }
  if (modem_mac == nullptr || MacTextToBytes(modem_mac, destination) != 0) return -1;
  int status = -1;
  if (MstarProductCommand(kPlcInterface, destination, kSetMacCommand, mac_bytes, sizeof(mac_bytes), &status) != 0) {
    LOG_ERROR("set_mac %s fail!\n", new_mac);
    return -1;
  }
  LOG_INFO("set_mac %s %d!\n", new_mac, status);
  return 0;
}

int UnicomPLCSetMac(const char* modem_mac) {
  if (modem_mac == nullptr) {
    LOG_ERROR("Error: PlcMac is NULL");
    return -1;
  }
  for (int attempt = 0; attempt < kSetMacTries; ++attempt) {
    char fresh[32];
    if (MakeRandomMacText(fresh, sizeof(fresh)) != 0 || IsFactoryAddress(fresh)) continue;
    if (WriteFileAtomic(kPlcMacFile, fresh) != 0) LOG_ERROR("Error opening file %s", kPlcMacFile);
    if (UnicomSetMacUseProductCommand(fresh, modem_mac) == 0) return 0;
  }
  return -1;
}

int ReWriteRufaConf(const char* modem_mac) {
  if (modem_mac == nullptr || IsValidMacText(modem_mac) != 0 || IsFactoryAddress(modem_mac)) {
    LOG_ERROR("%s not allowed", modem_mac ? modem_mac : "(null)");
    return -1;
  }
  std::string backup;
  if (ReadWholeFile(kRufaBackupFile, &backup) != 0) return -1;
  JsonValue* parsed = Json_ParseString(backup.c_str());
  if (parsed == nullptr) {
    LOG_ERROR("Failed to parse JSON");
    return -1;
  }
  std::string compact;
  bool printed = PrintCompact(parsed, &compact);
  Json_Free(parsed);
  if (!printed || WriteFileAtomic(kLocalRufa, compact) != 0) return -1;
  LOG_INFO("ReWriteRufaConf %s", Loggable(compact));
  int result = SendModemFile(modem_mac, kLocalRufa, kRufaFile);
  NetSleepMs(kRufaSettleMs);
  uint8_t destination[6];
  MacTextToBytes(modem_mac, destination);
  MstarReset(kPlcInterface, destination, 1);
  RemoveLocal(kLocalRufa);
  return result == 0 ? 0 : -1;
}

int UnicomSetRole(int role) {
  if (role < kUnicomRoleSta || role > kUnicomRoleAuto) return -1;
  const char* name = kRoleNames[role];
  char modem_mac[32];
  if (ReadModemMac(modem_mac, sizeof(modem_mac)) != 0) return -1;
  std::string info;
  if (ReadModemFile(kCustomerInfoFile, &info) != 0 || info.find(kNoFileAnswer) == std::string::npos) {
    LOG_INFO("not direct PLC %s", modem_mac);
    return -1;
  }
  std::string update;
  if (ReadModemFile(kRufaUpdateFile, &update) != 0) {
    LOG_WARN("----- no rufa_update.conf %s", modem_mac);
    return -1;
  }
  LOG_INFO("%s", Loggable(update));

  JsonValue* document = Json_ParseString(update.c_str());
  JsonObject* root = Json_AsObject(document);
  if (root == nullptr) {
    Json_Free(document);
    document = Json_CreateObject();
    root = Json_AsObject(document);
  }
  const char* current = Json_ObjectDotGetString(root, "cp.force_role");
  if (current != nullptr && strcmp(current, name) == 0) {
    Json_Free(document);
    return 0;
  }
  if (!Json_ObjectHasValueOfType(root, "cp", JSON_OBJECT)) Json_ObjectSetValue(root, "cp", Json_CreateObject());
  Json_ObjectDotSetString(root, "cp.force_role", name);
  std::string compact;
  bool printed = PrintCompact(document, &compact);
  Json_Free(document);
  if (!printed || WriteFileAtomic(kLocalRufaUpdate, compact) != 0) return -1;
  int sent = SendModemFile(modem_mac, kLocalRufaUpdate, kRufaUpdateFile);
  RemoveLocal(kLocalRufaUpdate);
  LOG_INFO("rewrite plc config:%s", Loggable(compact));
  uint8_t broadcast[6];
  MacTextToBytes(kBroadcast, broadcast);
  // Nothing can be matched to an answer of a broadcast: the reset is only sent.
  MstarReset(kPlcInterface, broadcast, 0);
  if (sent != 0) {
    // A modem that never confirms would otherwise restart the board at every start.
    LOG_ERROR("the modem did not take role %s; no restart", name);
    return -1;
  }
  NetReboot(143);
  return 0;
}

int UnicomCheckPlc() {
  char modem_mac[32];
  if (ReadModemMac(modem_mac, sizeof(modem_mac)) != 0) return 0;
  std::string info;
  ReadModemFile(kCustomerInfoFile, &info);
  LOG_INFO("[%s] %s", modem_mac, Loggable(info));
  if (info.find(kNoFileAnswer) == std::string::npos) return 1;

  UnicomSetRole(kUnicomRoleAuto);
  bool have_file = false;
  std::string stored = StoredPlcMac(&have_file);
  if (have_file && MacTextEquals(stored.c_str(), modem_mac)) return 1;
  // Restart only for a MAC the modem has confirmed; else the next start tries again.
  if (UnicomPLCSetMac(modem_mac) != 0) {
    LOG_ERROR("the modem did not take a new MAC; no restart");
    return 1;
  }
  NetReboot(have_file ? 253 : 243);
  return 1;
}

int UnicomIntegrityCheck(int strict) {
  char modem_mac[32];
  if (ReadModemMac(modem_mac, sizeof(modem_mac)) != 0) return -1;
  std::string info;
  int info_result = ReadModemFile(kCustomerInfoFile, &info);
  LOG_INFO("[%s] %s", modem_mac, Loggable(info));
  if (info_result == 0 && info.find(kNoFileAnswer) == std::string::npos) return 0;

  LOG_INFO("Integrity Check:%d", strict);
  std::string rufa;
  int result = ReadModemFile(kRufaFile, &rufa);
  LOG_INFO("[%s] %s ret:%d", modem_mac, Loggable(rufa), result);
  if (result == 0 && RufaNeedsRewrite(rufa, strict != 0)) ReWriteRufaConf(modem_mac);
  return 0;
}
