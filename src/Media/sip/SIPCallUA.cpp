// The two kinds of user agent: the account agent built from the SIP settings
// and the direct-IP agent that follows the device's address.
#include <stdio.h>
#include <string.h>

#include <string>

#include "Common/DebugLog.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "SIPCall.h"
#include "SIPCallPrivate.h"
#include "sipua/sipua.h"

namespace {
// The account address and the lookup URI of the direct-IP agent both use this port.
constexpr uint16_t kDirectIpPort = 5060;
constexpr char kDirectIpType[] = "directip";

// Removes the agents the predicate picks, printing each with the prefix.
template <typename Pred>
void RemoveAgents(const char* prefix, Pred pick) {
  // The next element is read before ua_destroy runs, so destroying the current agent does not cut
  // the walk short.
  for (struct le* le = list_head(uag_list()); le != nullptr;) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    le = le->next;
    if (!pick(ua)) continue;
    const char* aor = ua_aor(ua);
    printf("%s%s\n", prefix, aor != nullptr ? aor : "(null)");
    ua_destroy(ua);
  }
}

// Every 2 s the thread rebuilds the direct-IP agent only when the device address changed. A failed
// read or an unchanged address skips the round, so an address seen once is not tried again even
// when creating its agent failed.
void* DirectIPUserThread(void* arg) {
  (void)arg;
  SetThreadName("DirectIPUserThread");
  std::string last_address;
  for (;;) {
    SleepMs(2000);
    if (!SIP_IsRunning()) continue;
    char address[16] = "";
    if (SIP_GetLocalIP(address) != 0 || last_address == address) continue;
    last_address = address;
    char current[16] = "";
    SIP_GetLocalIP(current);
    sipua_thread_enter();
    // An empty address leaves the old agents in place and only prints the list.
    if (current[0] == '\0') {
      SIP_ShowUAList();
      sipua_thread_leave();
      continue;
    }
    char aor[96], uri[96];
    snprintf(aor, sizeof(aor), "<sip:%s@%s:%d>", current, current, kDirectIpPort);
    snprintf(uri, sizeof(uri), "sip:%s@%s:%d", current, current, kDirectIpPort);
    if (uag_find_aor(uri) != nullptr) {
      printf("DirectIP UA already exists: %s\n", uri);
      sipua_thread_leave();
      continue;
    }
    // Only agents with type=directip are removed, so the account agent stays.
    RemoveAgents("Remove old DirectIP UA: ", SipIsDirectIpUA);
    struct ua* ua = nullptr;
    if (ua_alloc(&ua, aor) != 0) {
      printf("\r\nCreate IP direct-call UA failed: %s", aor);
      sipua_thread_leave();
      continue;
    }
    printf("\r\nCreated IP UA: %s", aor);
    struct account* acc = ua_account(ua);
    // SipIsDirectIpUA and the removal steps test this parameter. With registration interval 0 the
    // agent is not registered, and it has no outbound proxy or media NAT.
    account_set_param(acc, "type", kDirectIpType);
    account_set_regint(acc, 0);
    account_set_outbound(acc, nullptr);
    account_set_medianat(acc, nullptr);
    SIP_SetAutoAnswer();
    SIP_ShowUAList();
    sipua_thread_leave();
  }
  return nullptr;
}
}  // namespace

bool SipIsDirectIpUA(const struct ua* ua) {
  const char* type = account_param(ua_account(ua), "type");
  return type != nullptr && strcmp(type, kDirectIpType) == 0;
}

// Everything up to auth_pass= is kept, and so is the rest from the next ';'. So
// <sip:u@h:5060>;auth_pass=pw;x=1 becomes <sip:u@h:5060>;auth_pass=***;x=1, and without a later
// ';' the value is masked to the end.
std::string SipMaskedAor(const std::string& aor) {
  static const char kKey[] = "auth_pass=";
  size_t at = aor.find(kKey);
  if (at == std::string::npos) return aor;
  size_t value = at + sizeof(kKey) - 1;
  size_t end = aor.find(';', value);
  return aor.substr(0, value) + "***" + (end == std::string::npos ? "" : aor.substr(end));
}

// Bytes are tested as unsigned, so bytes of 0x80 and above pass.
bool SipIsSafeText(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == ';' || *p == '<' || *p == '>') return false;
  }
  return true;
}

