// Local ports that RTP never takes.
#include "rtsp/ReservedPorts.h"

namespace rtsp {

namespace {
// RTSP, SIP, the monitor protocol, the floor bus and its debug mirror, the
// maintenance ports and TFTP.
constexpr uint16_t kDeviceServicePorts[] = {554,   5060,  13554, 13555, 21558, 21560,
                                            21562, 13792, 6667,  6668,  6669,  69};
constexpr uint16_t kFirstFreePort = 1024;
}  // namespace

bool IsReservedPort(uint16_t port) {
  if (port < kFirstFreePort) return true;
  for (uint16_t reserved : kDeviceServicePorts) {
    if (port == reserved) return true;
  }
  return false;
}

}  // namespace rtsp
