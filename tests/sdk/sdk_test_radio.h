// The Wi-Fi adapter of the cloud link's tests: a station connected to its
// router (a test may switch the station status). RegisterTestRadio() installs it.
#pragma once

#include <atomic>
#include <cstring>

#include "orvi_iot_sdk/wifi/wf_adapter.h"

namespace sdktest {

// The station status the radio reports (connected unless a test changes it).
inline std::atomic<int>& TestStationStatus() {
  static std::atomic<int> status{WF_STATION_GOT_IP};
  return status;
}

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
        *stat = TestStationStatus().load();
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
