// The senders of the SIP media sockets: each encoded video packet and each
// captured PCM frame goes to every reader socket that exists, without blocking.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "SIPCall.h"
#include "platform/Paths.h"

namespace {
constexpr int kMediaSockets = 100;
constexpr size_t kAudioHeader = 8;
constexpr size_t kAudioDatagram = 4096;

void SendToReaders(const char* format, const void* data, size_t length) {
  for (int n = 0; n < kMediaSockets; ++n) {
    char name[64];
    snprintf(name, sizeof(name), format, n);
    std::string path = Plat_Path(name);
    if (access(path.c_str(), F_OK) != 0) continue;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
      printf("socket error\n");
      return;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
      perror("sendto");
    }
    close(fd);
  }
}
}  // namespace

void SIP_SendVideoFrame(const uint8_t* data, size_t length) {
  if (!SIP_IsRunning() || data == nullptr || length == 0) return;
  SendToReaders("/tmp/SIPVideoSrc_%d.sock", data, length);
}

void SIP_SendAudioFrame(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high) {
  if (!SIP_IsRunning() || data == nullptr) return;
  uint8_t datagram[kAudioDatagram];
  if (length > sizeof(datagram) - kAudioHeader) length = sizeof(datagram) - kAudioHeader;
  memcpy(datagram, &stamp_low, 4);
  memcpy(datagram + 4, &stamp_high, 4);
  memcpy(datagram + kAudioHeader, data, length);
  SendToReaders("/tmp/SIPAudioSrc_%d.sock", datagram, kAudioHeader + length);
}
