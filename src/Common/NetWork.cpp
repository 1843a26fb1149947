// Network start-up, the network and mode records, and the MAC addresses.
#include "NetWork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ConfigFileParse.h"
#include "DebugLog.h"
#include "FileUtil.h"
#include "MacText.h"
#include "NetWorkState.h"
#include "PlcModule.h"
#include "Startup.h"
#include "ThreadUtil.h"
#include "WebProc.h"
#include "WifiConfig.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviNet.h"
#include "platform/Paths.h"
#include "platform/Random.h"
#include "platform/Shell.h"

namespace {
// Holds the network state the other network files share: the settings record under a recursive
// lock, and the mode, interface and status flags as atomics. NetworkInit applies the eth0 MAC
// address, picks wired or Wi-Fi from the cable and the Wi-Fi module, and configures that path. It
// then starts NetStatusDetThread, which runs a pass every second after a 10-second delay.
// NetworkStopSupervision advances a generation number to end those threads, and
// NetworkResetForTest calls it before putting every value back to its start state. Test hooks can
// replace the sleep and random-byte calls.
constexpr const char* kZeroMac = "00:00:00:00:00:00";

// All-zero settings with DHCP on, the same start LoadNetConfig uses.
NetworkRecord DefaultRecord() {
  NetworkRecord defaults;
  memset(&defaults, 0, sizeof(defaults));
  defaults.settings.dhcp = 1;
  return defaults;
}

// Recursive so a holder can call functions that lock again, e.g. SaveNetInfo calling
// WriteNetConfigFile or RestoreNetworkDefault calling LoadNetConfig.
std::recursive_mutex network_lock;
// Returned by reference from NetRecord, which does not lock; callers hold NetworkLock around each
// use.
NetworkRecord record = DefaultRecord();

std::atomic<bool> initialised{false};
// Only ever one of two string literals (see NetSetInterface), so a pointer returned by
// GetNetInterface stays valid.
std::atomic<const char*> interface_name{"eth0"};
std::atomic<int> network_ready{0};
std::atomic<int> wired_active{1};
std::atomic<int> configured_type{kNetTypeWired};
std::atomic<int> wifi_state{0};
std::atomic<int> wifi_connected{0};
std::atomic<int> wifi_busy{0};
std::atomic<int> wifi_channel{0};
std::atomic<int> wifi_module{0};
// -1 means no conflict check is pending; see ConflictPass.
std::atomic<int> conflict_countdown{-1};
std::atomic<int> port_result{0};

// When null, the real sleep and random source are used.
std::atomic<void (*)(long)> sleep_hook{nullptr};
std::atomic<int (*)()> random_hook{nullptr};

// The first line of a MAC file, trimmed; false when the file is missing.
bool ReadMacFile(const char* path, std::string* text) {
  // Reads at most 64 bytes and trims only trailing spaces and tabs; an existing empty file still
  // returns true with empty text.
  if (ReadFileLimited(path, 64, text) != 0) return false;
  size_t end = text->find_first_of("\r\n");
  if (end != std::string::npos) text->resize(end);
  while (!text->empty() && (text->back() == ' ' || text->back() == '\t')) text->pop_back();
  return true;
}

// Each supervision thread runs while the generation it started in is current;
// NetworkStopSupervision moves the generation on, wakes and joins them.
std::atomic<uintptr_t> supervision_generation{0};
std::mutex supervision_lock;
std::condition_variable supervision_wake;
std::vector<pthread_t> supervision_threads;  // under supervision_lock

// Waits ms or until the generation moves on; false when it has moved on.
bool SupervisionWait(uintptr_t generation, long ms) {
  std::unique_lock<std::mutex> guard(supervision_lock);
  // wait_for with a predicate rechecks the generation after each wake-up and returns true when it
  // changed; negated, true means the full time passed.
  return !supervision_wake.wait_for(guard, std::chrono::milliseconds(ms),
                                    [generation] { return generation != supervision_generation; });
}

void* NetStatusDetThread(void* arg) {
  const uintptr_t generation = reinterpret_cast<uintptr_t>(arg);
  SetThreadName("NetStatusDetThread");
  // A stop during the first 10-second wait ends the thread before any pass.
  if (!SupervisionWait(generation, 10000)) return nullptr;
  // With last_activity still 0, the first check could at once find far more than 120 quiet seconds
  // and restart the port.
  NetResetPortActivity();
  while (generation == supervision_generation) {
    NetStatusDetPass();
    if (!SupervisionWait(generation, 1000)) break;
  }
  return nullptr;
}
}  // namespace

