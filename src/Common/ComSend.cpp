// Monitor-protocol senders: one socket per datagram, so senders on any thread
// share nothing but the (stateless) cipher.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ComPacket.h"
#include "ComTask.h"
#include "DebugLog.h"
#include "NetWork.h"

namespace {
void BindToInterface(int sock) {
  char name[32];
  memset(name, 0, sizeof(name));
  snprintf(name, sizeof(name), "%s", GetNetInterface());
  if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) < 0) perror("SO_BINDTODEVICE failed");
}
}  // namespace

int UDPSendBySocket(const struct sockaddr_in* destination, int command, const void* body, size_t length) {
  if (destination == nullptr) return -1;
  uint8_t frame[kComFrameMax];
  int size = ComPacketBuild(static_cast<uint8_t>(command), body, length, kComFillerLong, frame, sizeof(frame));
  if (size < 0) {
    LOG_ERROR("command %d: body of %zu bytes not framed", command, length);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) perror("ComTread ");
  // Every unicast leaves from the interface address, port 13554: monitors
  // answer to the port a datagram came from.
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(kComUnicastPort);
  char address[16] = "";
  if (GetIPAddr(address, sizeof(address)) != 0 || inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
      bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    perror("UDPSendBySocket Bind");
  }
  BindToInterface(sock);
  struct sockaddr_in target = *destination;
  target.sin_family = AF_INET;
  target.sin_port = htons(kComUnicastPort);
  ssize_t sent = sendto(sock, frame, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr*>(&target),
                        sizeof(target));
  close(sock);
  return static_cast<int>(sent);
}

int UDPSendToIP(const char* address, int command, const void* body, size_t length) {
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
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
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) perror("ComTread ");
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) perror("ComTread SO_BROADCAST ");
  BindToInterface(sock);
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
  if (json == nullptr) return -1;
  return UDPSendToIP(ip, command, json, strlen(json) + 1);
}
