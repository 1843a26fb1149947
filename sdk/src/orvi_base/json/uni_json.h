// JSON helpers of the SDK's message builders.
#pragma once

#include <cjson/cJSON.h>

// Caller-supplied JSON members ("\"a\":1,\"b\":\"x\"") added to an object the
// SDK builds. The text is parsed, never pasted: a quote in it cannot end the
// object early or rewrite a member, and text that is not members is refused.
// Moves the members of extra into object. 0 on success (also for an empty or
// null extra); -1 when extra is not a list of JSON members, with nothing added.
int uni_json_add_members(cJSON* object, const char* extra);

// The object printed without formatting, in a Malloc'd text (free with
// Free); the object is deleted. nullptr for a null object or
// when printing fails.
char* uni_json_print_free(cJSON* root);
