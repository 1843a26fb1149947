// Wi-Fi client and access point: module detection, credentials, the files
// written for wpa_supplicant, hostapd and udhcpd, stopping wpa_supplicant,
// the connection steps and the state refresh.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/NetWork.h"
#include "Common/WifiConfig.h"
#include "Common/unicomsemi/MmeSend.h"
#include "HeldTimerEvent.h"
#include "LogLines.h"
#include "PrivateNetwork.h"
#include "TestRoot.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"
#include "orvi/OrviNet.h"
#include "platform/HostControl.h"

namespace {
std::vector<long> sleeps;
// Answers of the process finder per wait: the next answer is set when the module waits.
std::vector<std::string> count_answers;

void CountAnswer(const std::string& count) {
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("ps -ef|grep -w wpa_supplicant|grep -v grep|wc -l", 0, count);
}

void NextCountOnSleep(long ms) {
  sleeps.push_back(ms);
  if (!count_answers.empty()) {
    CountAnswer(count_answers.front());
    count_answers.erase(count_answers.begin());
  }
}

void RouteOnSecondWait(long ms) {
  sleeps.push_back(ms);
  if (sleeps.size() == 2) Plat_ShellAnswer("ip route", 0, "default via 192.168.4.1 dev wlan0\n");
}

// Holds the first thread that logs a line until Release (or the end of its
// scope); later ones go on.
class FirstHeldLogLine : public test_support::HoldingPoint {
 public:
  explicit FirstHeldLogLine(std::string line) : line_(std::move(line)) {
    DebugLogSetTap([this](int, const char*, const char* message) {
      if (line_ == message && !taken_.exchange(true)) Hold();
    });
  }
  ~FirstHeldLogLine() {
    Release();
    DebugLogSetTap(nullptr);
  }

 private:
  const std::string line_;
  std::atomic<bool> taken_{false};
};

// The kernel ids of the threads named so.
std::set<std::string> ThreadIdsNamed(const std::string& name) {
  std::set<std::string> named;
  for (const std::string& id : ThreadIds()) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name.substr(0, 15)) named.insert(id);  // the kernel keeps 15 characters
  }
  return named;
}

// Whether a thread waits in a futex (a lock, a condition).
bool WaitsInFutex(const std::string& id) {
  std::ifstream file("/proc/self/task/" + id + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_futex;
}

class WifiTest : public testing::Test {
 protected:
  void SetUp() override {
    sleeps.clear();
    count_answers.clear();
    SetNetworkSleepHook(NextCountOnSleep);
  }
  void TearDown() override {
    NetworkStopSupervision();
    SetNetworkSleepHook(nullptr);
  }

  LogLines logs_;
  TestRoot root_;
};
}  // namespace

TEST_F(WifiTest, ModuleKindComesFromTheFirstDeviceThatIsNoRootHub) {
  const struct {
    const char* listing;
    int kind;
  } cases[] = {
      {"", 0},
      {"Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
       "Bus 002 Device 001: ID 1D6B:0001 Linux Foundation 1.1 root hub\n",
       0},
      {"Bus 001 Device 001: ID 1d6b:0002 hub\nBus 001 Device 003: ID 8065:6000 SSV\n", 2},
      {"Bus 001 Device 003: ID a69c:8d80 AIC\nBus 001 Device 004: ID 8065:6000 SSV\n", 3},
      {"Bus 001 Device 003: ID 0bda:f179 Realtek\n", 1},
      {"garbage line\nBus 001 Device 003: ID zzzz\n", 0},
  };
  for (const auto& c : cases) {
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("lsusb", 0, c.listing);
    EXPECT_EQ(CheckWifiModule(), c.kind) << c.listing;
  }
  EXPECT_TRUE(logs_.Mentions("WIFI_MOD: 3"));
  // Without the WPA client there is no module to use, and lsusb is not asked.
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("lsusb", 0, "Bus 001 Device 003: ID 0bda:f179 Realtek\n");
  size_t before = root_.Journal("shell.log").size();
  EXPECT_EQ(IsWifiModulePresent(), 0);
  EXPECT_EQ(root_.Journal("shell.log").size(), before);
  root_.WriteFile(kWpaSupplicantProgram, "");
  EXPECT_EQ(IsWifiModulePresent(), 1);

  // Driver of each kind; kind 3 only gets its MAC.
  LoadWifiDriver(kWifiModuleSsv6x5x);
  LoadWifiDriver(kWifiModuleRtl8188f);
  root_.WriteFile("/DeviceInfo/wifi_mac.conf", "02:AA:BB:CC:DD:EE\n");
  LoadWifiDriver(kWifiModuleBuiltIn);
  std::vector<std::string> journal = root_.Journal("shell.log");
  EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
            (std::vector<std::string>{"insmod /dev/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg",
                                      "insmod /dev/rtl8188f.ko", "ifconfig wlan0 hw ether 02:AA:BB:CC:DD:EE"}));
}