// --- records -------------------------------------------------------------------

void NetworkLock() { network_lock.lock(); }
void NetworkUnlock() { network_lock.unlock(); }

NetworkRecord& NetRecord() { return record; }

// Returns a copy taken under the lock, so callers need not hold it.
NetworkSettings GetNetworkSettings() {
  std::lock_guard<std::recursive_mutex> guard(network_lock);
  return record.settings;
}

const char* GetNetInterface() { return interface_name.load(); }
// Any name other than "wlan0" selects "eth0".
void NetSetInterface(const char* name) { interface_name = strcmp(name, "wlan0") == 0 ? "wlan0" : "eth0"; }

int IsNetworkReady() { return network_ready.load(); }
void NetSetReady(int ready) { network_ready = ready ? 1 : 0; }
int NetIsInitialised() { return initialised ? 1 : 0; }

int GetNetworkMode() { return wired_active.load(); }
void NetSetWiredActive(int wired) { wired_active = wired ? 1 : 0; }

int IsDhcpEnabled() {
  std::lock_guard<std::recursive_mutex> guard(network_lock);
  return record.settings.dhcp ? 1 : 0;
}

int NetGetConfiguredType() { return configured_type.load(); }
void NetSetConfiguredType(int type) { configured_type = type; }
int NetGetWifiState() { return wifi_state.load(); }
void NetSetWifiState(int state) { wifi_state = state; }
int NetGetWifiConnected() { return wifi_connected.load(); }
void NetSetWifiConnected(int connected) { wifi_connected = connected ? 1 : 0; }
void NetSetWifiBusy(int busy) { wifi_busy = busy ? 1 : 0; }
int NetHasWifiModule() { return wifi_module.load(); }
void NetSetConflictCountdown(int seconds) { conflict_countdown = seconds; }
int NetGetConflictCountdown() { return conflict_countdown.load(); }
void NetSetPortResult(int result) { port_result = result; }
int NetGetPortResult() { return port_result.load(); }

// --- helpers -------------------------------------------------------------------

void NetSleepMs(long ms) {
  void (*hook)(long) = sleep_hook.load();
  if (hook != nullptr) {
    hook(ms);
  } else {
    SleepMs(ms);
  }
}

int NetRandomByte() {
  int (*hook)() = random_hook.load();
  // Hook results are masked to 0..255, e.g. 0x1234 gives 0x34.
  if (hook != nullptr) return hook() & 0xFF;
  uint8_t byte = 0;
  Plat_RandomBytes(&byte, 1);
  return byte;
}

void SetNetworkSleepHook(void (*hook)(long ms)) { sleep_hook = hook; }
void SetNetworkRandomByteHook(int (*hook)()) { random_hook = hook; }
void SetNetworkReadyForTest(int ready) { NetSetReady(ready); }

void NetReboot(int reason) {
  // The reason number is logged before the reboot so each cause can be told apart in the log.
  LOG_ERROR("-R-E-B-O-O-T-%d", reason);
  RebootSystem();
}

int IsPlainPrintable(const char* text) {
  if (text == nullptr) return 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
    // Accepts only printable ASCII without double quote, single quote or backslash; an empty
    // string passes and null fails.
    if (*c < 0x20 || *c > 0x7E || *c == '"' || *c == '\'' || *c == '\\') return 0;
  }
  return 1;
}

// --- MAC addresses -------------------------------------------------------------

int NetApplyMac(const char* ifname, const char* customer_file, const char* mac_file) {
  std::string mac;
  // customer_file wins over mac_file. When neither exists, the zero MAC is written to mac_file and
  // then checked like any other text.
  if (!ReadMacFile(customer_file, &mac) && !ReadMacFile(mac_file, &mac)) {
    WriteFileAtomic(mac_file, kZeroMac);
    mac = kZeroMac;
  }
  int check = IsValidMacText(mac.c_str());
  if (check != 0) {
    // Any nonzero result replaces the MAC with a random one, and result 9 does so without a log
    // line. Only mac_file is rewritten, so customer_file is still read first on the next call.
    if (check != 9)
      LOG_ERROR("MAC text \"%s\" of %s refused", HasControlChars(mac.c_str()) ? "?" : mac.c_str(), ifname);
    char fresh[32];
    if (MakeRandomMacText(fresh, sizeof(fresh)) != 0) return -1;
    mac = fresh;
    WriteFileAtomic(mac_file, mac);
  }
  // Only the ifconfig status decides the result; the file writes above do not change it.
  return Plat_Exec({"ifconfig", ifname, "hw", "ether", mac}, nullptr) == 0 ? 0 : -1;
}