std::string SipBuildAccountAor() {
  const UserSetting* setting = GetUserSetting();
  const struct {
    const char* key;
    const char* value;
  } texts[] = {
      {"SIPUsername", setting->SIPUsername},         {"SIPServer", setting->SIPServer},
      {"SIPPassword", setting->SIPPassword},         {"SIPDisplayName", setting->SIPDisplayName},
      {"SIPRegisterName", setting->SIPRegisterName}, {"SIPOutboundServer", setting->SIPOutboundServer},
  };
  // All six settings are checked, not only the four in the address, because SIP_CreateUA also puts
  // the display name, register name and outbound server into the account.
  for (const auto& text : texts) {
    if (!SipIsSafeText(text.value)) {
      LOG_ERROR("refused %s: ';', '<', '>' or a control character", text.key);
      return "";
    }
  }
  char aor[640];
  snprintf(aor, sizeof(aor), "<sip:%s@%s:%d>;auth_pass=%s", setting->SIPUsername, setting->SIPServer,
           setting->SIPServerPort, setting->SIPPassword);
  return aor;
}

// Returns -1 when SIP is not running, disabled, lacks a username, password or server, or has a
// refused setting; otherwise 0, also when ua_alloc fails. The address is built before the stack's
// lock is taken.
int SIP_CreateUA() {
  if (!SIP_IsRunning()) return -1;
  const UserSetting* setting = GetUserSetting();
  if (!setting->SIPEn || setting->SIPUsername[0] == '\0' || setting->SIPPassword[0] == '\0' ||
      setting->SIPServer[0] == '\0') {
    return -1;
  }
  std::string aor = SipBuildAccountAor();
  if (aor.empty()) return -1;
  sipua_thread_enter();
  enum sip_transp transport = setting->SIPTransportProtocol == 0 ? SIP_TRANSP_UDP : SIP_TRANSP_TCP;
  // The transports are reset and the old account agents removed before the new agent exists. The
  // flags are cleared, so the maintenance timer treats the account as unregistered until a new
  // REGISTER_OK arrives.
  sipua_reset_transports(false);
  RemoveAgents("\r\nRemove non-DirectIP UA: ", [](const struct ua* ua) { return !SipIsDirectIpUA(ua); });
  SipSetRegistered(0);
  SipSetRegisterFailed(0);
  printf("Creating UA for %s ...\n", SipMaskedAor(aor).c_str());
  struct ua* ua = nullptr;
  int err = ua_alloc(&ua, aor.c_str());
  if (err != 0) {
    sipua_printf("menu: create_ua failed: %m\n", err);
  } else {
    struct account* acc = ua_account(ua);
    account_set_transport(acc, transport);
    account_set_display_name(acc, setting->SIPDisplayName[0] != '\0' ? setting->SIPDisplayName : nullptr);
    if (setting->SIPOutboundServer[0] != '\0') {
      char outbound[160];
      snprintf(outbound, sizeof(outbound), "sip:%s:%d", setting->SIPOutboundServer, setting->SIPOutboundServerPort);
      account_set_outbound(acc, outbound);
    } else {
      account_set_outbound(acc, nullptr);
    }
    account_set_auth_user(acc, setting->SIPRegisterName[0] != '\0' ? setting->SIPRegisterName : nullptr);
    SIP_SetAutoAnswer();
    // Registration starts only with a positive interval; a priority above 0 goes through
    // ua_fallback instead of ua_register.
    if (account_regint(acc) > 0) {
      if (account_prio(acc) > 0) {
        ua_fallback(ua);
      } else {
        ua_register(ua);
      }
    }
  }
  SIP_ShowUAList();
  sipua_thread_leave();
  return 0;
}

int SIP_RemoveNonDirectIPUA() {
  if (!SIP_IsRunning()) return -1;
  sipua_thread_enter();
  RemoveAgents("\r\nRemove non-DirectIP UA: ", [](const struct ua* ua) { return !SipIsDirectIpUA(ua); });
  // Only the registered flag is cleared here; the register-failed flag keeps its value.
  SipSetRegistered(0);
  sipua_thread_leave();
  return 0;
}

void SIP_SetAutoAnswer() {
  if (!SIP_IsRunning()) return;
  const UserSetting* setting = GetUserSetting();
  // The delay setting is multiplied by 1000, so 4 gives 4000. With auto answer off the value is 0,
  // so an auto answer of 0 becomes 1 to stay apart from off.
  uint32_t delay = setting->SIPAutoAnswer ? setting->SIPAutoAnswerDelay * 1000u : 0;
  if (setting->SIPAutoAnswer && delay == 0) delay = 1;
  sipua_thread_enter();
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    account_set_answer_delay(ua_account(static_cast<struct ua*>(le->data)), delay);
  }
  sipua_thread_leave();
}

void StartDirectIPUserThread() { CreateDetachedThread(DirectIPUserThread, nullptr, "DirectIPUserThread"); }