TEST_F(WifiTest, MacFilesOfTheInterface) {
  // The customer file first; an all-zero or refused text becomes a random
  // locally assigned MAC kept in the MAC file; no file at all starts at zero.
  const struct {
    const char* customer;
    const char* mac;
    const char* used;  // nullptr: a fresh random one
  } cases[] = {{"02:01:02:03:04:05\n", "02:00:00:00:00:09", "02:01:02:03:04:05"},
               {nullptr, "02:00:00:00:00:09\r\n", "02:00:00:00:00:09"},
               {nullptr, nullptr, nullptr},
               {"00:00:00:00:00:00", "02:00:00:00:00:09", nullptr},
               {"02:01:02:03:04:05;reboot", nullptr, nullptr}};
  for (const auto& c : cases) {
    TestRoot root;
    if (c.customer) root.WriteFile("/DeviceInfo/wifi_CustomerMac.conf", c.customer);
    if (c.mac) root.WriteFile("/DeviceInfo/wifi_mac.conf", c.mac);
    EXPECT_EQ(SetWifiMac(), 0);
    std::vector<std::string> journal = root.Journal("shell.log");
    ASSERT_EQ(journal.size(), 1u);
    std::string used = journal[0].substr(strlen("ifconfig wlan0 hw ether "));
    if (c.used) {
      EXPECT_EQ(used, c.used);
    } else {
      EXPECT_EQ(root.ReadFile("/DeviceInfo/wifi_mac.conf"), used);
      EXPECT_EQ(std::stoi(used.substr(0, 2), nullptr, 16) & 0x03, 0x02) << used;
      for (char ch : used) EXPECT_TRUE(ch == ':' || isdigit(ch) || (ch >= 'A' && ch <= 'F')) << used;
    }
    for (const std::string& line : journal) EXPECT_EQ(line.find("reboot"), std::string::npos);
  }
}

TEST_F(WifiTest, CredentialsAreStoredTwiceAndInTheirFile) {
  EXPECT_EQ(SaveWifiInfo("", "secret123"), -1);
  EXPECT_EQ(SaveWifiInfo(nullptr, "secret123"), -1);
  EXPECT_FALSE(root_.Exists(kWifiConfFile));
  for (const char* ssid :
       {"home\nWifiPWD=x", "tab\there", "a-very-long-ssid-of-more-than-sixty-three-characters-is-refused-here"}) {
    EXPECT_EQ(SaveWifiInfo(ssid, "secret123"), -1) << ssid;
  }
  EXPECT_EQ(SaveWifiInfo("home", "line\nbreak"), -1);
  EXPECT_FALSE(root_.Exists(kWifiConfFile));

  ASSERT_EQ(SaveWifiInfo("My Home \"5G\"", "p@ss w=rd"), 0);
  EXPECT_EQ(root_.ReadFile(kWifiConfFile), "[WifiSetting]\nWifiSSID=My Home \"5G\"\nWifiPWD=p@ss w=rd\n");
  EXPECT_STREQ(dev_wf_get_station_ssid(), "My Home \"5G\"");
  EXPECT_STREQ(dev_wf_get_station_passwd(), "p@ss w=rd");

  dev_wf_get_station_ssid()[0] = '\0';
  EXPECT_EQ(LoadWifiInfo(), 0);
  EXPECT_STREQ(dev_wf_get_station_ssid(), "My Home \"5G\"");
  EXPECT_EQ(DeleteWifiInfo(), 0);
  EXPECT_EQ(LoadWifiInfo(), 0);
  EXPECT_STREQ(dev_wf_get_station_ssid(), "");
}

