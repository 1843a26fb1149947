// Floor-bus senders: one socket per datagram, bound to "eth0" and its
// address, so that senders on the receiver, event and timer threads share
// nothing.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Common/ComPacket.h"
#include "Common/DebugLog.h"
#include "Common/NetWork.h"
#include "Common/SecretText.h"
#include "Common/SocketUtil.h"
#include "FloorComtask.h"
#include "FloorEvent.h"

namespace {
// The body length is checked before framing. A fresh socket is opened for each datagram and closed
// after sendto, whether or not the send worked. The result is the sendto result, or -1.
int SendFrame(bool broadcast, const struct sockaddr_in& target, int command, const void* body, size_t length) {
  // The shared framer takes bodies that always fit a 1440-byte frame.
  if (length > kComBodyMax) {
    LOG_ERROR("Message out of size");
    return -1;
  }
  uint8_t frame[kFloorFrameMax];
  int size = ComPacketBuild(static_cast<uint8_t>(command), body, length, kComFillerLong, frame, sizeof(frame));
  // A negative size means the framer refused the body or the frame buffer.
  if (size < 0) {
    LOG_ERROR("floor command %d not framed", command);
    return -1;
  }
  // From the interface address, any port.
  int sock = OpenInterfaceSocket(broadcast, true, 0, kFloorInterface);
  if (sock < 0) return -1;
  ssize_t sent = sendto(sock, frame, static_cast<size_t>(size), 0, reinterpret_cast<const struct sockaddr*>(&target),
                        sizeof(target));
  close(sock);
  return static_cast<int>(sent);
}

// The body as text for the log and the mirror (it may lack its zero).
std::string BodyText(const void* body, size_t length) {
  // strnlen bounds the scan at length, so a body without its zero is cut there. For example,
  // "ab\0" with length 3 gives "ab".
  if (body == nullptr) return std::string();
  const char* text = static_cast<const char*>(body);
  return std::string(text, strnlen(text, length));
}
}  // namespace

// The datagram goes to kFloorUnicastPort at an address that must parse as IPv4. Mirroring and the
// debug log happen only after a successful send of a command that is not quiet.
int FloorSendByUnicast(int command, const void* body, size_t length, const char* address) {
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(kFloorUnicastPort);
  if (address == nullptr || inet_pton(AF_INET, address, &target.sin_addr) != 1) {
    LOG_ERROR("floor command %d to an address that is none: %s", command, address ? address : "(null)");
    return -1;
  }
  int sent = SendFrame(false, target, command, body, length);
  if (sent >= 0 && !IsFloorQuietCommand(command)) {
    std::string text = BodyText(body, length);
    char own[16];
    GetFloorOwnAddress(own, sizeof(own));
    FloorDebugMirror(command, own, address, text.c_str());
    LOG_DEBUG_BOLD("(%s-%#x:%s)\n%s", address, command, FloorCommandName(command), MaskSecrets(text.c_str()).c_str());
  }
  return sent;
}

int FloorSendByBroadcast(int command, const void* body, size_t length) {
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(kFloorBroadcastPort);
  target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  int sent = SendFrame(true, target, command, body, length);
  if (sent >= 0 && !IsFloorQuietCommand(command)) {
    std::string text = BodyText(body, length);
    char own[16];
    GetFloorOwnAddress(own, sizeof(own));
    FloorDebugMirror(command, own, "255.255.255.255", text.c_str());
    LOG_DEBUG_BOLD("(%#x:%s)\n%s", command, FloorCommandName(command), MaskSecrets(text.c_str()).c_str());
  }
  return sent;
}

// The length includes the terminating zero, as in the other floor senders.
int SendFloorCmdAck(const char* text, const char* address) {
  if (text == nullptr) {
    LOG_ERROR("DataString NULL Pointer");
    return -1;
  }
  return FloorSendByUnicast(FLOOR_CMD_ACK, text, strlen(text) + 1, address);
}

void GetFloorOwnAddress(char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  // When the address cannot be read, output becomes an empty string, so callers always get
  // terminated text.
  if (GetIPAddr(kFloorInterface, output, size) != 0) output[0] = '\0';
}

// The mirror socket is bound to kFloorDebugPort on the floor interface, without the broadcast
// flag.
int FloorOpenSocketForMirror() { return OpenInterfaceSocket(false, true, kFloorDebugPort, kFloorInterface); }
