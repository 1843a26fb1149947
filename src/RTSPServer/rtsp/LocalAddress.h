// The host's own IPv4 address as the SDP names it.
#pragma once

#include <string>

namespace rtsp {

// Dotted address of the first listed interface with an IPv4 address that is
// not "lo"; "0.0.0.0" when there is none or the interfaces cannot be listed.
std::string GetLocalIPv4();

}  // namespace rtsp
