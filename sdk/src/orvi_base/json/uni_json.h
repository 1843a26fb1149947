// Caller-supplied JSON members ("\"a\":1,\"b\":\"x\"") added to an object the
// SDK builds. The text is parsed, never pasted: a quote in it cannot end the
// object early or rewrite a member, and text that is not members is refused.
#pragma once

#include <cjson/cJSON.h>

// Moves the members of extra into object. 0 on success (also for an empty or
// null extra); -1 when extra is not a list of JSON members, with nothing added.
int uni_json_add_members(cJSON* object, const char* extra);
