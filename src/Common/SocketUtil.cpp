// Socket set-up shared by the datagram senders and listeners.
#include "SocketUtil.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DebugLog.h"
#include "NetWork.h"

// The name buffer is zero-filled and its full 32 bytes are passed to the kernel, so a name of up
// to 31 characters arrives NUL-terminated; snprintf cuts anything longer.
int BindToNetInterface(int sock, const char* ifname) {
  char name[32];
  memset(name, 0, sizeof(name));
  snprintf(name, sizeof(name), "%s", ifname != nullptr ? ifname : GetNetInterface());
  return setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) < 0 ? -1 : 0;
}

int BindAnyAddress(int sock, uint16_t port) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  return bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0 ? -1 : 0;
}

// The steps run in a fixed order: address reuse, broadcast, device binding, then the optional bind
// to the interface's own address. A failure in any of them is only printed.
int OpenInterfaceSocket(bool broadcast, bool from_address, uint16_t port, const char* ifname) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket");
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) perror("ComTread ");
  if (broadcast && setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
    perror("ComTread SO_BROADCAST ");
  }
  // The device binding comes before the address bind, so even an unbound socket sends only through
  // the chosen interface.
  if (BindToNetInterface(sock, ifname) != 0) perror("SO_BINDTODEVICE failed");
  if (!from_address) return sock;
  // Peers answer to the address and port a datagram came from.
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  char address[16] = "";
  // A named interface has its own address looked up; otherwise the active interface's address is
  // used. The 16-byte buffer holds dotted IPv4 text and its NUL.
  int found = ifname != nullptr ? GetIPAddr(ifname, address, sizeof(address)) : GetIPAddr(address, sizeof(address));
  // If the lookup, the text conversion or the bind fails, the socket stays unbound and the kernel
  // picks the source address at the first send.
  if (found != 0 || inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
      bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    perror("UDPSendBySocket Bind");
  }
  return sock;
}

int FillUnixAddress(const std::string& path, struct sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // A path as long as sun_path or longer is refused, so the copy with its NUL always fits.
  if (path.size() >= sizeof(address->sun_path)) return -1;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return 0;
}

int OpenUnixDatagramServer(const std::string& path, const char* caller) {
  struct sockaddr_un address;
  // The -2 return happens before any socket exists, so nothing is closed or logged.
  if (FillUnixAddress(path, &address) != 0) return -2;
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    LOG_ERROR_FOR(caller, "socket error");
    return -1;
  }
  // A socket file left at the path would make bind fail with address in use; a failed unlink is
  // ignored.
  unlink(path.c_str());
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    LOG_ERROR_FOR(caller, "bind error");
    close(sock);
    return -1;
  }
  return sock;
}
