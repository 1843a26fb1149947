// Socket calls on a descriptor, in one place.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

namespace rtsp {

class SocketUtil {
 public:
  // ip is dotted IPv4 text; false when it does not parse or bind fails.
  static bool Bind(int sockfd, const std::string& ip, uint16_t port);
  static void SetNonBlock(int sockfd);
  // Clears O_NONBLOCK; a timeout above 0 also bounds each send.
  static void SetBlock(int sockfd, int write_timeout_ms = 0);
  static void SetReuseAddr(int sockfd);
  static void SetReusePort(int sockfd);
  static void SetKeepAlive(int sockfd);
  static void SetSendBufSize(int sockfd, int size);
  static void SetRecvBufSize(int sockfd, int size);
  static std::string GetPeerIp(int sockfd);     // "0.0.0.0" on failure
  static uint16_t GetPeerPort(int sockfd);      // 0 on failure
  static int GetPeerAddr(int sockfd, struct sockaddr_in* address);  // getpeername's result
  // A timeout above 0 waits that long for the connection; the socket is
  // left blocking afterwards.
  static bool Connect(int sockfd, const std::string& ip, uint16_t port, int timeout_ms = 0);
  // Fills address from dotted text and a port; false when ip does not parse.
  static bool MakeAddress(const std::string& ip, uint16_t port, struct sockaddr_in* address);
};

}  // namespace rtsp