TEST(WifiFiles, WpaSupplicantFileCarriesTheSsidInHexAndNeverABrokenKey) {
  const std::string head = "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n";
  const std::string band24 =
      "freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484\npriority=5\n}\n\n";
  const std::string band5 =
      "freq_list=5180 5200 5220 5240 5260 5280 5300 5320 5500 5520 5540 5560 5580 5600 5620 5640 5660 5680 5700 "
      "5745 5765 5785 5805 5825\npriority=6\n}\n\n";
  const std::string secured = "key_mgmt=WPA-PSK\nproto=RSN WPA WPA2\npairwise=TKIP CCMP\ngroup=TKIP CCMP\n";
  const std::string hex_key(64, 'a');
  const struct {
    const char* ssid;
    std::string password;
    std::string network;  // the lines after ssid= in each block, before freq_list
  } cases[] = {
      {"home", "password1", secured + "psk=\"password1\"\n"},
      {"a\"b", "pass\"word", secured + "psk=\"pass\"word\"\n"},
      {"x", hex_key, secured + "psk=" + hex_key + "\n"},
      {"x", "", "key_mgmt=NONE\n"},
      {"x", "short", "key_mgmt=NONE\n"},
      {"x", std::string(64, 'z'), "key_mgmt=NONE\n"},
      {"x", std::string(70, 'a'), "key_mgmt=NONE\n"},
      {"x", "pass\tword1", "key_mgmt=NONE\n"},
  };
  for (const auto& c : cases) {
    std::string hex;
    char byte[3];
    for (const char* ch = c.ssid; *ch; ++ch) {
      snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned char>(*ch));
      hex += byte;
    }
    std::string block = "network={\nssid=" + hex + "\n" + c.network;
    EXPECT_EQ(BuildWpaSupplicantConf(c.ssid, c.password.c_str()), head + block + band24 + block + band5) << c.password;
  }
}

TEST_F(WifiTest, StoppingWpaSupplicantEscalatesToKill) {
  const struct {
    std::vector<std::string> counts;  // before, after TERM, after KILL
    int result;
    const char* message;
    size_t kills;
  } cases[] = {
      {{"0"}, 0, "wpa_supplicant is not running", 0},
      {{"1", "0"}, 0, "wpa_supplicant stopped successfully with TERM signal", 1},
      {{"1", "1", "0"}, 0, "wpa_supplicant force stopped with KILL signal", 2},
      {{"1\n", "1", "1"}, -1, "Failed to stop wpa_supplicant even with KILL signal", 2},
  };
  for (const auto& c : cases) {
    TestRoot root;
    CountAnswer(c.counts[0]);
    count_answers.assign(c.counts.begin() + 1, c.counts.end());
    sleeps.clear();
    EXPECT_EQ(StopWpaSupplicant(), c.result) << c.message;
    EXPECT_TRUE(logs_.Mentions(c.message));
    std::vector<std::string> kills;
    for (const std::string& line : root.Journal("shell.log")) {
      if (line.rfind("killall", 0) == 0) kills.push_back(line);
    }
    ASSERT_EQ(kills.size(), c.kills);
    if (c.kills > 0) {
      EXPECT_EQ(kills[0], "killall -TERM wpa_supplicant");
    }
    if (c.kills > 1) {
      EXPECT_EQ(kills[1], "killall -KILL wpa_supplicant");
      EXPECT_EQ(sleeps, (std::vector<long>{300, 100}));
    }
  }
}

