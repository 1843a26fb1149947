// The phone's side of the AirKiss broadcast scheme for the provisioning
// tests, written from the scheme's description: the values each frame's
// length carries above the captured base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvi_base/crypto/uni_crc.h"

namespace sdktest {

inline uint8_t Crc8(const std::vector<uint8_t>& b) { return uni_crc8(b.data(), b.size()); }

// The magic code (total length and SSID CRC, twice), the prefix code
// (password length and its CRC) and the sequences of password, random byte
// and SSID. A total_override cuts or pads the payload and names that total;
// bad_crc_index spoils that sequence's CRC.
inline std::vector<uint16_t> AirkissValues(const std::string& ssid, const std::string& passwd, uint8_t random,
                                           int total_override = -1, int bad_crc_index = -1) {
  std::vector<uint8_t> payload(passwd.begin(), passwd.end());
  payload.push_back(random);
  payload.insert(payload.end(), ssid.begin(), ssid.end());
  if (total_override >= 0) payload.resize(static_cast<size_t>(total_override));
  uint8_t total = total_override >= 0 ? static_cast<uint8_t>(total_override) : static_cast<uint8_t>(payload.size());
  uint8_t ssid_crc = Crc8(std::vector<uint8_t>(ssid.begin(), ssid.end()));
  std::vector<uint16_t> v;
  for (int r = 0; r < 2; ++r) {
    v.insert(v.end(), {static_cast<uint16_t>(total >> 4), static_cast<uint16_t>(0x10 | (total & 0xF)),
                       static_cast<uint16_t>(0x20 | ssid_crc >> 4), static_cast<uint16_t>(0x30 | (ssid_crc & 0xF))});
  }
  uint8_t plen = static_cast<uint8_t>(passwd.size());
  uint8_t pcrc = uni_crc8(&plen, 1);
  v.insert(v.end(), {static_cast<uint16_t>(0x40 | plen >> 4), static_cast<uint16_t>(0x50 | (plen & 0xF)),
                     static_cast<uint16_t>(0x60 | pcrc >> 4), static_cast<uint16_t>(0x70 | (pcrc & 0xF))});
  for (size_t i = 0; i * 4 < payload.size(); ++i) {
    std::vector<uint8_t> seq = {static_cast<uint8_t>(i)};
    for (size_t k = i * 4; k < payload.size() && k < i * 4 + 4; ++k) seq.push_back(payload[k]);
    uint8_t crc = Crc8(seq) & 0x7F;
    if (static_cast<int>(i) == bad_crc_index) crc ^= 1;
    v.push_back(0x80 | crc);
    v.push_back(static_cast<uint16_t>(0x80 | i));
    for (size_t k = 1; k < seq.size(); ++k) v.push_back(static_cast<uint16_t>(0x100 | seq[k]));
  }
  return v;
}

}  // namespace sdktest