int GetNetworkType() { return NetGetConfiguredType(); }

int GetWifiStationStatus() { return NetGetWifiState(); }
void SetWifiChannel(int channel) { wifi_channel = channel; }
int GetWifiChannel() { return wifi_channel.load(); }
void NetworkAccessPointStopped() { NetSetConfiguredType(kNetTypeWifiClient); }

int GetDeviceMacText(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  // The customer file is preferred and empty files are skipped. No MAC check is made, so output is
  // whatever the first non-empty file holds.
  for (const char* path : {kCustomerMacFile, kEthMacFile}) {
    std::string mac;
    if (ReadMacFile(path, &mac) && !mac.empty()) {
      snprintf(output, size, "%s", mac.c_str());
      return 0;
    }
  }
  return -1;
}

// --- start-up ------------------------------------------------------------------

int NetworkInit() {
  // Set at the start, so NetIsInitialised reports 1 while the rest of start-up is still running.
  initialised = true;
  NetApplyMac("eth0", kCustomerMacFile, kEthMacFile);

  // The link status is sampled once, 2 s after the MAC is applied; later changes are left to
  // NetStatusDetThread.
  NetSleepMs(2000);
  int cable = hwl_bnw_get_link_status();
  LOG_INFO("hwl_bnw_station_conn()\t%d\n", cable);

  int module = CheckWifiModulePresence();
  wifi_module = module != 0 ? 1 : 0;
  // A stored Wi-Fi network makes Wi-Fi the configured medium; on the cable it
  // is only loaded after the restart that a lost cable causes.
  char stored_ssid[64] = "";
  if (module != 0 && read_conf_value(kWifiConfFile, "WifiSetting", "WifiSSID", stored_ssid, sizeof(stored_ssid)) > 0) {
    NetSetConfiguredType(kNetTypeWifiClient);
  }
  // The cable wins whenever its link is up; without a Wi-Fi module the board stays wired even with
  // no cable.
  if (cable == 1 || module == 0) {
    NetSetWiredActive(1);
    NetSetInterface("eth0");
  } else {
    NetSetWiredActive(0);
    NetSetInterface("wlan0");
    LoadWifiDriver(module);
    if (!Orvi_CheckDeviceBin()) StartWifiFromSettings();
  }

  // Both driver files are removed whichever path was taken.
  unlink(Plat_Path("/dev/ssv6x5x.ko").c_str());
  unlink(Plat_Path("/dev/rtl8188f.ko").c_str());

  PlcModuleInit();

  // Only the wired path configures the LAN and marks the network ready here.
  if (GetNetworkMode()) {
    LanNetworkCfg();
    NetSetReady(1);
  }

  const char* name = GetNetInterface();
  // The interface name is stored with its terminating zero, like the settings files.
  WriteFileAtomic(kEtherNameFile, name, strlen(name) + 1);
  RebuildWebConfig();
  {
    std::lock_guard<std::mutex> guard(supervision_lock);
    pthread_t thread;
    // The thread gets the current generation as its argument and is recorded under
    // supervision_lock so NetworkStopSupervision can join it. A failed create is only logged and
    // NetworkInit still returns 0.
    if (pthread_create(&thread, nullptr, NetStatusDetThread,
                       reinterpret_cast<void*>(supervision_generation.load())) == 0) {
      supervision_threads.push_back(thread);
    } else {
      LOG_ERROR("create NetStatusDetThread failed");
    }
  }
  return 0;
}

void NetworkStopSupervision() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> guard(supervision_lock);
    // Advancing the generation under the lock means a thread about to wait sees the change in its
    // predicate, so no wake-up is lost. The swap takes the handles to join.
    ++supervision_generation;
    threads.swap(supervision_threads);
  }
  supervision_wake.notify_all();
  // Each join waits for a pass in progress to finish, so after return no recorded supervision
  // thread runs.
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

void NetworkResetForTest() {
  // Supervision stops first so no pass touches the state while it is reset.
  NetworkStopSupervision();
  NetStatusResetForTest();
  TftpServerResetForTest();
  {
    std::lock_guard<std::recursive_mutex> guard(network_lock);
    record = DefaultRecord();
  }
  initialised = false;
  interface_name = "eth0";
  network_ready = 0;
  wired_active = 1;
  configured_type = kNetTypeWired;
  wifi_state = 0;
  wifi_connected = 0;
  wifi_busy = 0;
  wifi_channel = 0;
  wifi_module = 0;
  conflict_countdown = -1;
  port_result = 0;
}
