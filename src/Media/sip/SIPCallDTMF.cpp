// Unlock by DTMF: the keys a call collected open the lock or the gate when
// they contain the configured code.
#include <string.h>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/SystemInit.h"
#include "Database/OperationLog.h"
#include "Peripheral/OutputControl.h"
#include "SIPCall.h"

namespace {
constexpr int kMethodSip = 5;
constexpr int kLockDoor = 0;
constexpr int kLockGate = 1;

// An empty code would be found in every text, and a disabled one must not open.
bool HasCode(const char* keys, const char* code, uint8_t enabled) {
  return enabled && code[0] != '\0' && strstr(keys, code) != nullptr;
}
}  // namespace

uint32_t SIP_DTMFHandle(const char* keys) {
  if (keys == nullptr) return 0;
  // The keys may hold a code: only their count is logged.
  LOG_ERROR("DTMF keys: %s (%zu)", LogMask(keys), strlen(keys));
  const UserSetting* setting = GetUserSetting();
  const CustomerConfig* config = GetCustomerConfig();
  uint32_t result = 0;
  if (HasCode(keys, setting->SIPDTMFLock, setting->SIPDTMFLockEn)) {
    if (UnlockHandle(config->unlock_time)) WriteOperationLog(nullptr, kMethodSip, kLockDoor);
    result = 1;
  }
  if (HasCode(keys, setting->SIPDTMFGate, setting->SIPDTMFGateEn)) {
    int opened = GateUnlockHandle(config->gate_time);
    if (!opened) return 1;
    WriteOperationLog(nullptr, kMethodSip, kLockGate);
    return static_cast<uint32_t>(opened);
  }
  return result;
}
