// Network supervision: one pass a second of NetStatusDetThread (cable, medium
// changes, port receive activity, address conflicts), the Ethernet port
// restart and the front-LED warning blink of timer 30.
#include <atomic>
#include <cstdio>

#include "DebugLog.h"
#include "MonitorList.h"
#include "NetWork.h"
#include "NetWorkState.h"
#include "Peripheral/LedControl.h"
#include "PlcModule.h"
#include "TimeTask.h"
#include "WifiConfig.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviIpcCloud.h"
#include "orvi/OrviNet.h"
#include "platform/Shell.h"

namespace {
// Supervises the network through NetStatusDetPass, which NetStatusDetThread runs once a second.
// Each pass sorts the state into one situation (cable lost with a Wi-Fi module, wired mode off,
// cable up, or no medium) and counts the passes in a row spent in it. Lost or returning cables
// change the medium after a grace period, either by switching to Wi-Fi or by rebooting into wired
// mode. With the cable up, a port that receives nothing for two minutes is restarted while
// NetWarningBlink and TIMER_NET_WARNING blink the LEDs. Every pass also runs the conflict
// countdown, all under NetworkLock.
constexpr time_t kQuietLimitSec = 120;
constexpr int kWarningTicks = 100;  // 1 s
// Passes in a row before a lost cable switches to Wi-Fi or a returning cable ends Wi-Fi client
// mode; access-point mode waits 31.
constexpr int kWifiGraceSec = 9;
constexpr int kAccessPointGraceSec = 31;
// Wired passes without cloud or monitor use before the port is restarted: about 4 minutes at one
// pass a second.
constexpr int kCloudOfflineSec = 240;
constexpr int kCloudActivated = 2;

enum Branch { kBranchNone, kBranchCableLost, kBranchCableBack, kBranchWired, kBranchNoMedium };

// Counter from the previous check and monotonic second of the last activity; starting at 0 makes
// any nonzero counter count as activity.
std::atomic<uint64_t> last_rx_bytes{0};
std::atomic<time_t> last_activity{0};
// Next LED state for NetWarningBlink: 1 lights all LEDs, 0 turns them off.
std::atomic<int> warning_flag{1};
// The status thread's own counters (only it runs a pass).
int branch_seconds = 0;
Branch last_branch = kBranchNone;
int cloud_offline_countdown = kCloudOfflineSec;

void SwitchToWifi() {
  char ssid[64];
  // The SSID is copied from the record while the caller's NetworkLock is held.
  snprintf(ssid, sizeof(ssid), "%s", NetRecord().wifi_ssid);
  LOG_INFO("Change to Wifi %s", ssid);
  Plat_Exec({"killall", "udhcpc"}, nullptr);
  Plat_Exec({"killall", "wpa_supplicant"}, nullptr);
  NetSleepMs(2000);
  // Without a stored SSID there is no network to join, so the board reboots instead.
  if (ssid[0] == '\0') {
    NetReboot(1412);
    return;
  }
  // From here the board is on Wi-Fi: the next passes must not start the
  // change again (that would stop the connection it has just started).
  NetSetWiredActive(0);
  NetSetInterface("wlan0");
  ConnectByWifi();
}

void ChangeToWired(int type) {
  LOG_INFO("Change to Wired");
  // Both paths stop the Wi-Fi processes of that mode and reboot; the reason numbers tell them
  // apart in the log.
  if (type == kNetTypeWifiClient) {
    Plat_Exec({"killall", "wpa_supplicant"}, nullptr);
    Plat_Exec({"killall", "udhcpc"}, nullptr);
    Plat_Exec({"ifconfig", "wlan0", "down"}, nullptr);
    NetReboot(1262);
  } else {
    Plat_Exec({"killall", "hostapd"}, nullptr);
    Plat_Exec({"ifconfig", "wlan0", "down"}, nullptr);
    Plat_Exec({"killall", "udhcpd"}, nullptr);
    NetReboot(1274);
  }
}

// With the cloud on and activated: a port that neither the cloud nor a monitor
// uses for 4 minutes is restarted.
void WatchCloudUse() {
  if (!Orvi_IsCloudSupported() || !IsDhcpEnabled() || orvi_ipc_get_activation_status() != kCloudActivated) return;
  // Any MQTT connection or online monitor rearms the full countdown.
  if (Orvi_GetMqttStatus() || GetOnlineMonitorCount() > 0) {
    cloud_offline_countdown = kCloudOfflineSec;
    return;
  }
  // One decrement per wired pass; at zero the port restarts and the count starts over.
  if (--cloud_offline_countdown <= 0) {
    RestartEthernetPort();
    cloud_offline_countdown = kCloudOfflineSec;
  }
}

void WiredPass() {
  // 0 means two quiet minutes or an unreadable counter, 1 fresh data, and 2 quiet but within the
  // limit, which is reported as 1.
  int result = CheckPortDataActivity();
  if (result == 0) {
    // The first blink comes one second later, and NetWarningBlink rearms itself until activity or
    // an acknowledge stops it.
    StartTimeTask(TIMER_NET_WARNING, kWarningTicks);
    RestartEthernetPort();
  } else if (result == 2) {
    result = 1;
  } else {
    // Not halfway through a blink, which would light the LEDs again and
    // re-arm over this stop.
    TimeTaskStep step(TIMER_NET_WARNING);
    if (IsTimeTaskRunning(TIMER_NET_WARNING)) {
      LED_SetAllLights(0);
      StopTimeTask(TIMER_NET_WARNING);
    }
  }
  NetSetPortResult(result);
  WatchCloudUse();
}

void ConflictPass() {
  // The countdown is -1 when idle. A positive value drops by one per pass and 0 runs one check.
  // Set to 2, it checks on the third pass and then returns to -1.
  int countdown = NetGetConflictCountdown();
  if (countdown > 0) {
    NetSetConflictCountdown(countdown - 1);
    return;
  }
  if (countdown < 0) return;
  char address[16] = "";
  GetIPAddr(address, sizeof(address));
  if (IsIpConflict(address) != 0) {
    LOG_WARN("IP conflict detected for %s, reconfiguring network...\n", address);
    LanNetworkCfg();
  }
  NetSetConflictCountdown(-1);
}
}  // namespace