TEST_F(WifiTest, ConnectionStepsAndTheDefaultGatewayRetries) {
  // The default route appears at the second look, 2 s after the first.
  SetNetworkSleepHook(RouteOnSecondWait);
  ASSERT_EQ(StartWPA_supplicant("home", "password1"), 0);
  EXPECT_EQ(root_.ReadFile(kWpaConfFile), BuildWpaSupplicantConf("home", "password1"));
  std::vector<std::string> journal = root_.Journal("shell.log");
  std::vector<std::string> steps;
  for (const std::string& line : journal) {
    if (line.rfind("ip route", 0) != 0) steps.push_back(line);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"killall hostapd", "ifconfig eth0 down",
                                      "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /tmp/wpa.conf &",
                                      "udhcpc -iwlan0 -T 2 -t 120 -n -x hostname:Panel", "route del default dev wlan0",
                                      "route add default gw 192.168.4.1 dev wlan0", "ifconfig eth0 up"}));
  EXPECT_EQ(sleeps, (std::vector<long>{2000, 2000}));
  EXPECT_TRUE(logs_.Mentions("WiFi default gateway set: 192.168.4.1"));
  EXPECT_EQ(IsNetworkReady(), 1);

  // No SSID: nothing happens. An empty password gives an open network.
  size_t before = root_.Journal("shell.log").size();
  EXPECT_EQ(StartWPA_supplicant("", "x"), -1);
  EXPECT_EQ(root_.Journal("shell.log").size(), before);
  ASSERT_EQ(StartWPA_supplicant("cafe", ""), 0);
  EXPECT_NE(root_.ReadFile(kWpaConfFile).find("key_mgmt=NONE"), std::string::npos);
  EXPECT_FALSE(logs_.Mentions("password1"));
}

