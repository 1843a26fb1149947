// A TCP socket descriptor with the calls made on it.
#include "rtsp/TcpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "rtsp/SocketUtil.h"

namespace rtsp {

TcpSocket::~TcpSocket() = default;

// Close-on-exec: the device's helper programs must not inherit RTSP sockets.
int TcpSocket::Create() {
  sockfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return sockfd_;
}

bool TcpSocket::Bind(const std::string& ip, uint16_t port) {
  return sockfd_ >= 0 && SocketUtil::Bind(sockfd_, ip, port);
}

bool TcpSocket::Listen(int backlog) { return sockfd_ >= 0 && listen(sockfd_, backlog) == 0; }

int TcpSocket::Accept() {
  if (sockfd_ < 0) return -1;
  return accept4(sockfd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool TcpSocket::Connect(const std::string& ip, uint16_t port, int timeout_ms) {
  return sockfd_ >= 0 && SocketUtil::Connect(sockfd_, ip, port, timeout_ms);
}

void TcpSocket::Close() {
  if (sockfd_ >= 0) close(sockfd_);
  sockfd_ = -1;
}

void TcpSocket::ShutdownWrite() {
  if (sockfd_ >= 0) shutdown(sockfd_, SHUT_WR);
}

}  // namespace rtsp
