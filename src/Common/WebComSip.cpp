// Web socket actions on SIP: the talk slots, the account, the DTMF relay
// codes and the registration status. SIP texts are checked before anything is
// stored: a request with a bad value changes nothing.
#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "Media/sip/SIPCall.h"
#include "ProgressCom.h"
#include "SecretText.h"
#include "SystemInit.h"
#include "WebCom.h"
#include "WebUtil.h"

namespace {
// Four talk slots of four URIs each, read from "SIPAccount1".."SIPAccount4" and their "Account"
// arrays.
constexpr int kSlots = 4;
constexpr int kUrisPerSlot = 4;

// Replies and hands back the action's result.
int Answer(int reply_socket, const char* text, int result) {
  SendProgressText(reply_socket, text);
  return result;
}

// snprintf cuts the text to N-1 characters and always ends it with a zero; an empty text clears
// the field.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

// A SIP text member: absent, or checked against its field.
int ReadSipText(const cJSON* object, const char* key, size_t field_size, std::string* out) {
  // Only a value that was found is checked; field_size-1 leaves room for the zero, so a 32-byte
  // field takes at most 31 characters. Absent stays absent.
  int found = WebJsonText(object, key, out);
  if (found == kWebValueFound && !IsSafeSipText(*out, field_size - 1)) {
    LOG_ERROR("refused %s: not a SIP setting text", key);
    return kWebValueBad;
  }
  return found;
}

// The talk slots' new URIs; a slot without an "Account" array stays as it is.
struct SlotUpdate {
  // Set whenever an "Account" array exists, even an empty one; all four URIs of such a slot are
  // then written, so an empty array clears the slot.
  bool present = false;
  std::string uris[kUrisPerSlot];
};

// Non-string elements are skipped without using a place and strings past the fourth are ignored:
// ["a", 5, "b"] gives "a", "b", "", "". One bad URI returns -1, which refuses the whole request,
// not just that slot.
int ReadSlots(const cJSON* inner, SlotUpdate slots[kSlots]) {
  for (int slot = 0; slot < kSlots; ++slot) {
    char key[16];
    snprintf(key, sizeof(key), "SIPAccount%d", slot + 1);
    const cJSON* object = cJSON_GetObjectItemCaseSensitive(inner, key);
    // A missing "SIPAccountN" object gives a null lookup, so the slot is skipped as unchanged.
    const cJSON* accounts = cJSON_GetObjectItemCaseSensitive(object, "Account");
    if (!cJSON_IsArray(accounts)) continue;
    slots[slot].present = true;
    int taken = 0;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, accounts) {
      if (taken == kUrisPerSlot) break;
      if (!cJSON_IsString(element)) continue;
      std::string uri = element->valuestring;
      if (!IsSafeSipText(uri, sizeof(SipIntercomEntry::Account[0]) - 1)) {
        LOG_ERROR("refused %s: not a SIP address", key);
        return -1;
      }
      slots[slot].uris[taken++] = uri;
    }
  }
  return 0;
}
}  // namespace

