// One member of a JSON text as text, for checking what the door station sent:
// strings as they are, numbers in decimal, "<none>" when the member is absent
// or the text does not parse.
#pragma once

#include <cjson/cJSON.h>

#include <string>

inline std::string JsonMember(const std::string& json, const char* key) {
  cJSON* root = cJSON_Parse(json.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  std::string value = "<none>";
  if (cJSON_IsString(item)) value = item->valuestring;
  if (cJSON_IsNumber(item)) value = std::to_string(static_cast<long long>(item->valuedouble));
  cJSON_Delete(root);
  return value;
}
