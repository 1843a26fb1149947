// The door station's Wi-Fi adapter operations for the cloud link: work mode,
// station connection and status, the provisioning access point, the MAC.
// A wired door reports its station as connected while its network is ready.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "Common/NetWork.h"
#include "Common/ThreadUtil.h"
#include "Common/WifiConfig.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviNet.h"
#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi/cloud/OrviSystemHooks.h"
#include "orvi/cloud/OrviWifiRadio.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {

bool Wired() { return GetNetworkMode() != 0; }

int WifiModeSet(int mode);
int WifiModeGet(int* mode);
int WifiStationConnect(const char* ssid, const char* passwd);
int WifiStationDisconnect(void);
int WifiStationStatus(int* stat);
int WifiApStart(const WfApCfg* cfg);
int WifiApStop(void);
int WifiGetMac(int mode, uint8_t mac[6]);
int WifiSetCountryCode(const char* code);
int WifiStationRssi(int8_t* rssi);

const WfAdapterOps kDoorRadio = {WifiModeSet,      WifiModeGet, WifiStationConnect,
                                 WifiStationDisconnect, WifiStationStatus, WifiApStart,
                                 WifiApStop,          WifiGetMac,     WifiSetCountryCode,
                                 WifiStationRssi};

int WifiModeSet(int mode) {
  Orvi_ExecCmd({"ifconfig", "wlan0", "up"});
  static const char* const kModes[] = {nullptr, "Monitor", "Managed", "Master"};
  if (mode >= WF_MODE_SNIFFER && mode <= WF_MODE_AP) {
    Orvi_ExecCmd({"ifconfig", "wlan0", "down"});
    Orvi_ExecCmd({"iwconfig", "wlan0", "mode", kModes[mode]});
    Orvi_ExecCmd({"ifconfig", "wlan0", "up"});
  }
  printf("WIFI Set Mode %d\r\n", mode);
  return 0;
}

// The radio's own answer, not the mode last asked for: "Mode:" of iwconfig.
int WifiModeGet(int* mode) {
  if (mode == nullptr) return -2;
  if (Wired()) {
    *mode = WF_MODE_STATION;
    return 0;
  }
  std::string out;
  if (Plat_Exec({"iwconfig", "wlan0"}, &out) < 0) {
    printf("WIFI Get Mode Fail. Force Set Station\r\n");
    *mode = WF_MODE_STATION;
    return 0;
  }
  char word[16] = "";
  size_t at = out.find("Mode:");
  if (at != std::string::npos) sscanf(out.c_str() + at + 5, "%15s", word);
  if (strncasecmp(word, "Master", 6) == 0) {
    *mode = WF_MODE_AP;
  } else if (strncasecmp(word, "Monitor", 7) == 0) {
    *mode = WF_MODE_SNIFFER;
  } else {
    *mode = WF_MODE_STATION;
  }
  return 0;
}

int WifiStationConnect(const char* ssid, const char* passwd) {
  if (ssid == nullptr) return -2;
  if (Orvi_TakeSnifferDisabled()) {
    IPC_APP_Notify_Event(2);
    SleepMs(1000);
  }
  IPC_APP_Notify_Event(3);
  printf("ssid %d\r\n", static_cast<int>(strlen(ssid)));
  if (ssid[0] != '\0') {
    SaveWifiInfo(ssid, passwd != nullptr ? passwd : "");
    if (!Wired()) {
      printf("get wifi info ...%s %s\r\n", ssid, "***");
      NetworkLock();
      StartWPA_supplicant(ssid, passwd != nullptr ? passwd : "");
      NetworkUnlock();
    }
  } else {
    // Bound over the access point: only the access point stops.
    Orvi_ExecCmd({"killall", "hostapd"});
    printf("get bind info ...\r\n");
  }
  fflush(stdout);
  SleepMs(2000);
  return 0;
}

int WifiStationDisconnect(void) {
  printf("STA Disconn AP\r\n");
  return 0;
}

int WifiStationStatus(int* stat) {
  if (stat == nullptr) return -2;
  // A wired door has no station status of its own: connected while the network is ready.
  if (Wired()) {
    *stat = IsNetworkReady() ? WF_STATION_GOT_IP : WF_STATION_CONNECTING;
  } else {
    *stat = GetWifiStationStatus();
  }
  return 0;
}

int WifiApStart(const WfApCfg* cfg) {
  if (cfg == nullptr || Wired()) return -2;
  printf("Start AP SSID:%d\r\n", cfg->ssid_len);
  snprintf(dev_wf_get_ap_ssid(), 33, "%s", cfg->ssid);
  FILE* file = fopen(Plat_Path("/etc/hostapd_none.conf").c_str(), "w");
  if (file == nullptr) return -1;
  fclose(file);
  return StartWifiAP();
}

// eth0 stays up. The network mode reads Wi-Fi also on a door whose cable
// came back while it was configured wired, and then eth0 carries it; and a
// cable plugged in later is only seen on an interface that is up. A station
// connection takes eth0 down and up again around its own start.
int WifiApStop(void) {
  printf("Stop AP\r\n");
  if (Wired()) return -2;
  Orvi_ExecCmd({"killall", "hostapd"});
  Orvi_ExecCmd({"killall", "udhcpd"});
  NetworkAccessPointStopped();
  return 0;
}

// The MAC of the interface the door's network runs on, by its network mode
// (0 wlan0, 1 eth0, 2 eth1; the first "HWaddr " of its ifconfig): a wired
// door reports its cable's MAC. The SDK's mode (station or access point)
// names no interface of its own.
int WifiGetMac(int mode, uint8_t mac[6]) {
  static const char* const kInterfaces[] = {"wlan0", "eth0", "eth1"};
  (void)mode;
  if (mac == nullptr) return -2;
  int network = GetNetworkMode();
  if (network < 0 || network > 2) {
    printf("Err:no interface for network mode %d\r\n", network);
    return -2;
  }
  std::string out;
  if (Plat_Exec({"ifconfig", kInterfaces[network]}, &out) < 0) return -1;
  size_t at = out.find("HWaddr ");
  unsigned int b[6] = {0};
  if (at == std::string::npos ||
      sscanf(out.c_str() + at + 7, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return -1;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  printf("WIFI Get MAC %02X-%02X-%02X-%02X-%02X-%02X\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

int WifiSetCountryCode(const char* code) {
  printf("Set Country Code:%s\r\n", code != nullptr ? code : "");
  return 0;
}

// Wired: 100. Wireless: iwconfig's "Signal level=<dBm>" scaled to 0..99.
int WifiStationRssi(int8_t* rssi) {
  if (rssi == nullptr) return -2;
  int level = 0;
  if (Wired()) {
    level = 100;
  } else {
    std::string out;
    Plat_Exec({"iwconfig", "wlan0"}, &out);
    size_t at = out.find("Signal level=");
    int dbm = 0;
    if (at != std::string::npos && sscanf(out.c_str() + at, "Signal level=%d", &dbm) == 1) {
      int r = (dbm + 100) % 100;
      level = r * 99 / 70;
      if (level > 99) level = 99;
      if (level < 0) level = 0;
    }
  }
  *rssi = static_cast<int8_t>(level);
  printf("Get Conn AP RSSI:%d\r\n", level);
  return 0;
}

}  // namespace

void Orvi_RegisterWifiHooks() {
  wf_adapter_register(&kDoorRadio);
  Orvi_RegisterWifiRadio();
}
