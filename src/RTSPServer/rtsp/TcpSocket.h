// A TCP socket descriptor with the calls made on it. Destroying the object
// does not close the descriptor: its owner does.
#pragma once

#include <stdint.h>

#include <string>

namespace rtsp {

class TcpSocket {
 public:
  TcpSocket() = default;
  virtual ~TcpSocket();

  int Create();  // the new descriptor, -1 on failure
  bool Bind(const std::string& ip, uint16_t port);
  bool Listen(int backlog);
  int Accept();  // the accepted descriptor (close-on-exec), -1 on failure
  bool Connect(const std::string& ip, uint16_t port, int timeout_ms = 0);
  void Close();
  void ShutdownWrite();
  int GetSocket() const { return sockfd_; }

 private:
  int sockfd_ = -1;
};

}  // namespace rtsp
