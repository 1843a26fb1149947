// Value readers, text checks and reply helpers of the web handlers.
#include "WebUtil.h"

#include <cJSON.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JsonValue.h"

namespace {
// Longest name IsPlainFileName accepts, in bytes.
constexpr size_t kMaxFileName = 64;
// Largest room ParseWebUserId accepts.
constexpr long kMaxWebRoom = 9999;
}  // namespace

int WebJsonInt(const cJSON* object, const char* key, long min, long max, long* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return kWebValueAbsent;
  // Range-checked before conversion, so both word sizes answer alike.
  int64_t value = 0;
  // read stays -1 for members that are neither number nor string (bool, null, array), so those
  // report kWebValueBad.
  int read = -1;
  if (cJSON_IsNumber(item)) {
    read = Json_WholeNumber(item->valuedouble, min, max, &value);
  } else if (cJSON_IsString(item)) {
    read = Json_WholeText(item->valuestring, min, max, &value);
  }
  if (read != 0) return kWebValueBad;
  *out = static_cast<long>(value);
  return kWebValueFound;
}

int WebJsonText(const cJSON* object, const char* key, std::string* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return kWebValueAbsent;
  if (cJSON_IsString(item)) {
    *out = item->valuestring;
    return kWebValueFound;
  }
  // A number is taken only when it is finite, whole and below 1e15 in size, where a double holds
  // every integer exactly, so "%.0f" prints it without rounding. For example, 1234.0 gives "1234",
  // while 12.5 is refused.
  if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && item->valuedouble == std::floor(item->valuedouble) &&
      std::fabs(item->valuedouble) < 1e15) {
    char number[32];
    snprintf(number, sizeof(number), "%.0f", item->valuedouble);
    *out = number;
    return kWebValueFound;
  }
  return kWebValueBad;
}

bool IsCleanText(const std::string& text, size_t max) {
  if (text.size() > max) return false;
  for (unsigned char c : text) {
    // C0 control bytes and DEL are refused. Bytes 0x80 and up pass, so UTF-8 text is allowed.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsSafeSipText(const std::string& text, size_t max) {
  return IsCleanText(text, max) && text.find_first_of(";<>") == std::string::npos;
}

bool IsPlainFileName(const std::string& name) {
  // "." and ".." are refused here because they pass the character test below.
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

int ParseWebUserId(const std::string& text, uint16_t* room, uint8_t* attri) {
  if (text.empty()) return kWebUserBad;
  for (unsigned char c : text) {
    if (!isdigit(c)) return kWebUserBad;
  }
  // A leading zero allows only "0" and "00" to "09"; "012" is malformed.
  if (text[0] == '0' && text.size() > 2) return kWebUserBad;
  // The || short-circuits, so atol only sees at most four digits. "12345" gives kWebUserNoRoom.
  if (text.size() > 4 || atol(text.c_str()) > kMaxWebRoom) return kWebUserNoRoom;
  *room = static_cast<uint16_t>(atol(text.c_str()));
  *attri = text[0] == '0' ? 1 : 0;
  return 0;
}

int WebReply(const ProgressCommand* command, const char* text) {
  if (command == nullptr) return -1;
  return SendProgressText(command->reply_socket, text);
}

namespace {
const uint32_t kDingDongValues[] = {0, 500, 1000, 2000, 3000, 4000, 5000, 6000, 7000};
const uint32_t kGateValues[] = {2, 5, 10, 20, 30};
const uint32_t kRingValues[] = {0, 2, 4, 6, 8, 30};
}  // namespace

// The counts must match the arrays above; WebTableIndex and WebTableValue read values[0..count-1]
// by them.
const WebChoiceTable kWebDingDongTable = {kDingDongValues, 9};
const WebChoiceTable kWebGateTable = {kGateValues, 5};
const WebChoiceTable kWebRingTable = {kRingValues, 6};

int WebTableIndex(const WebChoiceTable& table, uint32_t value) {
  for (int index = 0; index < table.count; ++index) {
    if (table.values[index] == value) return index;
  }
  return -1;
}

int WebTableValue(const WebChoiceTable& table, long index, uint32_t* value) {
  // Negative and too-large indexes both give -1, and *value is left untouched.
  if (index < 0 || index >= table.count) return -1;
  *value = table.values[index];
  return 0;
}
