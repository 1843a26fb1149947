// Monitor commands that open the lock or the gate and set their times.
#include <cstring>

#include "ComCommandHandlers.h"
#include "CustomerConfig.h"
#include "Database/OperationLog.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "Peripheral/OutputControl.h"
#include "Peripheral/RF433.h"

namespace {
constexpr int kMethodMonitor = 2;
constexpr int kMethodMonitorSecond = 4;  // the monitor marked the opening with a 2
constexpr uint8_t kSecondMark = 2;
constexpr int kLockDoor = 0;
constexpr size_t kEvidenceOffset = 1;
constexpr uint32_t kRoomCodeRange = 10000;

// Method 4 when the body goes on past the evidence's zero with the byte 2.
int OpeningMethod(const ComRequest& request) {
  const char* evidence = ComBodyText(request, kEvidenceOffset);
  size_t after = kEvidenceOffset + strlen(evidence) + 1;
  return (after < request.length && request.body[after] == kSecondMark) ? kMethodMonitorSecond : kMethodMonitor;
}

// The operation-log record's user: the room of the ring's bind entry, card 0.
CardUserInfo RingUser(int ring) {
  CardUserInfo user;
  memset(&user, 0, sizeof(user));
  BindInfo entry;
  // The record keeps the room within its building (the room code adds the rest).
  if (GetBindEntry(ring, &entry) == 0) user.room = static_cast<uint16_t>(entry.room % kRoomCodeRange);
  return user;
}
}  // namespace

// 14: b0 unused, evidence from b1, then optionally the method mark.
void ComCmdUnlock(const ComRequest& request) {
  int ring = VerifyBindEvidence(ComBodyText(request, kEvidenceOffset));
  if (ring < 0) return;
  int method = OpeningMethod(request);
  if (UnlockHandle(GetCustomerConfig()->unlock_time) == 1) {
    CardUserInfo user = RingUser(ring);
    WriteOperationLog(&user, method, kLockDoor);
  }
  Per_UnlockNotify(ring);
}

// 36: as 14 for the gate.
void ComCmdGateUnlock(const ComRequest& request) {
  int ring = VerifyBindEvidence(ComBodyText(request, kEvidenceOffset));
  if (ring < 0) return;
  int method = OpeningMethod(request);
  int opened = GateUnlockHandle(GetCustomerConfig()->gate_time);
  if (opened > 0) {
    CardUserInfo user = RingUser(ring);
    WriteOperationLog(&user, method, opened);
  }
}

// 88: b0 lock time in seconds, evidence from b1.
void ComCmdSetLockTime(const ComRequest& request) {
  if (!ComBodyHas(request, 1) || VerifyBindEvidence(ComBodyText(request, kEvidenceOffset)) < 0) return;
  CustomerConfig* config = GetCustomerConfig();
  uint32_t unlock_time = static_cast<uint32_t>(request.body[0]) * 1000;
  if (unlock_time == config->unlock_time) return;
  const CustomerConfig before = *config;
  config->unlock_time = unlock_time;
  CommitCustomerConfig(before);
}

// 89: b0 gate time in tenths of a second, as it is; evidence from b1.
void ComCmdSetGateTime(const ComRequest& request) {
  if (!ComBodyHas(request, 1) || VerifyBindEvidence(ComBodyText(request, kEvidenceOffset)) < 0) return;
  CustomerConfig* config = GetCustomerConfig();
  uint32_t gate_time = request.body[0];
  if (gate_time == config->gate_time) return;
  const CustomerConfig before = *config;
  config->gate_time = gate_time;
  CommitCustomerConfig(before);
}
