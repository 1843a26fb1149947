// Operation-log records: their wire form and the senders that door openers call.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Common/DebugLog.h"
#include "Common/SocketUtil.h"
#include "Common/ThreadUtil.h"
#include "OperationLog.h"
#include "Peripheral/Peripheral.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {
// ClearOperationLog sleeps this long after sending the clear request, because the thread sends no
// answer. Nothing confirms that T_LOG was emptied within the wait.
constexpr long kClearWaitMs = 100;
constexpr int kGateLock = 1;
}  // namespace

// The seven fields go into a uint32_t array in header order and are copied out as 28 bytes in host
// byte order, so the array has no padding.
void OperationLogEncode(const OperationLogMsg* msg, uint8_t out[kOperationLogMsgSize]) {
  const uint32_t words[7] = {msg->op, msg->method, msg->time, msg->room, msg->attri, msg->lock, msg->cardno};
  memcpy(out, words, sizeof(words));
}

// Only a datagram of exactly 28 bytes decodes. One of 27 or 29 bytes gives -1 and leaves msg
// untouched.
int OperationLogDecode(const uint8_t* data, size_t length, OperationLogMsg* msg) {
  if (data == nullptr || length != kOperationLogMsgSize) return -1;
  uint32_t words[7];
  memcpy(words, data, sizeof(words));
  msg->op = words[0];
  msg->method = words[1];
  msg->time = words[2];
  msg->room = words[3];
  msg->attri = words[4];
  msg->lock = words[5];
  msg->cardno = words[6];
  return 0;
}

// Each record gets its own unbound socket, so callers on different threads share no descriptor. An
// address that cannot be filled returns -1 before any socket is opened.
int SendOperationLogMsg(const OperationLogMsg* msg) {
  std::string path = Plat_Path(kOperationLogSocketPath);
  struct sockaddr_un address;
  if (FillUnixAddress(path, &address) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("operation log socket");
    return -1;
  }
  uint8_t wire[kOperationLogMsgSize];
  OperationLogEncode(msg, wire);
  ssize_t sent = sendto(fd, wire, sizeof(wire), 0, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  // errno is saved before close, so the log line reports the sendto error and not anything close
  // might set.
  int error = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(sizeof(wire))) {
    LOG_ERROR("operation log record not sent: %s", strerror(error));
    return -1;
  }
  return 0;
}

int WriteOperationLog(const CardUserInfo* user, int method, int lock) {
  // The gate check comes before the running check, so a gate record on a board without a gate
  // relay gives -1 even while the service is off.
  if (lock == kGateLock && !Per_IsGateEnabled()) return -1;
  if (!IsOperationLogRunning()) return 0;
  OperationLogMsg msg;
  // Zeroing means a null user leaves room, attri and cardno at 0.
  memset(&msg, 0, sizeof(msg));
  msg.op = OPLOG_ADD;
  msg.method = static_cast<uint32_t>(method);
  msg.time = static_cast<uint32_t>(Plat_Time());
  msg.lock = static_cast<uint32_t>(lock);
  if (user != nullptr) {
    msg.room = BuildRoomCode(user->room);
    msg.attri = user->attri;
    msg.cardno = user->card;
  }
  // The send result is not passed on, so 0 is returned whether or not the datagram was delivered.
  SendOperationLogMsg(&msg);
  return 0;
}

void ClearOperationLog() {
  if (!IsOperationLogRunning()) return;
  OperationLogMsg msg;
  memset(&msg, 0, sizeof(msg));
  msg.op = OPLOG_CLEAR_ALL;
  SendOperationLogMsg(&msg);
  SleepMs(kClearWaitMs);
}
