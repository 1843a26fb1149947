// MD5 (RFC 1321) for the RTSP digest authentication.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace rtsp {

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t length);
  // The 16-byte digest; the object must be reset before reuse.
  void Final(uint8_t digest[16]);
  // Lower-case hexadecimal digest of a text, 32 characters.
  static std::string Hex(const std::string& text);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t count_[2];  // bits processed, low word first
  uint32_t state_[4];
  uint8_t buffer_[64];
};

}  // namespace rtsp
