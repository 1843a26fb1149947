// The SIP glue: SIPThread runs the stack, and the operations other modules
// call (dial, hang up, counts, talk-slot queries, call state).
#include "SIPCall.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "Common/DebugLog.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "SIPCallPrivate.h"
#include "modules/Mimedia/Mimedia.h"
#include "platform/Paths.h"
#include "sipua/media.h"

namespace {
// The version printed at start-up, and the software string handed to sipua_init.
constexpr char kStackVersion[] = "3.7.0";
constexpr char kSoftware[] = "baresip v3.7.0 (?/?)";
// Socket numbers 0 to 99 are cleared for each of the two path formats.
constexpr int kMediaSockets = 100;

// The glue's state, one per process. The stack's timers (maintenance and call
// limit) live with the talk code that runs them.
struct SipGlueState {
  std::atomic<int> running{0};          // set once the stack and its modules are up
  std::atomic<int> call_state{0};       // 0 idle, 1 ringing at a callee, 2 talking
  std::atomic<int> registered{0};       // the account agent's registration
  std::atomic<int> register_failed{0};  // its last attempt failed
};
SipGlueState glue;

// True when any of the slot's URIs has a first character; a slot whose URIs are all empty counts
// as having none.
bool SlotHasUri(const SipIntercomEntry& slot) {
  for (const auto& uri : slot.Account) {
    if (uri[0] != '\0') return true;
  }
  return false;
}

// Sockets left by an earlier run would take frames nobody reads.
void RemoveStaleSockets() {
  // Makes 200 unlink calls in all; an unlink of a missing file just fails and is ignored.
  for (const char* format : {"/tmp/SIPVideoSrc_%d.sock", "/tmp/SIPAudioSrc_%d.sock"}) {
    for (int n = 0; n < kMediaSockets; ++n) {
      char path[64];
      snprintf(path, sizeof(path), format, n);
      unlink(Plat_Path(path).c_str());
    }
  }
}

void PrintToStderr(const char* text) { fputs(text, stderr); }

// Runs the stack on its own thread. If the library init, the configuration or sipua_init fails, it
// returns early and the running flag stays 0, so every operation remains a no-op. The flag is set
// only after every module is initialised, and sipua_main then keeps the thread.
void* SIPThread(void* arg) {
  (void)arg;
  SetThreadName("SIPThread");
  RemoveStaleSockets();
  // Unbuffered stdout makes the stack's printf output appear at once.
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("baresip v%s\n", kStackVersion);
  int err = libre_init();
  if (err == 0) {
    // The configuration is looked up under the platform's /tmp/ before sipua_configure reads it.
    sipua_conf_path_set(Plat_Path("/tmp/").c_str());
    err = sipua_configure();
  }
  if (err != 0) {
    sipua_printf("main: configure failed: %m\n", err);
    return nullptr;
  }
  struct sipua_config* config = sipua_config();
  // The interface name is set to eth0, whatever the configuration held.
  snprintf(config->net_ifname, sizeof(config->net_ifname), "eth0");
  err = sipua_init(kSoftware, true, true, true);
  if (err != 0) {
    sipua_printf("main: baresip init failed (%m)\n", err);
    return nullptr;
  }
  printf("baresip is ready.\n");
  SipInstallHooks();
  menu_init();
  g711_init();
  Mimedia_Init();
  ice_init();
  stun_init();
  turn_init();
  netroam_init();
  SipSetRunning(1);
  sipua_set_print_handler(PrintToStderr);
  SipStartTimers();
  sipua_main();
  return nullptr;
}
}  // namespace

void SipSetRunning(int value) { glue.running = value; }
int SIP_IsRunning() { return glue.running; }
// A success clears the failure flag; SIP_GetRegisterStatus also ranks registered above a failure.
void SipSetRegistered(int value) {
  glue.registered = value;
  if (value) glue.register_failed = 0;
}
int SipIsRegistered() { return glue.registered; }
void SipSetRegisterFailed(int failed) { glue.register_failed = failed; }

int SIP_Init() {
  // Returns 0 whatever the threads do; SIP_IsRunning tells whether the stack came up.
  CreateDetachedThread(SIPThread, nullptr, "SIPThread");
  StartDirectIPUserThread();
  return 0;
}

int SIP_GetCallCount() { return glue.running ? static_cast<int>(uag_call_count()) : 0; }

void SIP_HangupAll() {
  if (!glue.running) return;
  sipua_thread_enter();
  // The next link is read before this agent's calls are hung up, so the walk does not come back to
  // this element after ua_hangup.
  for (struct le* le = list_head(uag_list()); le != nullptr;) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    le = le->next;
    // Probes line numbers 1 to 255 and stops early once the agent has no calls left.
    for (uint32_t id = 1; id <= 255 && ua_call_count(ua) > 0; ++id) {
      struct call* call = ua_call_find_linenum(ua, id);
      if (call != nullptr) ua_hangup(ua, call, 0, nullptr);
    }
  }
  // A redial waiting for its time would start the call again.
  menu_redial_cancel();
  SIP_StopCallLimit();
  sipua_thread_leave();
}

int SIP_Call(const char* uri) {
  // A null or empty URI returns 0 even before the running check.
  if (uri == nullptr || uri[0] == '\0') return 0;
  LOG_DEBUG("%s", uri);
  if (!glue.running) return -1;
  sipua_thread_enter();
  int err = uag_dial(uri, nullptr);
  sipua_thread_leave();
  if (err != 0) {
    sipua_printf("menu: ua_connect failed: %m\n", err);
    return -1;
  }
  return 0;
}

// Ring 255 matches any of the four slots; any other value outside 0-3 matches none.
int SIP_HasIntercomAccount(int ring) {
  const UserSetting* setting = GetUserSetting();
  for (int slot = 0; slot < 4; ++slot) {
    if ((ring == 255 || ring == slot) && SlotHasUri(setting->SIPAccount[slot])) return 1;
  }
  return 0;
}

int SIP_FindRingByRoomNo(unsigned room) {
  const UserSetting* setting = GetUserSetting();
  for (int slot = 0; slot < 4; ++slot) {
    // The first slot in order that has the room and a URI wins; a slot with the room but no URI is
    // passed over.
    if (setting->SIPAccount[slot].ApartmentNum == room && SlotHasUri(setting->SIPAccount[slot])) return slot;
  }
  return -1;
}

int GetSIPCallState() { return glue.call_state; }
void SetSIPCallState(int state) { glue.call_state = state; }

int SIP_GetRegisterStatus() {
  if (glue.registered) return kSipRegistered;
  return glue.register_failed ? kSipRegisterFailed : kSipRegistering;
}

int SIP_GetLocalIP(char* output) {
  if (output == nullptr) return -1;
  // 16 bytes hold the longest dotted IPv4 address, 15 characters, plus its terminator.
  return GetIPAddr(GetNetInterface(), output, 16);
}

void SIP_ShowUAList() {
  if (!glue.running) return;
  sipua_thread_enter();
  printf("\r\n=== Current UA List ===");
  int index = 0;
  // Walks the list inside the stack's thread context, like the other list operations; an agent
  // without an address of record prints as "(null)".
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    const char* aor = ua_aor(static_cast<struct ua*>(le->data));
    printf("\r\nUA #%d: %s", index++, aor != nullptr ? aor : "(null)");
  }
  printf("\r\n=======================\n");
  sipua_thread_leave();
}
