// Masking of secrets in logged peer texts.
#include "SecretText.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "DebugLog.h"

const char* MaskedValue(const char* key, const char* value) {
  if (IsSecretKey(key)) return "***";
  return value != nullptr ? value : "";
}

cJSON* ParseJsonText(const char* text, std::string* error) {
  if (text == nullptr) text = "";
  const char* end = nullptr;
  // The error position comes back through end, not the library's global, so
  // that both listener threads may parse at once.
  cJSON* parsed = cJSON_ParseWithOpts(text, &end, 0);
  if (parsed == nullptr && error != nullptr) {
    size_t length = strlen(text);
    size_t at = end != nullptr && end >= text && end <= text + length ? static_cast<size_t>(end - text) : 0;
    *error = UnparsedJsonText(length, at);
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
