// Room-device lists, one per ring, behind one lock.
#include "DeviceManage.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "FileUtil.h"
#include "SecretText.h"
#include "platform/Paths.h"

namespace {
// Each ring owns one vector in device_lists, indexed 0 to kRings - 1; every public entry point
// checks the ring with ValidRing before indexing.
constexpr int kRings = kDeviceListRings;
// One mutex guards the vectors of all rings. Each public function holds it for its own step only,
// so a sequence of calls (a count, then GetAt) can see the list change in between.
std::mutex list_lock;
std::vector<DeviceNode> device_lists[kRings];

bool ValidRing(int ring) { return ring >= 0 && ring < kRings; }

// Position of a name in a ring's list (the caller holds the lock).
int FindLocked(int ring, const char* name) {
  // Linear search that returns the first match; Device_Add keeps names unique, so there is at most
  // one. The compare is bounded by the name field, so a name filling all 24 bytes without a
  // terminator still compares.
  const std::vector<DeviceNode>& list = device_lists[ring];
  for (size_t i = 0; i < list.size(); ++i) {
    if (strncmp(list[i].name, name, sizeof(list[i].name)) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Zeroes the whole node, then copies the name cut to 23 characters plus terminator. Every public
// function passes its key through here, so a 30-character lookup name is cut the same way as the
// stored one and still matches.
DeviceNode MakeNode(uint32_t address, const char* name) {
  DeviceNode node;
  memset(&node, 0, sizeof(node));
  node.address = address;
  snprintf(node.name, sizeof(node.name), "%s", name);
  return node;
}

// Flags bytes below 0x20 and 0x7F; bytes from 0x80 up pass, so UTF-8 names are still saved.
bool HasControlCharacters(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// Reading opens this mapped path directly, while saving passes the unmapped DeviceListFile path to
// WriteFileAtomic, which maps it itself.
std::string DeviceFilePath(int ring) { return Plat_Path(DeviceListFile(ring)); }
}  // namespace

// The ring is not range-checked here; any integer gives a file name.
std::string DeviceListFile(int ring) { return std::string(kDeviceListFile) + "_" + std::to_string(ring); }

int Device_ListInit() {
  std::lock_guard<std::mutex> guard(list_lock);
  for (std::vector<DeviceNode>& list : device_lists) list.clear();
  return 0;
}

// The normalised copy is built before locking to keep the locked part short; an existing name
// keeps its position and only its address changes.
int Device_Add(int ring, const DeviceNode* node) {
  if (!ValidRing(ring) || node == nullptr) return -1;
  DeviceNode copy = MakeNode(node->address, node->name);
  std::lock_guard<std::mutex> guard(list_lock);
  int position = FindLocked(ring, copy.name);
  if (position >= 0) {
    device_lists[ring][static_cast<size_t>(position)].address = copy.address;
  } else {
    device_lists[ring].push_back(copy);
  }
  return 0;
}

// The returned position holds only while no other thread adds or removes; a later Device_Remove
// shifts every entry after it down by one.
int Device_FindByName(int ring, const DeviceNode* node) {
  if (!ValidRing(ring) || node == nullptr) return -1;
  DeviceNode key = MakeNode(0, node->name);
  std::lock_guard<std::mutex> guard(list_lock);
  return FindLocked(ring, key.name);
}

// Unlike Device_Add, an unknown name is not inserted: the call fails with -1.
int Device_UpdateIP(int ring, const DeviceNode* node) {
  if (!ValidRing(ring) || node == nullptr) return -1;
  DeviceNode key = MakeNode(node->address, node->name);
  std::lock_guard<std::mutex> guard(list_lock);
  int position = FindLocked(ring, key.name);
  if (position < 0) return -1;
  device_lists[ring][static_cast<size_t>(position)].address = key.address;
  return 0;
}

int Device_Remove(int ring, const DeviceNode* node) {
  if (!ValidRing(ring) || node == nullptr) return -1;
  DeviceNode key = MakeNode(0, node->name);
  std::lock_guard<std::mutex> guard(list_lock);
  int position = FindLocked(ring, key.name);
  if (position < 0) return -1;
  device_lists[ring].erase(device_lists[ring].begin() + position);
  return 0;
}

int Device_ClearList(int ring) {
  if (!ValidRing(ring)) return -1;
  std::lock_guard<std::mutex> guard(list_lock);
  device_lists[ring].clear();
  return 0;
}

int Device_GetCount(int ring) {
  if (!ValidRing(ring)) return -1;
  std::lock_guard<std::mutex> guard(list_lock);
  return static_cast<int>(device_lists[ring].size());
}

// A negative or too-large position returns -1 and leaves *node untouched.
int Device_GetAt(int ring, int position, DeviceNode* node) {
  if (!ValidRing(ring) || node == nullptr || position < 0) return -1;
  std::lock_guard<std::mutex> guard(list_lock);
  if (static_cast<size_t>(position) >= device_lists[ring].size()) return -1;
  *node = device_lists[ring][static_cast<size_t>(position)];
  return 0;
}

// The text is parsed to the same network-order value the lists store. Rings are searched from 0
// up, so an address present in two rings reports the lower ring; null or unparseable text is
// logged and gives -1.
int Device_FindRingByIP(const char* address) {
  struct in_addr parsed;
  if (address == nullptr || inet_pton(AF_INET, address, &parsed) != 1) {
    LOG_ERROR("inet_pton failed");
    return -1;
  }
  std::lock_guard<std::mutex> guard(list_lock);
  for (int ring = 0; ring < kRings; ++ring) {
    for (const DeviceNode& node : device_lists[ring]) {
      if (node.address == parsed.s_addr) return ring;
    }
  }
  return -1;
}

// A null json is parsed as an empty string, which fails, so every lookup returns null and the
// message is rejected; the logged copy passes through MaskSecrets.
int Device_HandleRoomListMsg(const char* json) {
  const char* shown = json ? json : "";
  cJSON* root = cJSON_Parse(shown);
  const cJSON* count = cJSON_GetObjectItemCaseSensitive(root, "Monitor Count");
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "Info");
  const cJSON* evidence = cJSON_GetObjectItemCaseSensitive(root, "BindEvidence");
  if (!cJSON_IsNumber(count) || !cJSON_IsArray(info) || !cJSON_IsString(evidence)) {
    LOG_ERROR_THROTTLED("error:%s", MaskSecrets(shown).c_str());
    cJSON_Delete(root);
    return -1;
  }
  int ring = FindRingByBindEvidence(evidence->valuestring);
  if (ring < 0) {
    LOG_ERROR_THROTTLED("BindEvidence Error");
    cJSON_Delete(root);
    return -1;
  }
  // The ring is emptied and then refilled in separate locked steps, so readers may briefly see a
  // partly filled list.
  Device_ClearList(ring);
  int result = 0;
  // Monitor Count, not the array length, drives the loop: with a count of 3 and two Info entries
  // the third lookup is null, the call returns -1 and the first two devices stay; a count of 0 or
  // less leaves the ring empty and returns 0.
  int wanted = count->valueint;
  for (int k = 0; k < wanted; ++k) {
    const cJSON* item = cJSON_GetArrayItem(info, k);
    const cJSON* ip = cJSON_GetObjectItemCaseSensitive(item, "IP");
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(item, "MAC");
    struct in_addr address;
    if (!cJSON_IsString(ip) || !cJSON_IsString(mac) || inet_pton(AF_INET, ip->valuestring, &address) != 1) {
      LOG_ERROR("error:%s", MaskSecrets(shown).c_str());
      result = -1;
      break;
    }
    // The MAC text becomes the list key, so two entries with the same MAC collapse into one
    // holding the later address.
    DeviceNode node = MakeNode(address.s_addr, mac->valuestring);
    Device_Add(ring, &node);
  }
  cJSON_Delete(root);
  return result;
}

// An unbound ring or missing message text sends nothing and returns 0. The list is copied under
// the lock so the sends run without holding it; the count returned is the devices attempted,
// whatever each send reports.
int SendCallToRoomDevices(int ring) {
  if (!IsRingBound(ring)) return 0;
  char* text = RingMessage(ring, nullptr, nullptr);
  if (text == nullptr) return 0;
  std::vector<DeviceNode> devices;
  {
    std::lock_guard<std::mutex> guard(list_lock);
    devices = device_lists[ring];
  }
  for (const DeviceNode& device : devices) {
    struct sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = device.address;
    // The message is sent with its terminating zero.
    UDPSendBySocket(&target, 1, text, strlen(text) + 1);
  }
  cJSON_free(text);
  return static_cast<int>(devices.size());
}

// Each ring is snapshotted and written on its own; a failing ring sets -1 but the remaining rings
// are still written, and an empty ring writes an empty file.
int Device_SaveToFile() {
  int result = 0;
  for (int ring = 0; ring < kRings; ++ring) {
    std::vector<DeviceNode> devices;
    {
      std::lock_guard<std::mutex> guard(list_lock);
      devices = device_lists[ring];
    }
    std::string text;
    // Block numbers count only written devices, so a skipped name leaves no gap; the reader stops
    // at the first missing number.
    int block = 0;
    for (const DeviceNode& device : devices) {
      char address[INET_ADDRSTRLEN] = "";
      struct in_addr raw;
      raw.s_addr = device.address;
      inet_ntop(AF_INET, &raw, address, sizeof(address));
      // A name that would break the file's lines is not written.
      if (HasControlCharacters(device.name)) continue;
      // 128 bytes covers the header, an address of at most 15 characters and a 24-byte name; the
      // precision bound lets a name filling its field print without a terminator.
      char lines[128];
      snprintf(lines, sizeof(lines), "[Monitor%d]\nIP=%s\nMAC=%.*s\n", block++, address,
               static_cast<int>(strnlen(device.name, sizeof(device.name))), device.name);
      text += lines;
    }
    // Whole or not at all: a full flash keeps the list stored before.
    if (WriteFileAtomic(DeviceListFile(ring).c_str(), text) != 0) result = -1;
  }
  return result;
}

// Files that cannot be opened are skipped; devices are added onto whatever the lists already hold,
// and 0 is always returned.
int Device_ReadFromFile() {
  for (int ring = 0; ring < kRings; ++ring) {
    FILE* file = fopen(DeviceFilePath(ring).c_str(), "r");
    if (file == nullptr) continue;
    std::map<int, std::map<std::string, std::string>> blocks;
    char line[128];
    int block = -1;
    while (fgets(line, sizeof(line), file) != nullptr) {
      // Cutting at the first CR or LF lets CRLF files parse and keeps the newline out of values;
      // lines longer than 127 bytes arrive in pieces.
      line[strcspn(line, "\r\n")] = '\0';
      int number = 0;
      if (sscanf(line, "[Monitor%d]", &number) == 1) {
        block = number;
        continue;
      }
      char* equals = strchr(line, '=');
      // Key lines before any block header, and lines without '=', are ignored; a repeated key in
      // one block keeps its last value.
      if (block < 0 || equals == nullptr) continue;
      *equals = '\0';
      // The key is the text before the first '=', the value everything after it, further '='
      // included.
      blocks[block][line] = equals + 1;
    }
    fclose(file);
    // Blocks load from 0 upward and loading stops at the first gap, a block lacking IP or MAC, or
    // an unparseable address: with blocks 0, 1 and 3 only 0 and 1 are loaded.
    for (int k = 0;; ++k) {
      auto found = blocks.find(k);
      if (found == blocks.end() || !found->second.count("IP") || !found->second.count("MAC")) break;
      const std::string& ip = found->second["IP"];
      const std::string& mac = found->second["MAC"];
      LOG_INFO("IP(%s)  MAC(%s)", ip.c_str(), mac.c_str());
      struct in_addr address;
      if (inet_pton(AF_INET, ip.c_str(), &address) != 1) break;
      DeviceNode node = MakeNode(address.s_addr, mac.c_str());
      Device_Add(ring, &node);
    }
  }
  return 0;
}
