// Base64 (RFC 4648, with padding) for the parameter sets in the SDP.
#pragma once

#include <stdint.h>

#include <string>

namespace rtsp {

std::string Base64Encode(const std::string& bytes);

}  // namespace rtsp