// The request is JSON whose "Data" member is itself a JSON text; every value is read and checked
// from the inner object before any setting changes.
int HandleSetSipIntercom(const char* json, int reply_socket) {
  LOG_INFO("sip intercom:%s", MaskSecrets(json).c_str());
  cJSON* outer = cJSON_Parse(json ? json : "");
  if (!cJSON_IsObject(outer)) {
    cJSON_Delete(outer);
    return Answer(reply_socket, "Error: Invalid JSON format", -1);
  }
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(outer, "Data");
  if (data == nullptr) {
    cJSON_Delete(outer);
    return Answer(reply_socket, "Error: Missing Data field", -1);
  }
  // Only a string "Data" is parsed; an object there ends as "Invalid inner JSON". The outer tree
  // can be freed at once since the inner tree is parsed separately.
  cJSON* inner = cJSON_IsString(data) ? cJSON_Parse(data->valuestring) : nullptr;
  cJSON_Delete(outer);
  if (!cJSON_IsObject(inner)) {
    LOG_ERROR("Failed to parse inner JSON data");
    cJSON_Delete(inner);
    return Answer(reply_socket, "Error: Invalid inner JSON", -1);
  }
  // Each number is 0..255 because its field is one byte; the table keeps key, field, value and
  // find state together for the check and apply passes.
  struct {
    const char* key;
    uint8_t* field;
    long value;
    int found;
  } numbers[] = {
      {"SIPIntercomDuration", &GetUserSetting()->SIPIntercomDuration, 0, 0},
      {"SIPAutoAnswer", &GetUserSetting()->SIPAutoAnswer, 0, 0},
      {"SIPAutoAnswerDelay", &GetUserSetting()->SIPAutoAnswerDelay, 0, 0},
      {"SIPPushToHangup", &GetUserSetting()->SIPPushToHangup, 0, 0},
  };
  bool bad = false;
  for (auto& number : numbers) {
    number.found = WebJsonInt(inner, number.key, 0, 255, &number.value);
    if (number.found == kWebValueBad) bad = true;
  }
  SlotUpdate slots[kSlots];
  if (ReadSlots(inner, slots) != 0) bad = true;
  cJSON_Delete(inner);
  // Any bad number or URI answers the failure text with nothing changed.
  if (bad) return Answer(reply_socket, kWebFail, -1);

  UserSetting* setting = GetUserSetting();
  // The copy from before any change is handed to CommitUserSetting together with the edited
  // setting.
  const UserSetting before = *setting;
  for (auto& number : numbers) {
    if (number.found == kWebValueFound) *number.field = static_cast<uint8_t>(number.value);
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!slots[slot].present) continue;
    // A present slot gets all four URIs, so a shorter array clears the later ones.
    for (int uri = 0; uri < kUrisPerSlot; ++uri)
      CopyText(setting->SIPAccount[slot].Account[uri], slots[slot].uris[uri]);
  }
  if (CommitUserSetting(before) != 0) return Answer(reply_socket, kWebFail, -1);
  // Auto-answer is applied only after the settings were committed.
  SIP_SetAutoAnswer();
  return Answer(reply_socket, kWebSuccess, 0);
}

// Same two passes as the talk slots: read and check every member, then apply only the found ones
// and commit.
int HandleSetSip(const char* json, int reply_socket) {
  LOG_INFO("set sip:%s", MaskSecrets(json).c_str());
  cJSON* object = cJSON_Parse(json ? json : "");
  if (!cJSON_IsObject(object)) {
    cJSON_Delete(object);
    return Answer(reply_socket, kWebFail, -1);
  }
  UserSetting* setting = GetUserSetting();
  struct TextKey {
    const char* key;
    char* field;
    size_t size;
    std::string value;
    int found;
  } texts[] = {
      {"DisplayName", setting->SIPDisplayName, sizeof(setting->SIPDisplayName), "", 0},
      {"RegisterName", setting->SIPRegisterName, sizeof(setting->SIPRegisterName), "", 0},
      {"UserName", setting->SIPUsername, sizeof(setting->SIPUsername), "", 0},
      {"Password", setting->SIPPassword, sizeof(setting->SIPPassword), "", 0},
      {"Server", setting->SIPServer, sizeof(setting->SIPServer), "", 0},
      {"OutboundServer", setting->SIPOutboundServer, sizeof(setting->SIPOutboundServer), "", 0},
  };
  long enable = 0, port = 0, outbound_port = 0, transport = 0;
  int found_enable = WebJsonInt(object, "En", 0, 1, &enable);
  // Ports must be 1..65535 so they fit the 16-bit fields; 0 is refused as bad.
  int found_port = WebJsonInt(object, "ServerPort", 1, 65535, &port);
  int found_outbound = WebJsonInt(object, "OutboundServerPort", 1, 65535, &outbound_port);
  int found_transport = WebJsonInt(object, "TransportProtocol", 0, 255, &transport);
  bool bad = found_enable == kWebValueBad || found_port == kWebValueBad || found_outbound == kWebValueBad ||
             found_transport == kWebValueBad;
  for (TextKey& text : texts) {
    text.found = ReadSipText(object, text.key, text.size, &text.value);
    if (text.found == kWebValueBad) bad = true;
  }
  cJSON_Delete(object);
  if (bad) return Answer(reply_socket, kWebFail, -1);

  const UserSetting before = *setting;
  for (TextKey& text : texts) {
    // The text was already checked to fit, so this copy does not cut it.
    if (text.found == kWebValueFound) snprintf(text.field, text.size, "%s", text.value.c_str());
  }
  if (found_enable == kWebValueFound) setting->SIPEn = static_cast<uint8_t>(enable);
  if (found_port == kWebValueFound) setting->SIPServerPort = static_cast<uint16_t>(port);
  if (found_outbound == kWebValueFound) setting->SIPOutboundServerPort = static_cast<uint16_t>(outbound_port);
  if (found_transport == kWebValueFound) setting->SIPTransportProtocol = static_cast<uint8_t>(transport);
  if (CommitUserSetting(before) != 0) return Answer(reply_socket, kWebFail, -1);
  // Uses the enable state after the change, so a request without "En" still recreates or removes
  // the agent per the stored value.
  if (setting->SIPEn) {
    SIP_CreateUA();
  } else {
    SIP_RemoveNonDirectIPUA();
  }
  return Answer(reply_socket, kWebSuccess, 0);
}

