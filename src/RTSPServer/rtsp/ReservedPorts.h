// Local ports that RTP never takes: the door station's own services, and the
// well-known range below 1024.
#pragma once

#include <stdint.h>

namespace rtsp {

bool IsReservedPort(uint16_t port);

}  // namespace rtsp
