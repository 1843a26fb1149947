// The Wi-Fi adapter of the cloud link's tests: a station connected to its
// router in station mode (a test may switch the work mode and the station
// status), whose station MAC ends in AB:CD and which keeps the access point
// it was last asked to start. RegisterTestRadio() installs it.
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

// The work mode it reports (station unless a test changes it).
inline std::atomic<int>& TestWorkMode() {
  static std::atomic<int> mode{WF_MODE_STATION};
  return mode;
}

// The last access point started.
inline WfApCfg& TestApStarted() {
  static WfApCfg cfg;
  return cfg;
}

inline void RegisterTestRadio() {
  static const WfAdapterOps ops = {
      [](int) { return 0; },
      [](int* mode) {
        *mode = TestWorkMode().load();
        return 0;
      },
      [](const char*, const char*) { return 0; },
      []() { return 0; },
      [](int* stat) {
        *stat = TestStationStatus().load();
        return 0;
      },
      [](const WfApCfg* cfg) {
        TestApStarted() = *cfg;
        return 0;
      },
      []() { return 0; },
      [](int, uint8_t mac[6]) {
        const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0xAB, 0xCD};
        memcpy(mac, kMac, 6);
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