// Replies with JSON texts {"Res":...} rather than the plain success and failure texts of the other
// SIP actions; a text that is not an object is refused through the bad flag.
int HandleSetRelay(const char* json, int reply_socket) {
  LOG_INFO("DTMF:%s", MaskSecrets(json).c_str());
  cJSON* object = cJSON_Parse(json ? json : "");
  UserSetting* setting = GetUserSetting();
  long lock_en = 0, gate_en = 0;
  std::string lock_code, gate_code;
  int found_lock_en = WebJsonInt(object, "DTMFLockEn", 0, 1, &lock_en);
  int found_gate_en = WebJsonInt(object, "DTMFGateEn", 0, 1, &gate_en);
  int found_lock = ReadSipText(object, "DTMFLockCode", sizeof(setting->SIPDTMFLock), &lock_code);
  int found_gate = ReadSipText(object, "DTMFGateCode", sizeof(setting->SIPDTMFGate), &gate_code);
  bool bad = !cJSON_IsObject(object) || found_lock_en == kWebValueBad || found_gate_en == kWebValueBad ||
             found_lock == kWebValueBad || found_gate == kWebValueBad;
  cJSON_Delete(object);
  if (bad) return Answer(reply_socket, "{\"Res\":\"Fail\"}", -1);
  const UserSetting before = *setting;
  if (found_lock_en == kWebValueFound) setting->SIPDTMFLockEn = static_cast<uint8_t>(lock_en);
  if (found_gate_en == kWebValueFound) setting->SIPDTMFGateEn = static_cast<uint8_t>(gate_en);
  if (found_lock == kWebValueFound) CopyText(setting->SIPDTMFLock, lock_code);
  if (found_gate == kWebValueFound) CopyText(setting->SIPDTMFGate, gate_code);
  if (CommitUserSetting(before) != 0) return Answer(reply_socket, "{\"Res\":\"Fail\"}", -1);
  return Answer(reply_socket, "{\"Res\":\"Success\"}", 0);
}

// Always returns 0: the state is carried only in the reply text, and any state other than
// registered or failed reads "Registering".
int GetSipStatus(const char* json, int reply_socket) {
  (void)json;
  if (!GetUserSetting()->SIPEn) return Answer(reply_socket, "Disable", 0);
  switch (SIP_GetRegisterStatus()) {
    case kSipRegistered:
      return Answer(reply_socket, kWebSuccess, 0);
    case kSipRegisterFailed:
      return Answer(reply_socket, kWebFail, 0);
    default:
      return Answer(reply_socket, "Registering", 0);
  }
}
