// The Wi-Fi adapter of the cloud link's tests: a station connected to its
// router. RegisterTestRadio() installs it.
#pragma once

#include <cstring>

#include "orvi_iot_sdk/wifi/wf_adapter.h"

namespace sdktest {

inline void RegisterTestRadio() {
  static const WfAdapterOps ops = {
      [](int) { return 0; },
      [](int* mode) {
        *mode = WF_MODE_STATION;
        return 0;
      },
      [](const char*, const char*) { return 0; },
      []() { return 0; },
      [](int* stat) {
        *stat = WF_STATION_GOT_IP;
        return 0;
      },
      [](const WfApCfg*) { return 0; },
      []() { return 0; },
      [](int, uint8_t mac[6]) {
        memset(mac, 0, 6);
        return 0;
      },
      [](const char*) { return 0; },
      [](int8_t* rssi) {
        *rssi = 100;
        return 0;
      },
  };
  wf_adapter_register(&ops);
}

}  // namespace sdktest
