// Monitor-protocol senders: one socket per datagram, so senders on any thread
// share nothing but the (stateless) cipher.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ComPacket.h"
#include "ComTask.h"
#include "DebugLog.h"
#include "SocketUtil.h"

int UDPSendBySocket(const struct sockaddr_in* destination, int command, const void* body, size_t length) {
  if (destination == nullptr) return -1;
  uint8_t frame[kComFrameMax];
  // Long filler, as for every general sender. A body the frame cannot hold gives -1 before any
  // socket is touched.
  int size = ComPacketBuild(static_cast<uint8_t>(command), body, length, kComFillerLong, frame, sizeof(frame));
  if (size < 0) {
    LOG_ERROR("command %d: body of %zu bytes not framed", command, length);
    return -1;
  }
  // Only the caller's address is kept: family and port are always replaced, whatever the caller
  // set.
  struct sockaddr_in target = *destination;
  target.sin_family = AF_INET;
  target.sin_port = htons(kComUnicastPort);
  int listener = GetComListenSocket();
  // Once the unicast listener has published its socket, frames leave through it and no socket is
  // opened here.
  if (listener >= 0) {
    return static_cast<int>(sendto(listener, frame, static_cast<size_t>(size), 0,
                                   reinterpret_cast<struct sockaddr*>(&target), sizeof(target)));
  }
  // Every unicast leaves from the interface address, port 13554: monitors
  // answer to the port a datagram came from.
  int sock = OpenInterfaceSocket(false, true, kComUnicastPort);
  // A fresh socket for this one datagram, closed right after the send whatever its result.
  if (sock < 0) return -1;
  ssize_t sent = sendto(sock, frame, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr*>(&target),
                        sizeof(target));
  close(sock);
  return static_cast<int>(sent);
}

int UDPSendToIP(const char* address, int command, const void* body, size_t length) {
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  // inet_pton accepts only a dotted IPv4 text. The port is filled in by UDPSendBySocket.
  if (address == nullptr || inet_pton(AF_INET, address, &target.sin_addr) != 1) {
    LOG_ERROR("not an IPv4 address: %s", address ? address : "(null)");
    return -1;
  }
  return UDPSendBySocket(&target, command, body, length);
}

int UDPSendByBroadcast(int command, const void* body, size_t length) {
  uint8_t frame[kComFrameMax];
  int size = ComPacketBuild(static_cast<uint8_t>(command), body, length, kComFillerLong, frame, sizeof(frame));
  if (size < 0) {
    LOG_ERROR("command %d: body of %zu bytes not framed", command, length);
    return -1;
  }
  // Each broadcast opens and closes its own socket, so concurrent callers share none.
  int sock = OpenInterfaceSocket(true, false, 0);
  if (sock < 0) return -1;
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(kComBroadcastPort);
  target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ssize_t sent = sendto(sock, frame, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr*>(&target),
                        sizeof(target));
  close(sock);
  return static_cast<int>(sent);
}

int SendMonitorCommand(const char* ip, int command, const char* json) {
  // The length counts the terminating zero, so the monitor receives a C string.
  if (json == nullptr) return -1;
  return UDPSendToIP(ip, command, json, strlen(json) + 1);
}
