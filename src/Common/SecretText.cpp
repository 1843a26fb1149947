// Masking of secrets in logged peer texts.
#include "SecretText.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "DebugLog.h"

namespace {
// Parts of member names that mark a secret, compared without case.
// ("pass" takes in the SIP stack's auth_pass and the web's PASS.)
const char* const kSecretWords[] = {"evidence", "pass", "pswd", "psw", "pwd", "token", "secret", "dtmf"};
constexpr const char* kMasked = "***";

bool ContainsWord(const char* text, const char* word) {
  size_t length = strlen(word);
  for (const char* at = text; *at != '\0'; ++at) {
    if (strncasecmp(at, word, length) == 0) return true;
  }
  return false;
}

bool NamesSecret(const char* text) {
  for (const char* word : kSecretWords) {
    if (ContainsWord(text, word)) return true;
  }
  return false;
}

void MaskMembers(cJSON* item) {
  cJSON* child = item ? item->child : nullptr;
  while (child != nullptr) {
    cJSON* next = child->next;
    if (cJSON_IsObject(item) && child->string != nullptr && IsSecretKey(child->string)) {
      bool empty = cJSON_IsString(child) && child->valuestring != nullptr && child->valuestring[0] == '\0';
      // The replacement takes a copy of the name before the old member is freed.
      cJSON_ReplaceItemInObjectCaseSensitive(item, child->string, cJSON_CreateString(empty ? "" : kMasked));
    } else {
      MaskMembers(child);
    }
    child = next;
  }
}
}  // namespace

bool IsSecretKey(const char* key) { return key != nullptr && NamesSecret(key); }

const char* MaskedValue(const char* key, const char* value) {
  if (IsSecretKey(key)) return kMasked;
  return value != nullptr ? value : "";
}

std::string MaskSecrets(const cJSON* object) {
  if (object == nullptr) return "";
  cJSON* copy = cJSON_Duplicate(object, 1);
  if (copy == nullptr) return kMasked;
  MaskMembers(copy);
  char* text = cJSON_PrintUnformatted(copy);
  cJSON_Delete(copy);
  if (text == nullptr) return kMasked;
  std::string shown(text);
  cJSON_free(text);
  return shown;
}

std::string MaskSecrets(const char* text) {
  if (text == nullptr) return "";
  cJSON* parsed = cJSON_Parse(text);
  if (parsed != nullptr) {
    std::string shown = MaskSecrets(parsed);
    cJSON_Delete(parsed);
    return shown;
  }
  return NamesSecret(text) ? kMasked : text;
}

cJSON* ParseJsonText(const char* text, std::string* error) {
  const char* end = nullptr;
  // The error position comes back through end, not the library's global, so
  // that both listener threads may parse at once.
  cJSON* parsed = cJSON_ParseWithOpts(text ? text : "", &end, 0);
  if (parsed == nullptr && error != nullptr) {
    // A broken text may hold a secret before or after the error position.
    *error = NamesSecret(text ? text : "") ? kMasked : (end ? end : "");
  }
  return parsed;
}

cJSON* ParseJsonObjectLogged(const char* text, const char* caller) {
  std::string error;
  cJSON* object = ParseJsonText(text, &error);
  if (cJSON_IsObject(object)) return object;
  LOG_ERROR_FOR(caller, "error:%s", object ? MaskSecrets(object).c_str() : error.c_str());
  cJSON_Delete(object);
  return nullptr;
}
