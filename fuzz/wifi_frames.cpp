// Captured 802.11 frames from the air into the provisioning decoders: the
// input is a run of frames, each a 2-byte little-endian length and its bytes
// (cut at the input's end). Each frame is read by the frame reader and handed
// to the EZ multicast, AirKiss and token broadcast decoders (MIMO reports to
// the latter two's report paths) the way the provisioning service does; each frame is an exact-size copy, so a read past
// it is caught.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "orvi_iot_sdk/wifi/airkiss_bc.h"
#include "orvi_iot_sdk/wifi/ez_mc.h"
#include "orvi_iot_sdk/wifi/token_bc.h"
#include "orvi_iot_sdk/wifi/wf_frame.h"

namespace {
void OnLock(uint8_t, const uint8_t*, const uint8_t*, uint8_t) {}
int OnResult(int, const char* ssid, const char* passwd, const char* token) {
  // The texts end within their fields.
  if (strlen(ssid) > 33 || strlen(passwd) > 64 || strlen(token) > 16) __builtin_trap();
  return 0;
}
const uint8_t kKey[16] = {'k', '8', 'd', '2', 'm', '5', 'q', '7', 'w', '1', 'e', '4', 'r', '9', 'z', '3'};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EzDecoder ez;
  static AirkissDecoder ak;
  static TokenBcDecoder tk;
  ez_dec_init(&ez, OnLock, OnResult, kKey);
  airkiss_dec_init(&ak, OnLock, OnResult);
  token_dec_init(&tk, OnLock, OnResult);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = static_cast<size_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> frame(data + at, data + at + len);
    at += len;
    WfFrameInfo info;
    uint8_t channel = static_cast<uint8_t>(1 + len % 14);
    switch (wf_frame_classify(frame.data(), static_cast<uint16_t>(frame.size()), &info)) {
      case WF_FRAME_MULTICAST:
        ez_dec_feed(&ez, info.dst, info.src, info.bssid, info.len, channel);
        break;
      case WF_FRAME_BROADCAST:
        airkiss_dec_feed(&ak, info.src, info.bssid, info.len, info.dir, channel);
        token_dec_feed(&tk, info.src, info.bssid, info.len, info.dir, channel);
        break;
      case WF_FRAME_MIMO:
        airkiss_dec_mimo_feed(&ak, info.mimo_type, info.rssi, info.len, info.channel);
        token_dec_mimo_feed(&tk, info.mimo_type, info.rssi, info.len, info.channel);
        break;
      default:
        break;
    }
  }
  return 0;
}