// Restarts the two-minute quiet window from now.
void NetResetPortActivity() { last_activity = GetMonotonicSec(); }

void NetStatusResetForTest() {
  last_rx_bytes = 0;
  last_activity = 0;
  warning_flag = 1;
  branch_seconds = 0;
  last_branch = kBranchNone;
  cloud_offline_countdown = kCloudOfflineSec;
}

int CheckPortDataActivity() {
  uint64_t bytes = 0;
  // A failed read is reported as 0, the same as two quiet minutes, so it also restarts the port.
  if (NetReadRxBytes("eth0", &bytes) != 0) {
    LOG_ERROR("Failed to read RX bytes");
    return 0;
  }
  int result;
  time_t now = GetMonotonicSec();
  if (bytes > last_rx_bytes.load()) {
    last_activity = now;
    result = 1;
  } else if (now - last_activity.load() > kQuietLimitSec) {
    LOG_WARN("No data activity on port for 2 minutes");
    last_activity = now;
    result = 0;
  } else {
    result = 2;
  }
  // The reading is stored even when it went down, so the next comparison is against it.
  last_rx_bytes = bytes;
  return result;
}

int RestartEthernetPort() {
  const char* ifname = "eth0";
  // Failures of down or up are only logged; the restart goes on and always returns 0.
  if (Plat_Exec({"ip", "link", "set", ifname, "down"}, nullptr) != 0) {
    LOG_ERROR("Failed to bring down interface %s", ifname);
  }
  NetSleepMs(1000);
  if (Plat_Exec({"ip", "link", "set", ifname, "up"}, nullptr) != 0) {
    LOG_ERROR("Failed to bring up interface %s", ifname);
  }
  if (orvi_ipc_get_activation_status() == kCloudActivated) {
    int closed = orvi_ipc_tranfser_close();
    LOG_INFO("orvi_ipc_tranfser_close %d", closed);
  }
  // DHCP clients are stopped before PlcModuleInit; in wired mode LanNetworkCfg then configures the
  // port and the network is marked ready.
  Plat_Exec({"killall", "udhcpc", "Exudhcpc"}, nullptr);
  PlcModuleInit();
  if (GetNetworkMode()) {
    LanNetworkCfg();
    NetSetReady(1);
  }
  LOG_INFO("Restarted Ethernet port: %s", ifname);
  return 0;
}