// Two connection requests close together: each stops the client that runs
// and starts its own in one step. The second's stop never comes before the
// first's start, which would leave the first's client running beside the
// second's (the second's fails to start) or on an emptied file.
TEST_F(WifiTest, EachConnectionStopsTheClientBeforeItAndStartsItsOwnInOneStep) {
  ASSERT_EQ(SaveWifiInfo("home", "password1"), 0);
  CountAnswer("0");  // no client counted: the stops do not wait
  std::set<std::string> first;
  {
    // The first request is held where it says what it connects to.
    FirstHeldLogLine connecting("Connect wifi info ...home ***");
    ASSERT_EQ(StartConnectWifiThread(), 0);
    ASSERT_TRUE(WaitUntil([&connecting] { return connecting.Holding(); }));
    first = ThreadIdsNamed("ConnectWifiThread");
    ASSERT_EQ(first.size(), 1u);
    // The second goes as far as it can meanwhile.
    ASSERT_EQ(StartConnectWifiThread(), 0);
    ASSERT_TRUE(WaitUntil([&first] {
      std::set<std::string> now = ThreadIdsNamed("ConnectWifiThread");
      for (const std::string& id : now) {
        if (first.count(id) == 0 && WaitsInFutex(id)) return true;
      }
      return now == first;  // the second has ended
    }));
  }
  ASSERT_TRUE(WaitUntil([] { return ThreadsNamed("ConnectWifiThread") == 0; }));
  std::vector<std::string> steps;
  for (const std::string& line : root_.Journal("shell.log")) {
    if (line.rfind("ip route", 0) != 0) steps.push_back(line);
  }
  const std::vector<std::string> one = {"ps -ef|grep -w wpa_supplicant|grep -v grep|wc -l",
                                        "killall hostapd",
                                        "ifconfig eth0 down",
                                        "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /tmp/wpa.conf &",
                                        "udhcpc -iwlan0 -T 2 -t 120 -n -x hostname:Panel",
                                        "route del default dev wlan0",
                                        "ifconfig eth0 up"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(steps, both);
  EXPECT_EQ(root_.ReadFile(kWpaConfFile), BuildWpaSupplicantConf("home", "password1"));
}

TEST_F(WifiTest, AccessPointFilesAndCommands) {
  snprintf(dev_wf_get_ap_ssid(), 33, "%s", "Panel-1234");
  ASSERT_EQ(StartWifiAP(), 0);
  EXPECT_EQ(root_.ReadFile(kHostapdConfFile),
            "ctrl_interface=/dev/hostapd\ninterface=wlan0\nssid=Panel-1234\nchannel=1\nmacaddr_acl=0\nauth_algs=1\n"
            "ignore_broadcast_ssid=0\nhw_mode=g\n");
  EXPECT_EQ(root_.ReadFile(kUdhcpdConfFile),
            "start           192.168.1.20\nend             192.168.1.254\ninterface        wlan0\n"
            "opt \tdns \t192.168.1.1\noption\tsubnet\t255.255.255.0\nopt \trouter\t192.168.1.1\n"
            "opt \twins\t192.168.1.1\noption\tdns \t129.219.13.81\noption\tdomain\tlocal\noption\tlease\t864000\n");
  EXPECT_EQ(root_.Journal("shell.log"),
            (std::vector<std::string>{"ifconfig wlan0 192.168.1.1", "udhcpd /etc/udhcpd.conf&",
                                      "/customer/hostapd /etc/hostapd_none.conf&"}));
  EXPECT_EQ(GetNetworkType(), kNetTypeAccessPoint);
  // The cloud link stops the access point: the door is a Wi-Fi client again.
  NetworkAccessPointStopped();
  EXPECT_EQ(GetNetworkType(), kNetTypeWifiClient);
  // The channel the cloud link sets is remembered.
  EXPECT_EQ(GetWifiChannel(), 0);
  SetWifiChannel(11);
  EXPECT_EQ(GetWifiChannel(), 11);

  // An SSID that would break the file is refused; nothing runs.
  for (const char* bad : {"", "evil\nwpa_passphrase=x"}) {
    TestRoot root;
    snprintf(dev_wf_get_ap_ssid(), 33, "%s", bad);
    EXPECT_EQ(StartWifiAP(), -1) << bad;
    EXPECT_TRUE(root.Journal("shell.log").empty());
    EXPECT_FALSE(root.Exists(kHostapdConfFile));
  }
}

TEST_F(WifiTest, StateRefreshAndTheConnectionRequests) {
  // Wired: connected without asking.
  EXPECT_EQ(GetWifiStationStatus(), 0);
  RefreshWifiState();
  EXPECT_TRUE(root_.Journal("shell.log").empty());
  EXPECT_EQ(GetWifiStationStatus(), kWifiStateConnected);

  // No SSID stored when the cable goes: restart 882.
  int reboots = 0;
  Plat_SetRebootHook([&reboots] { ++reboots; });
  EXPECT_EQ(ConnectByWifi(), -1);
  EXPECT_EQ(reboots, 1);
  EXPECT_TRUE(logs_.Mentions("-R-E-B-O-O-T-882"));

  // On Wi-Fi: the first "COMPLETED" configures wlan0, later ones do nothing
  // until the client was seen scanning again.
  if (!EnterPrivateNetwork("10.77.10.2/24") || system("ip link set eth0peer down") != 0) {
    GTEST_SKIP() << "needs root for a private network";
  }
  root_.WriteFile(kWpaSupplicantProgram, "");
  Plat_ShellAnswer("lsusb", 0, "Bus 001 Device 002: ID 0bda:f179 Realtek\n");
  MmeSetResponseTimeoutForTest(30);
  ASSERT_EQ(NetworkInit(), 0);
  MmeSetResponseTimeoutForTest(0);
  ASSERT_STREQ(GetNetInterface(), "wlan0");
  const struct {
    const char* status;
    size_t configurations;
    int station;  // the station connection status the cloud link reads
  } steps[] = {{"wpa_state=COMPLETED\n", 1, kWifiStateConnected},
               {"wpa_state=COMPLETED\n", 1, kWifiStateConnected},
               {"wpa_state=SCANNING\n", 1, kWifiStateScanning},
               {"wpa_state=COMPLETED\n", 2, kWifiStateConnected},
               {"", 2, kWifiStateConnected}};
  for (const auto& step : steps) {
    Plat_ShellAnswer("/customer/wpa_cli -p /tmp/wpa_supplicant status", 0, step.status);
    RefreshWifiState();
    Plat_ShellClearAnswers();
    size_t configurations = 0;
    for (const std::string& line : root_.Journal("shell.log")) {
      if (line == "udhcpc -t 15 -T 1 -q -A 30 -b -i wlan0 -x hostname:Panel") ++configurations;
    }
    EXPECT_EQ(configurations, step.configurations) << step.status;
    EXPECT_EQ(GetWifiStationStatus(), step.station) << step.status;
  }
}
