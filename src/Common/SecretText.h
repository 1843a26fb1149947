// Peer texts in log lines with their secrets masked: bind evidence, passwords
// and codes show as "***", the rest as received. Used wherever a monitor's
// message body is logged.
#pragma once

#include <string>

struct cJSON;

// Whether a member name names a secret (evidence, password, PIN, code, token).
bool IsSecretKey(const char* key);

// A setting's value for a log line: "***" when the key names a secret.
const char* MaskedValue(const char* key, const char* value);

// A JSON object as one line with every secret member's value masked.
std::string MaskSecrets(const cJSON* object);
// The same for a text; a text that is no JSON shows as "***" when it names a
// secret anywhere, else as it is.
std::string MaskSecrets(const char* text);

// Parses a monitor's JSON text. On failure returns null and, when error is
// given, fills it with the text from the parser's error position, masked as
// above, for the "error:%s" log line.
cJSON* ParseJsonText(const char* text, std::string* error);
// A monitor's JSON object; for anything else null, with the "error:%s" line
// logged under the caller's name (secrets masked).
cJSON* ParseJsonObjectLogged(const char* text, const char* caller = __builtin_FUNCTION());
