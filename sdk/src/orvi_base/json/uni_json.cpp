/*
 * Adds caller-given JSON members to a cJSON object the SDK builds, and turns a finished object
 * into text. The members are wrapped in braces, parsed as one object and moved across item by
 * item, so only well-formed members reach the target. Printing deletes the tree and returns a copy
 * in the SDK allocator.
 */
#include "orvi_base/json/uni_json.h"

#include "orvi_adapter/utilities/uni_string.h"

#include <string>

int uni_json_add_members(cJSON* object, const char* extra) {
  if (object == nullptr) return -1;
  if (extra == nullptr || extra[0] == '\0') return 0;
  // The whole text must parse: nothing may trail the closing brace.
  const std::string wrapped = std::string("{") + extra + "}";
  cJSON* members = cJSON_ParseWithOpts(wrapped.c_str(), nullptr, 1);
  if (!cJSON_IsObject(members)) {
    cJSON_Delete(members);
    return -1;
  }
  // Detaching the first child each time empties members. Each item keeps its own name, which
  // becomes its key in object.
  while (members->child != nullptr) {
    cJSON* item = cJSON_DetachItemViaPointer(members, members->child);
    cJSON_AddItemToObject(object, item->string, item);
  }
  cJSON_Delete(members);
  return 0;
}

char* uni_json_print_free(cJSON* root) {
  char* printed = root != nullptr ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  // The text is copied so the caller frees it with Free rather than cJSON_free.
  char* out = printed != nullptr ? uni_strdup(printed) : nullptr;
  cJSON_free(printed);
  return out;
}
