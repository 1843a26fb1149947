// Frames of the command link's topic, as the MQTT session hands them to the
// application layer: unwrapped with the device's version and local key,
// their envelope checked, the time and replay checks of a link without TLS,
// the acknowledgement, and the handler of the protocol number (data-point
// commands and queries through the engine, reset, timers, upgrade offers,
// data requests, the summer-time table, log requests, thing-config, and the
// camera layer's protocols with no module behind them).
//
// The first byte chooses: bit 0 the protocol version "2.1" or "2.2"; bit 1
// the time and replay checks on; bit 2 seals the rest as the cloud does: a
// 2-byte little-endian protocol number and the JSON text of "data", packed
// with the device's key and time (the fuzzer then works on the messages
// behind the framing); else the rest is the frame as received.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "FuzzCloud.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_iot_sdk/wifi/thing_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::CloudSetUp();
  mqc_app_register_handlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  fuzz::CloudBeforeInput();
  strcpy(get_gw_cntl()->gw_if.pv, (mode & 1) != 0 ? "2.2" : "2.1");
  mqc_guard_set((mode >> 1) & 1);
  std::vector<uint8_t> frame;
  if ((mode & 4) != 0) {
    if (size < 3) return 0;
    int32_t protocol = data[1] | data[2] << 8;
    std::string text = fuzz::TextOf(data + 3, size - 3);
    uint8_t* packed = nullptr;
    uint32_t len = 0;
    if (pack_data_with_cmd(COM_CHANNEL_MQTT, text.c_str(), protocol, 1, &packed, &len) != 0) return 0;
    frame.assign(packed, packed + len);
    Free(packed);
  } else {
    frame.assign(data + 1, data + size);
  }
  // An exact-size copy, so a read past the frame is caught.
  mqc_app_handle_frame(frame.data(), static_cast<uint32_t>(frame.size()));
  fuzz::Drain();
  // What a handler started for a while ends with the input.
  thing_config_stop();
  log_serv_reset_for_test();
  uni_log_set_level(LOG_LEVEL_DEBUG);
  return 0;
}
