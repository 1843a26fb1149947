// The JSON value library on any text: parse (with and without comments),
// serialise compact and pretty, parse the output again and compare, deep copy.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/JsonValue.h"

namespace {
void RoundTrip(JsonValue* value) {
  if (value == nullptr) return;
  char* compact = Json_SerializeToString(value);
  char* pretty = Json_SerializeToStringPretty(value);
  if (compact == nullptr || pretty == nullptr) abort();
  if (Json_SerializationSize(value) != strlen(compact) + 1) abort();
  JsonValue* again = Json_ParseString(compact);
  if (again == nullptr) abort();  // what we print, we read
  char* second = Json_SerializeToString(again);
  if (second == nullptr || strcmp(second, compact) != 0) abort();
  JsonValue* copy = Json_DeepCopy(value);
  Json_Free(copy);
  Json_FreeSerializedString(second);
  Json_Free(again);
  Json_FreeSerializedString(pretty);
  Json_FreeSerializedString(compact);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first zero, like a received text
  JsonValue* plain = Json_ParseString(text.c_str());
  RoundTrip(plain);
  Json_Free(plain);
  JsonValue* commented = Json_ParseStringWithComments(text.c_str());
  RoundTrip(commented);
  Json_Free(commented);
  return 0;
}