void NetWarningBlink() {
  // Each call sets the LEDs to the stored state, flips it and rearms the timer for another second,
  // so the LEDs alternate on and off.
  int flag = warning_flag.load();
  LED_SetAllLights(flag);
  warning_flag = flag ? 0 : 1;
  StartTimeTask(TIMER_NET_WARNING, kWarningTicks);
}

void NetWarningAcknowledge() {
  NetResetPortActivity();
  // Under the same blink guard as WiredPass, the timer is stopped before the LEDs go dark so a
  // pending blink cannot light them again.
  TimeTaskStep step(TIMER_NET_WARNING);
  StopTimeTask(TIMER_NET_WARNING);
  LED_SetAllLights(0);
}

void NetStatusDetPass() {
  NetworkLock();
  bool module = NetHasWifiModule() != 0;
  if (module) RefreshWifiState();
  bool cable = hwl_bnw_get_link_status() == 1;
  bool wired = GetNetworkMode() != 0;
  int type = NetGetConfiguredType();

  // A lost cable with a module is checked first. Otherwise wired mode off means the cable is back
  // or there is no module. In wired mode, a link means normal wired running, and no link, which
  // happens only without a module, is no medium.
  Branch branch = !cable && module ? kBranchCableLost
                  : !wired         ? kBranchCableBack
                  : cable          ? kBranchWired
                                   : kBranchNoMedium;
  // Grace periods count the seconds spent in one situation.
  branch_seconds = branch == last_branch ? branch_seconds + 1 : 1;
  last_branch = branch;

  switch (branch) {
    case kBranchCableLost:
      NetSetPortResult(1);
      if (!wired) {
        // Already off the cable: resetting to 0 each pass keeps the count from reaching the grace
        // period again.
        branch_seconds = 0;
      } else if (branch_seconds >= kWifiGraceSec) {
        if (type == kNetTypeWifiClient) {
          SwitchToWifi();
        } else {
          NetSetWiredActive(0);
        }
      }
      break;
    case kBranchCableBack:
      // Only the Wi-Fi client type (after 9 passes) and the access-point type (after 31) go back
      // to wired; for any other type this branch does nothing.
      if ((type == kNetTypeWifiClient && branch_seconds >= kWifiGraceSec) ||
          (type == kNetTypeAccessPoint && branch_seconds >= kAccessPointGraceSec)) {
        ChangeToWired(type);
      }
      break;
    case kBranchWired:
      WiredPass();
      break;
    case kBranchNoMedium:
      NetSetPortResult(0);
      // Skipped with cloud support on; the stopped-timer test keeps a running blink from being
      // restarted every second.
      if (!Orvi_IsCloudSupported() && IsTimeTaskStopped(TIMER_NET_WARNING)) {
        StartTimeTask(TIMER_NET_WARNING, kWarningTicks);
      }
      break;
    case kBranchNone:
      break;
  }
  // The conflict countdown runs on every pass, whatever the branch.
  ConflictPass();
  NetworkUnlock();
}
