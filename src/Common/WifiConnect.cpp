// The WPA client: ConnectWifiThread, stopping a running wpa_supplicant, the
// connection itself and the state refresh of the status thread.
#include <cstdio>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "FileUtil.h"
#include "NetWorkState.h"
#include "Peripheral/LedControl.h"
#include "ProgressCom.h"
#include "RouteHelper.h"
#include "ThreadUtil.h"
#include "WifiConfig.h"
#include "orvi/OrviCloud.h"
#include "platform/Shell.h"

namespace {
// Number of gateway lookups after udhcpc; they are two seconds apart.
constexpr int kGatewayTries = 3;
// Only the first 512 bytes of wpa_cli's status are searched.
constexpr size_t kStatusMax = 512;

void* ConnectWifiThread(void*) {
  SetThreadName("ConnectWifiThread");
  // Two requests may come close together (a monitor's new network, the
  // switch from a lost cable): the stop of the client that runs, the emptied
  // file and the new start are one step, so a later request never stops or
  // empties the file of a client an earlier one is just starting.
  NetworkLock();
  StopWpaSupplicant();
  char ssid[64];
  char password[64];
  snprintf(ssid, sizeof(ssid), "%s", NetRecord().wifi_ssid);
  snprintf(password, sizeof(password), "%s", NetRecord().wifi_password);
  LOG_INFO("Connect wifi info ...%s %s", ssid, LogMask(password));
  // The configuration file is emptied before the start. If that write fails, the client is not
  // started and the busy flag is never set.
  if (WriteFileAtomic(kWpaConfFile, "") == 0) {
    // The busy flag brackets the start, which blocks through udhcpc and the gateway retries.
    NetSetWifiBusy(1);
    StartWPA_supplicant(ssid, password);
    NetSetWifiBusy(0);
  }
  NetworkUnlock();
  return nullptr;
}

void BringEthernetBack() {
  // StartWPA_supplicant takes eth0 down while the client and udhcpc start. This brings it back up,
  // resets the routes and marks the network ready.
  Plat_Exec({"ifconfig", "eth0", "up"}, nullptr);
  Route_ResetRoute();
  NetSetReady(1);
}
}  // namespace

int StartConnectWifiThread() {
  // The type is set before the thread starts, so it already reads Wi-Fi client while the thread
  // waits for the network lock.
  NetSetConfiguredType(kNetTypeWifiClient);
  return CreateDetachedThread(ConnectWifiThread, nullptr, "ConnectWifiThread");
}

int ConnectByWifi() {
  NetworkLock();
  bool stored = NetRecord().wifi_ssid[0] != '\0';
  NetworkUnlock();
  if (!stored) {
    // With no stored network to switch to, the device restarts instead.
    NetReboot(882);
    return -1;
  }
  return StartConnectWifiThread();
}

void StartWifiFromSettings() {
  LoadWifiInfo();
  NetworkLock();
  bool stored = NetRecord().wifi_ssid[0] != '\0';
  NetworkUnlock();
  if (stored) {
    StartConnectWifiThread();
  } else {
    LED_SetBlinkMode(1);
  }
}

int StopWpaSupplicant() {
  if (CountProcess("wpa_supplicant") == 0) {
    LOG_INFO("wpa_supplicant is not running");
    return 0;
  }
  LOG_INFO("Stopping wpa_supplicant...");
  // TERM is sent first with 300 ms to exit, then KILL with 100 ms; each step is checked by
  // counting processes.
  Plat_Exec({"killall", "-TERM", "wpa_supplicant"}, nullptr);
  NetSleepMs(300);
  if (CountProcess("wpa_supplicant") == 0) {
    LOG_INFO("wpa_supplicant stopped successfully with TERM signal");
    return 0;
  }
  Plat_Exec({"killall", "-KILL", "wpa_supplicant"}, nullptr);
  NetSleepMs(100);
  if (CountProcess("wpa_supplicant") == 0) {
    LOG_INFO("wpa_supplicant force stopped with KILL signal");
    return 0;
  }
  LOG_ERROR("Failed to stop wpa_supplicant even with KILL signal");
  return -1;
}

int StartWPA_supplicant(const char* ssid, const char* password) {
  if (ssid == nullptr || ssid[0] == '\0') return -1;
  if (password == nullptr) password = "";
  // Without a device bin the LED blinks in mode 3 while connecting. With one, eth0 comes back
  // right after udhcpc instead of only at the end.
  bool cloud_identity = Orvi_CheckDeviceBin() != 0;
  if (!cloud_identity) LED_SetBlinkMode(3);
  if (WriteFileAtomic(kWpaConfFile, BuildWpaSupplicantConf(ssid, password)) != 0) return -1;

  Plat_Exec({"killall", "hostapd"}, nullptr);
  Plat_Exec({"ifconfig", "eth0", "down"}, nullptr);
  Plat_System("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /tmp/wpa.conf &");
  // busybox udhcpc runs in the foreground with 120 tries of 2 s each, and -n makes it give up
  // rather than go to the background. The call therefore blocks until a lease is obtained or the
  // tries run out.
  Plat_Exec({"udhcpc", "-iwlan0", "-T", "2", "-t", "120", "-n", "-x", "hostname:Panel"}, nullptr);
  if (cloud_identity) BringEthernetBack();

  NetSleepMs(2000);
  // The default route on wlan0 is deleted and then added again with the gateway read back, if one
  // is found within three tries.
  Plat_Exec({"route", "del", "default", "dev", "wlan0"}, nullptr);
  for (int attempt = 0; attempt < kGatewayTries; ++attempt) {
    if (attempt > 0) NetSleepMs(2000);
    char gateway[40] = "";
    if (GetDefaultGateway(gateway, sizeof(gateway)) == 0 && IsValidIPv4Text(gateway)) {
      Plat_Exec({"route", "add", "default", "gw", gateway, "dev", "wlan0"}, nullptr);
      LOG_INFO("WiFi default gateway set: %s", gateway);
      break;
    }
  }
  // The blink is cleared and Ethernet restored even when no gateway was found, and 0 is returned
  // in that case too.
  LED_SetBlinkMode(0);
  BringEthernetBack();
  return 0;
}

void RefreshWifiState() {
  // When GetNetworkMode is non-zero, the state is reported as connected without asking wpa_cli.
  if (GetNetworkMode()) {
    NetSetWifiState(kWifiStateConnected);
    return;
  }
  std::string status;
  Plat_Exec({"/customer/wpa_cli", "-p", "/tmp/wpa_supplicant", "status"}, &status);
  if (status.size() > kStatusMax) status.resize(kStatusMax);
  if (status.find("COMPLETED") != std::string::npos) {
    // Only on the first COMPLETED after a disconnect is udhcpc stopped and LanNetworkCfg run.
    // States other than COMPLETED and SCANNING leave the flags unchanged.
    if (!NetGetWifiConnected()) {
      Plat_Exec({"killall", "udhcpc"}, nullptr);
      LanNetworkCfg();
    }
    NetSetWifiConnected(1);
    NetSetWifiState(kWifiStateConnected);
  } else if (status.find("SCANNING") != std::string::npos) {
    NetSetWifiConnected(0);
    NetSetWifiState(kWifiStateScanning);
  }
}
