// Peer texts in the device's log lines with their secrets masked: bind
// evidence, passwords and codes show as "***", the rest as received (the
// JSON rules are SecretJson's, shared with the cloud SDK). Used wherever a
// monitor's message body, a web command or a settings file is logged.
#pragma once

#include <string>

#include "SecretJson.h"

// A setting's value for a log line: "***" when the key names a secret.
const char* MaskedValue(const char* key, const char* value);

// Parses a monitor's JSON text. On failure returns null and, when error is
// given, fills it with the text's length and the parser's error position
// (never the text itself), for the "error:%s" log line.
cJSON* ParseJsonText(const char* text, std::string* error);
// A monitor's JSON object; for anything else null, with the "error:%s" line
// logged under the caller's name (secrets masked).
cJSON* ParseJsonObjectLogged(const char* text, const char* caller = __builtin_FUNCTION());
