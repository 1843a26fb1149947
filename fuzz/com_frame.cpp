// Frames of the cloud link and the LAN control as a peer may send them: both
// forms on both channels, parsed with the device's own version and key. The
// first byte picks channel and version; its bit 3 packs the rest as the plain
// text first (so the fuzzer also reaches the text after decryption) and
// checks that the round trip gives back a text; bit 4 turns the command
// link's replay checks on. Every output must be a terminated text; a text the
// device packed itself must come back ending with "}".
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"

namespace {
const char kKey[] = "FuzzLocalKey0001";
}  // namespace

namespace {
void CheckText(const char* text, bool packed) {
  size_t n = strlen(text);
  // A peer's frame may decrypt to a text with a zero inside: the text the
  // caller sees just ends there.
  if (packed && (n == 0 || text[n - 1] != '}')) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kMqtt[] = {"2.1", "2.2"};
  static const char* const kLan[] = {"3.1", "3.2", "3.3", "3.3"};
  uint8_t mode = data[0];
  uint32_t channel = mode & 1;
  const char* version = channel == COM_CHANNEL_MQTT ? kMqtt[(mode >> 1) & 1] : kLan[(mode >> 1) & 3];
  // The framing reads the gateway record's versions and key.
  GwCntl& gw = *get_gw_cntl();
  strcpy(gw.gw_if.pv, channel == COM_CHANNEL_MQTT ? version : "2.2");
  strcpy(gw.gw_if.lpv, channel == COM_CHANNEL_LAN ? version : "3.3");
  strcpy(gw.gw_ai.lckey, kKey);
  mqc_guard_set((mode >> 4) & 1);
  // Exact-size copies, so a read past the input is caught.
  std::vector<uint8_t> rest(data + 1, data + size);
  char* json = nullptr;
  if ((mode & 8) != 0) {
    std::string plain(rest.begin(), rest.end());
    plain = plain.substr(0, strnlen(plain.c_str(), plain.size()));
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    if (pack_data_with_cmd(channel, plain.c_str(), 7, 1, &frame, &len) != 0) return 0;
    std::vector<uint8_t> copy(frame, frame + len);
    Free(frame);
    if (com_parse(channel, version, kKey, copy.data(), static_cast<uint32_t>(copy.size()), &json) != 0) abort();
    CheckText(json, true);
    Free(json);
    return 0;
  }
  if (parse_data_with_cmd(channel, rest.data(), static_cast<uint32_t>(rest.size()), &json) == 0) {
    CheckText(json, false);
    Free(json);
  }
  return 0;
}
