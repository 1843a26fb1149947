// Received JSON texts for log lines: masking of parsed texts, length and
// error position of broken ones.
#include "SecretJson.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Parts of member names that mark a secret, compared without case.
// ("pass" takes in the SIP stack's auth_pass and the web's PASS; "dtmf" the
// SIP DTMF unlock codes DTMFLockCode and DTMFGateCode.)
const char* const kSecretWords[] = {"evidence", "pass", "pswd", "psw", "pwd", "token", "secret", "dtmf"};
// Endings of member names that mark a secret, compared without case: keys
// (localKey, encryptKey, auth_key), PINs (Pin, UnlockPin, PinCode) and codes
// that open a door (UnlockCode, LockCode, GateCode, and QRCode, the text of a
// visitor's QR code that the monitors check before they open). Only endings:
// "code" or "pin" anywhere would hide VideoCodeType or a Mapping.
const char* const kSecretEndings[] = {"key", "pin", "pincode", "lockcode", "gatecode", "qrcode"};
constexpr const char* kMasked = "***";

bool ContainsWord(const char* text, const char* word) {
  size_t length = strlen(word);
  for (const char* at = text; *at != '\0'; ++at) {
    if (strncasecmp(at, word, length) == 0) return true;
  }
  return false;
}

bool EndsWith(const char* text, const char* tail) {
  size_t length = strlen(text), tail_length = strlen(tail);
  return length >= tail_length && strcasecmp(text + length - tail_length, tail) == 0;
}

// Replaces this very member, not the first one of its name: a text may name
// a secret twice ({"AdminPswd":"a","AdminPswd":"b"}), and each must go.
void MaskMember(cJSON* object, cJSON* member) {
  bool empty = cJSON_IsString(member) && member->valuestring != nullptr && member->valuestring[0] == '\0';
  cJSON* masked = cJSON_CreateString(empty ? "" : kMasked);
  if (masked == nullptr) {
    // No memory for the stand-in: the member leaves the copy instead.
    cJSON_Delete(cJSON_DetachItemViaPointer(object, member));
    return;
  }
  // The stand-in takes over the name (and whether it is constant), so
  // nothing is copied; the old member is freed without it.
  masked->string = member->string;
  masked->type |= member->type & cJSON_StringIsConst;
  member->string = nullptr;
  cJSON_ReplaceItemViaPointer(object, member, masked);
}

void MaskMembers(cJSON* item) {
  cJSON* child = item ? item->child : nullptr;
  while (child != nullptr) {
    cJSON* next = child->next;
    if (cJSON_IsObject(item) && child->string != nullptr && IsSecretKey(child->string)) {
      MaskMember(item, child);
    } else {
      MaskMembers(child);
    }
    child = next;
  }
}
// Masks a tree of the caller's in place, prints it and frees it.
std::string MaskedLine(cJSON* owned) {
  if (owned == nullptr) return kMasked;
  MaskMembers(owned);
  char* text = cJSON_PrintUnformatted(owned);
  cJSON_Delete(owned);
  if (text == nullptr) return kMasked;
  std::string shown(text);
  cJSON_free(text);
  return shown;
}
}  // namespace

bool IsSecretKey(const char* key) {
  if (key == nullptr) return false;
  for (const char* word : kSecretWords) {
    if (ContainsWord(key, word)) return true;
  }
  for (const char* ending : kSecretEndings) {
    if (EndsWith(key, ending)) return true;
  }
  return false;
}

std::string MaskSecrets(const cJSON* object) {
  if (object == nullptr) return "";
  return MaskedLine(cJSON_Duplicate(object, 1));
}

std::string MaskSecrets(const char* text) { return text != nullptr ? MaskSecrets(text, strlen(text)) : ""; }

std::string MaskSecrets(const char* text, size_t length) {
  if (text == nullptr || length == 0) return "";
  std::string error;
  cJSON* parsed = ParseReceivedJson(text, length, &error);
  return parsed != nullptr ? MaskedLine(parsed) : error;
}

cJSON* ParseReceivedJson(const char* text, size_t length, std::string* error) {
  if (text == nullptr) length = 0;
  const char* end = nullptr;
  cJSON* parsed = text != nullptr ? cJSON_ParseWithLengthOpts(text, length, &end, 0) : nullptr;
  if (parsed == nullptr && error != nullptr) {
    size_t at = end != nullptr && end >= text && end <= text + length ? static_cast<size_t>(end - text) : 0;
    *error = UnparsedJsonText(length, at);
  }
  return parsed;
}

std::string UnparsedJsonText(size_t length, size_t error_at) {
  char shown[64];
  snprintf(shown, sizeof(shown), "<%zu bytes, not JSON at byte %zu>", length, error_at);
  return shown;
}
