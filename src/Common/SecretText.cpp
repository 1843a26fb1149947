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
  // Both listener threads may parse at once: the helper keeps the error
  // position out of the library's global.
  return ParseReceivedJson(text, strlen(text), error);
}

cJSON* ParseJsonObjectLogged(const char* text, const char* caller) {
  std::string error;
  cJSON* object = ParseJsonText(text, &error);
  if (cJSON_IsObject(object)) return object;
  // The monitors' commands parse their bodies here: any host sends these at will.
  LOG_ERROR_FOR_THROTTLED(caller, "error:%s", object ? MaskSecrets(object).c_str() : error.c_str());
  cJSON_Delete(object);
  return nullptr;
}
