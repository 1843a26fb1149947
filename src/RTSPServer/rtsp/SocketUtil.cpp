// Socket calls on a descriptor, in one place.
#include "rtsp/SocketUtil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace rtsp {

namespace {
// The result of setsockopt is ignored, so none of the option setters below reports a failure.
void SetOption(int sockfd, int level, int name, int value) {
  setsockopt(sockfd, level, name, &value, sizeof(value));
}
}  // namespace

bool SocketUtil::MakeAddress(const std::string& ip, uint16_t port, struct sockaddr_in* address) {
  // The structure is zeroed first, so sin_zero and any padding hold no leftover bytes. inet_pton
  // returns 1 only for dotted IPv4 text, so a host name makes this false rather than being
  // resolved.
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

bool SocketUtil::Bind(int sockfd, const std::string& ip, uint16_t port) {
  struct sockaddr_in address;
  if (!MakeAddress(ip, port, &address)) return false;
  return bind(sockfd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != -1;
}

void SocketUtil::SetNonBlock(int sockfd) {
  // The flags are read and combined, so the other status flags stay as they were; if the read
  // fails, nothing is changed.
  int flags = fcntl(sockfd, F_GETFL, 0);
  if (flags >= 0) fcntl(sockfd, F_SETFL, flags | O_NONBLOCK);
}

void SocketUtil::SetBlock(int sockfd, int write_timeout_ms) {
  int flags = fcntl(sockfd, F_GETFL, 0);
  if (flags >= 0) fcntl(sockfd, F_SETFL, flags & ~O_NONBLOCK);
  if (write_timeout_ms > 0) {
    // For example, 2500 ms becomes 2 s plus 500000 µs. A value of 0 or below leaves any send
    // timeout set earlier in place.
    struct timeval timeout = {write_timeout_ms / 1000, (write_timeout_ms % 1000) * 1000};
    setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
}

void SocketUtil::SetReuseAddr(int sockfd) { SetOption(sockfd, SOL_SOCKET, SO_REUSEADDR, 1); }
void SocketUtil::SetReusePort(int sockfd) { SetOption(sockfd, SOL_SOCKET, SO_REUSEPORT, 1); }
void SocketUtil::SetKeepAlive(int sockfd) { SetOption(sockfd, SOL_SOCKET, SO_KEEPALIVE, 1); }
void SocketUtil::SetSendBufSize(int sockfd, int size) { SetOption(sockfd, SOL_SOCKET, SO_SNDBUF, size); }
void SocketUtil::SetRecvBufSize(int sockfd, int size) { SetOption(sockfd, SOL_SOCKET, SO_RCVBUF, size); }

int SocketUtil::GetPeerAddr(int sockfd, struct sockaddr_in* address) {
  socklen_t length = sizeof(*address);
  return getpeername(sockfd, reinterpret_cast<struct sockaddr*>(address), &length);
}

std::string SocketUtil::GetPeerIp(int sockfd) {
  struct sockaddr_in address = {};
  // Only IPv4 peers are converted, so an IPv6 peer also gives 0.0.0.0.
  if (GetPeerAddr(sockfd, &address) != 0 || address.sin_family != AF_INET) return "0.0.0.0";
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return "0.0.0.0";
  return text;
}

uint16_t SocketUtil::GetPeerPort(int sockfd) {
  struct sockaddr_in address = {};
  if (GetPeerAddr(sockfd, &address) != 0 || address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

bool SocketUtil::Connect(int sockfd, const std::string& ip, uint16_t port, int timeout_ms) {
  struct sockaddr_in address;
  if (!MakeAddress(ip, port, &address)) return false;
  // Only a timed connect switches to non-blocking, so that connect returns at once with
  // EINPROGRESS instead of blocking for as long as the system takes.
  if (timeout_ms > 0) SetNonBlock(sockfd);
  bool connected = false;
  if (connect(sockfd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
    connected = true;
  } else if (timeout_ms > 0 && errno == EINPROGRESS) {
    // Writable is not enough: a refused connection is writable too.
    struct pollfd watch = {sockfd, POLLOUT, 0};
    // A poll result of 0 (timed out) or -1 leaves connected false. Otherwise SO_ERROR tells
    // whether the finished attempt succeeded.
    if (poll(&watch, 1, timeout_ms) == 1) {
      int error = 0;
      socklen_t length = sizeof(error);
      connected = getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  // Blocking mode is restored on every timed path, whether or not the connection succeeded. An
  // untimed call never changed the flags, so it is left alone.
  if (timeout_ms > 0) SetBlock(sockfd, 0);
  return connected;
}

}  // namespace rtsp
