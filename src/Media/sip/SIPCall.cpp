// SIP calling (not built yet: the stack never runs, so nothing is dialled).
// The talk-slot queries read the settings already.
#include "SIPCall.h"

#include <atomic>

#include "Common/DebugLog.h"
#include "Common/SystemInit.h"

namespace {
std::atomic<int> sip_call_state{0};

bool SlotHasUri(const SipAccountSlot& slot) {
  for (const auto& uri : slot.Account) {
    if (uri[0] != '\0') return true;
  }
  return false;
}
}  // namespace

int SIP_Init() { return 0; }
int SIP_GetCallCount() { return 0; }
void SIP_HangupAll() {}
// No SIP video sockets yet (not built yet).
void SIP_SendVideoFrame(const uint8_t* data, size_t length) {
  (void)data;
  (void)length;
}

// No SIP audio sockets yet (not built yet).
void SIP_SendAudioFrame(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high) {
  (void)data;
  (void)length;
  (void)stamp_low;
  (void)stamp_high;
}

// (not built yet) the stack is not running.
int SIP_Call(const char* uri) {
  if (uri == nullptr || uri[0] == '\0') return 0;
  LOG_DEBUG("%s", uri);
  return -1;
}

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
    if (setting->SIPAccount[slot].ApartmentNum == room && SlotHasUri(setting->SIPAccount[slot])) return slot;
  }
  return -1;
}

int GetSIPCallState() { return sip_call_state; }
void SetSIPCallState(int state) { sip_call_state = state; }
// (not built yet)
int SIP_CreateUA() { return -1; }
// (not built yet)
int SIP_RemoveNonDirectIPUA() { return 0; }
// (not built yet)
void SIP_SetAutoAnswer() {}
// (not built yet: nothing registers)
int SIP_GetRegisterStatus() { return kSipRegistering; }
