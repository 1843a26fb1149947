// Network set-up and supervision: address checks, the settings files, start-up
// on a private "eth0" (static, DHCP, refused settings), the fallback
// addresses, the status thread's passes (port silence, warning blink, medium
// changes with their restarts, address conflicts) and the monitor answers.
#include "Common/NetWork.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/FileUtil.h"
#include "Common/MacText.h"
#include "Common/TimeTask.h"
#include "Common/WifiConfig.h"
#include "Common/unicomsemi/MmeSend.h"
#include "Floor/FloorConfig.h"
#include "LogLines.h"
#include "MonitorPeer.h"
#include "Peripheral/LedControl.h"
#include "TestRoot.h"
#include "TimerEventRace.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviNet.h"
#include "platform/HostControl.h"

namespace {
// Address and prefix of the private eth0 that PrivateEth0 enters; the settings, route answers and
// expected commands below all use the same 10.77.9.x subnet.
constexpr const char* kDoorCidr9 = "10.77.9.2/24";

// Serialises access to sleeps, because the sleep hook can be called from the module's threads
// while a test reads the vector.
std::mutex record_lock;
// Every delay the module requested through the sleep hook, in milliseconds and in call order;
// SetUp clears it, so each test sees only its own delays.
std::vector<long> sleeps;
// Counted by the reboot hook installed in SetUp and reset before each test, so no test restarts
// the host.
int reboots = 0;
// The byte FixedRandom hands the module. The fallback cases set it per case, so the one back-off
// sleep is exactly random * 40 ms: for example, 9 gives 360.
int next_random = 7;

// Sleep hook that records the delay and returns at once, so passes and start-up run without
// waiting and the requested delays can be compared.
void RecordSleep(long ms) {
  std::lock_guard<std::mutex> guard(record_lock);
  sleeps.push_back(ms);
}
// Random-byte hook that returns the fixed value, so fallback addresses, floor waits and sleeps are
// predictable.
int FixedRandom() { return next_random; }

// The lines of the journal that start with one of the words.
std::vector<std::string> Commands(const TestRoot& root, std::initializer_list<const char*> words, size_t from = 0) {
  std::vector<std::string> found;
  std::vector<std::string> journal = root.Journal("shell.log");
  // Starting at `from` limits the result to commands issued after a point the test noted, as the
  // quiet-port test does with the journal size.
  for (size_t i = from; i < journal.size(); ++i) {
    for (const char* word : words) {
      // rfind with position 0 matches only at the start of the line, so this is a prefix test; the
      // break keeps a line from being added once per matching word.
      if (journal[i].rfind(word, 0) == 0) {
        found.push_back(journal[i]);
        break;
      }
    }
  }
  return found;
}

// Runs a host command with its output discarded and is true only for exit status 0; it is used for
// the sysctl call and to take the peer end of the cable down or up.
bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One frame into eth0 from the other end of its cable: receive traffic.
void TrafficFromPeer() {
  // A raw packet socket sends a frame out of the peer end, so it arrives on eth0 as received
  // traffic and changes eth0's receive count.
  int sock = socket(AF_PACKET, SOCK_RAW, htons(0x88B5));
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  snprintf(request.ifr_name, sizeof(request.ifr_name), "eth0peer");
  // sendto needs the interface index of "eth0peer", the other end of eth0's cable, in sll_ifindex.
  ioctl(sock, SIOCGIFINDEX, &request);
  struct sockaddr_ll to;
  memset(&to, 0, sizeof(to));
  to.sll_family = AF_PACKET;
  to.sll_ifindex = request.ifr_ifindex;
  to.sll_halen = 6;
  memset(to.sll_addr, 0xFF, 6);
  // 60 bytes: a 14-byte header (broadcast destination, a source address, and the same type as the
  // socket) followed by zero padding.
  uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xB5};
  sendto(sock, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(sock);
}

// The fixture swaps reboot, sleep and random behaviour for hooks and stops supervision afterwards,
// so no test restarts the host, waits or depends on chance.
class NetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    sleeps.clear();
    reboots = 0;
    // Restart requests are only counted; the tests read the requested reboot codes from the log
    // instead.
    Plat_SetRebootHook([] { ++reboots; });
    SetNetworkSleepHook(RecordSleep);
    SetNetworkRandomByteHook(FixedRandom);
    // Shortens the wait for modem answers, because none arrive on these cables.
    MmeSetResponseTimeoutForTest(30);  // no PLC modem on these cables
  }
  void TearDown() override {
    // Stops the status thread before its hooks are reset below, so the thread never calls a hook
    // that is being removed.
    NetworkStopSupervision();
    SetNetworkSleepHook(nullptr);
    SetNetworkRandomByteHook(nullptr);
    MmeSetResponseTimeoutForTest(0);
    // Clears the monotonic time that several tests pin.
    SetMonotonicSecForTest(0);
  }

  // A private eth0 without IPv6 chatter, so receive counts move only when a test sends.
  bool PrivateEth0() {
    // Both steps must succeed. A false return makes the calling test skip, since entering a
    // private network needs root.
    return EnterPrivateNetwork(kDoorCidr9) &&
           Shell("sysctl -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  }
  // Writes a static configuration (DHCP "false") for the private subnet with two DNS servers; the
  // start-up test expects both of them, in this order, in resolv.conf.
  void StaticSettings(const char* ip = "10.77.9.2") {
    root_.WriteFile(kNetConfigFile, std::string("{\"IP\":\"") + ip +
                                        "\",\"Netmask\":\"255.255.255.0\",\"Gateway\":\"10.77.9.1\","
                                        "\"DNS\":\"10.77.9.1\",\"DNS1\":\"8.8.8.8\",\"DHCP\":\"false\"}");
  }
  // Runs the status thread's pass synchronously, count times, so counters that depend on passes
  // advance one step per call: for example, the wired restart comes on the ninth pass.
  void Passes(int count) {
    for (int i = 0; i < count; ++i) NetStatusDetPass();
  }
  // Threads of the module log their progress: wait for a line holding the text.
  bool WaitLogged(const std::string& text) { return logs_.WaitFor(text, 3000); }

  // Captures the module's log lines for Count and WaitFor.
  LogLines logs_;
  // Per-test file root: the settings files and the shell journal are written here.
  TestRoot root_;
};
}  // namespace

TEST(NetworkAddress, OnlyDottedDecimalIPv4TextsPass) {
  const struct {
    const char* text;
    int valid;
  } cases[] = {{"10.0.0.1", 1},  {"255.255.255.255", 1}, {"0.0.0.0", 1},     {"1.2.3", 0},
               {"1.2.3.4.5", 0}, {"256.1.1.1", 0},       {"1.2.3.4 ", 0},    {"1.2.3.4;reboot", 0},
               {"1.2.3.4\n", 0}, {"01.2.3.4", 0},        {"0x1.2.3.4", 0},   {"-1.2.3.4", 0},
               {"", 0},          {"1..3.4", 0},          {"$(id).1.1.1", 0}, {"1.2.3.4`x`", 0}};
  // Streaming the text makes a failure name its case.
  for (const auto& c : cases) EXPECT_EQ(IsValidIPv4Text(c.text), c.valid) << c.text;
  EXPECT_EQ(IsValidIPv4Text(nullptr), 0);
}

TEST_F(NetworkTest, SaveNetInfoMergesChecksAndWritesEveryKey) {
  // Null and the empty string each log "Invalid JSON string", hence the count of 2; the truncated
  // object logs the parse failure instead.
  EXPECT_EQ(SaveNetInfo(nullptr), -1);
  EXPECT_EQ(SaveNetInfo(""), -1);
  EXPECT_EQ(logs_.Count("Invalid JSON string"), 2);
  EXPECT_EQ(SaveNetInfo("{\"IP\":"), -1);
  EXPECT_EQ(logs_.Count("Failed to parse JSON"), 1);

  // DHCP "FALSE" is stored as "false". The missing DNS is saved equal to the Gateway, and the
  // missing DNS1 is saved as empty.
  ASSERT_EQ(SaveNetInfo(R"({"IP":"10.1.2.3","Netmask":"255.255.255.0","Gateway":"10.1.2.1","DHCP":"FALSE"})"), 0);
  std::string file = root_.ReadFile(kNetConfigFile);
  ASSERT_FALSE(file.empty());
  // The saved file ends with a NUL byte, so it can be parsed as a C string.
  EXPECT_EQ(file.back(), '\0');
  cJSON* saved = cJSON_Parse(file.c_str());
  ASSERT_NE(saved, nullptr);
  const std::pair<const char*, const char*> expected[] = {
      {"IP", "10.1.2.3"}, {"Netmask", "255.255.255.0"}, {"Gateway", "10.1.2.1"}, {"DNS", "10.1.2.1"}, {"DNS1", ""},
      {"DHCP", "false"}};
  for (const auto& [key, value] : expected) {
    EXPECT_STREQ(cJSON_GetObjectItem(saved, key)->valuestring, value) << key;
  }
  cJSON_Delete(saved);

  // Values a monitor or the web process could send into a command line are refused whole.
  for (const char* refused :
       {R"({"IP":"10.1.2.9;reboot"})", R"({"Gateway":"10.1.2.1 dev lo"})", R"({"DNS":"8.8.8.8\nnameserver 6.6.6.6"})",
        R"({"Netmask":24})", R"j({"DNS1":"$(reboot)","DHCP":"true"})j"}) {
    // One bad value refuses the whole update: the file stays byte for byte as before, including
    // for the numeric Netmask and for the "$(reboot)" sent alongside a valid DHCP value.
    EXPECT_EQ(SaveNetInfo(refused), -1) << refused;
    EXPECT_EQ(root_.ReadFile(kNetConfigFile), file) << refused;
  }

  // Absent keys keep their values; DHCP is on only for "true" in any case.
  ASSERT_EQ(SaveNetInfo(R"({"DNS1":"8.8.4.4","DHCP":"True"})"), 0);
  // The search text carries a tab after the colon, matching cJSON's formatted print of the saved
  // file.
  EXPECT_NE(root_.ReadFile(kNetConfigFile).find("\"DNS1\":\t\"8.8.4.4\""), std::string::npos);
  EXPECT_NE(root_.ReadFile(kNetConfigFile).find("\"IP\":\t\"10.1.2.3\""), std::string::npos);
  // "True" turns DHCP on, because the comparison ignores case; "yes" then turns it off again.
  EXPECT_EQ(IsDhcpEnabled(), 1);
  ASSERT_EQ(SaveNetInfo(R"({"DHCP":"yes"})"), 0);
  EXPECT_EQ(IsDhcpEnabled(), 0);
}

TEST_F(NetworkTest, LoadNetConfigFillsMissingValuesFromTheInterface) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  Plat_ShellAnswer("ip route", 0, "10.77.9.0/24 dev eth0 scope link\ndefault via 10.77.9.1 dev eth0\n");
  // With no settings file, DHCP defaults to on and the address and mask are read from eth0 itself.
  EXPECT_EQ(LoadNetConfig(), 0);
  NetworkSettings settings = GetNetworkSettings();
  EXPECT_EQ(settings.dhcp, 1);  // no file: DHCP
  EXPECT_STREQ(settings.ip, "10.77.9.2");
  EXPECT_STREQ(settings.netmask, "255.255.255.0");
  EXPECT_STREQ(settings.gateway, "10.77.9.1");
  EXPECT_STREQ(settings.dns, "10.77.9.1");
  // DNS1 has no interface source, so it stays empty.
  EXPECT_STREQ(settings.dns1, "");

  // Values present in the file win over the interface's, and an unrecognised DHCP text such as
  // "maybe" leaves DHCP on.
  root_.WriteFile(kNetConfigFile, R"({"IP":"10.77.9.7","DNS":"1.1.1.1","DHCP":"maybe"})");
  EXPECT_EQ(LoadNetConfig(), 0);
  settings = GetNetworkSettings();
  EXPECT_EQ(settings.dhcp, 1);
  EXPECT_STREQ(settings.ip, "10.77.9.7");
  EXPECT_STREQ(settings.dns, "1.1.1.1");

  // A refused value is not replaced by the interface's.
  root_.WriteFile(kNetConfigFile, R"({"IP":"10.77.9.7|id","DHCP":"false"})");
  // The refused IP makes the load fail and leaves ip empty instead of taking eth0's address, yet
  // the file's DHCP "false" still applies.
  EXPECT_EQ(LoadNetConfig(), -1);
  settings = GetNetworkSettings();
  EXPECT_STREQ(settings.ip, "");
  EXPECT_EQ(settings.dhcp, 0);
  EXPECT_EQ(logs_.Count("IP \"10.77.9.7|id\" refused"), 1);
}

TEST_F(NetworkTest, StartUpConfiguresEth0FromStaticSettings) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  StaticSettings();
  ASSERT_EQ(NetworkInit(), 0);
  EXPECT_EQ(IsNetworkReady(), 1);
  EXPECT_EQ(GetNetworkMode(), 1);
  EXPECT_STREQ(GetNetInterface(), "eth0");
  // The name file holds the interface name with its terminating NUL: 5 bytes for "eth0".
  EXPECT_EQ(root_.ReadFile(kEtherNameFile), std::string("eth0", 5));
  EXPECT_EQ(root_.ReadFile(kResolvConfFile), "nameserver 10.77.9.1\nnameserver 8.8.8.8\n");
  EXPECT_EQ(logs_.Count("hwl_bnw_station_conn()\t1"), 1);
  // The first delay requested during start-up is 2000 ms.
  EXPECT_EQ(sleeps.front(), 2000);

  std::string mac = root_.ReadFile("/DeviceInfo/mac.conf");
  EXPECT_EQ(IsValidMacText(mac.c_str()), 0);
  // The exact list pins the order: MAC, then address and mask, then replacing the default route,
  // then a 10/8 route through eth0. With DHCP off, no udhcpc line appears.
  std::vector<std::string> commands = Commands(root_, {"ifconfig", "route", "ip route add 10.", "udhcpc"});
  EXPECT_EQ(commands,
            (std::vector<std::string>{"ifconfig eth0 hw ether " + mac, "ifconfig eth0 10.77.9.2 netmask 255.255.255.0",
                                      "route del default", "route add default gw 10.77.9.1 dev eth0",
                                      "ip route add 10.0.0.0/8 dev eth0 metric 10"}));
  EXPECT_EQ(logs_.Count("QualcommIsConnect(0)  UnicomIsConnect(0)"), 1);
}

TEST_F(NetworkTest, RefusedAddressIsNeverPutOnACommandLine) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  root_.WriteFile(kNetConfigFile,
                  R"({"IP":"10.77.9.5;reboot","Netmask":"255.255.255.0","Gateway":"10.77.9.1","DHCP":"false"})");
  ASSERT_EQ(NetworkInit(), 0);
  for (const std::string& line : root_.Journal("shell.log")) {
    EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
    // A refused setting leads to no route command and no address assignment at all; only the
    // refusal is logged.
    EXPECT_EQ(line.rfind("route", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("ifconfig eth0 10.", 0), std::string::npos) << line;
  }
  EXPECT_EQ(logs_.Count("network settings of eth0 refused"), 1);
  // LanNetworkCfg reports the refusal with -1, while NetworkInit above still returned 0.
  EXPECT_EQ(LanNetworkCfg(), -1);
  EXPECT_EQ(IsNetworkReady(), 1);  // the interface keeps the address it has
}

TEST_F(NetworkTest, DhcpLeaseIsStoredAndTheAddressCheckedTwoSecondsLater) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  // The answer is keyed to the exact udhcpc command line. Its output gives the lease, the router
  // and three DNS servers, one of them with ";x" appended.
  Plat_ShellAnswer("udhcpc -t 15 -T 1 -q -A 30 -b -i eth0 -x hostname:Panel", 0,
                   "udhcpc: sending discover\nudhcpc: lease of 10.77.9.2 obtained\nAdding router 10.77.9.1\n"
                   "Adding DNS server 10.77.9.53\nAdding DNS server 10.77.9.54;x\nAdding DNS server 9.9.9.9\n");
  ASSERT_EQ(NetworkInit(), 0);
  EXPECT_EQ(logs_.Count("Got IP from DHCP"), 1);
  EXPECT_EQ(root_.ReadFile(kResolvConfFile), "nameserver 10.77.9.53\nnameserver 9.9.9.9\n");
  cJSON* saved = cJSON_Parse(root_.ReadFile(kNetConfigFile).c_str());
  ASSERT_NE(saved, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(saved, "Gateway")->valuestring, "10.77.9.1");
  EXPECT_STREQ(cJSON_GetObjectItem(saved, "DNS1")->valuestring, "9.9.9.9");
  EXPECT_STREQ(cJSON_GetObjectItem(saved, "DHCP")->valuestring, "true");
  cJSON_Delete(saved);

  // Two seconds after the lease the address is probed; a conflict reconfigures.
  Plat_ShellAnswer("arping 10.77.9.2 -Ieth0 -w 2 -f -D", 1, "");
  // An exit status of 1 from arping counts as the address being taken. Pinning the clock and
  // acknowledging the warning restarts the 2-minute quiet span, so only the lease countdown acts
  // in these passes.
  SetMonotonicSecForTest(1000);
  NetWarningAcknowledge();
  // Two passes issue no probe; the third issues exactly one, so the check comes on the third pass
  // after the lease.
  Passes(2);
  EXPECT_TRUE(Commands(root_, {"arping"}).empty());
  Passes(1);
  EXPECT_EQ(Commands(root_, {"arping"}), std::vector<std::string>{"arping 10.77.9.2 -Ieth0 -w 2 -f -D"});
  EXPECT_EQ(logs_.Count("IP conflict detected for 10.77.9.2, reconfiguring network..."), 1);
  // The conflict reruns udhcpc, so two DHCP client lines are in the journal.
  EXPECT_EQ(Commands(root_, {"udhcpc"}).size(), 2u);
  // One check per lease at most: the countdown is off afterwards.
  Plat_ShellClearAnswers();
  // Five more passes issue no further arping, even with the "taken" answer cleared.
  Passes(5);
  EXPECT_EQ(Commands(root_, {"arping"}).size(), 1u);
}

TEST_F(NetworkTest, FallbackAddressAfterDhcpFailure) {
  const struct {
    int random;
    const char* taken;  // arping pattern answered "taken"
    const char* stored;
    const char* used;
    const char* first_probe;
  } cases[] = {
      {255, nullptr, nullptr, "192.168.248.2", "arping 192.168.248.2 -f -w 4 -D"},
      {0, nullptr, nullptr, "192.168.248.3", "arping 192.168.248.3 -f -w 4 -D"},
      {1, nullptr, nullptr, "192.168.248.4", "arping 192.168.248.4 -f -w 4 -D"},
      {254, "arping 192.168.248.254 *", nullptr, "192.168.248.2", "arping 192.168.248.254 -f -w 4 -D"},
      {9, nullptr, "10.0.0.7", "10.0.248.7", "arping 10.0.248.7 -f -w 4 -D"},
      {9, "arping 10.0.248.7 *", "10.0.0.7\n", "192.168.248.9", "arping 10.0.248.7 -f -w 4 -D"},
      {9, nullptr, "1.2.3", "192.168.248.9", "arping 192.168.248.9 -f -w 4 -D"},
  };
  // Each case gets a fresh TestRoot, so the stored fallback file and the journal start empty.
  for (const auto& c : cases) {
    TestRoot root;
    Plat_ShellClearAnswers();
    if (c.taken) Plat_ShellAnswer(c.taken, 1, "");
    if (c.stored) root.WriteFile(kFallbackAddressFile, c.stored);
    next_random = c.random;
    sleeps.clear();
    ASSERT_EQ(SetIPAddr(), 0) << c.used;
    std::vector<std::string> journal = root.Journal("shell.log");
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal.front(), c.first_probe);
    EXPECT_EQ(journal.end()[-2], std::string("ifconfig eth0 ") + c.used);
    EXPECT_EQ(journal.back(), "route add default gw 192.168.248.1");
    // Exactly one sleep, random * 40 ms, comes before the probes.
    EXPECT_EQ(sleeps, std::vector<long>{c.random * 40L});
    // The file is checked only when nothing was stored or a 192.168.248 address was used; in those
    // cases it now holds the used address.
    if (c.stored == nullptr || std::string(c.used).rfind("192.168.248.", 0) == 0) {
      EXPECT_EQ(root.ReadFile(kFallbackAddressFile), c.used);
    }
  }
  // 10200 ms is 255 * 40, the delay logged in the first case.
  EXPECT_EQ(logs_.Count("DelayTime(10200)"), 1);

  // Every candidate taken: nothing is configured.
  TestRoot root;
  Plat_ShellClearAnswers();
  // A wildcard answer marks every probe as taken: after 100 probes SetIPAddr returns -1, with no
  // configuration and no file written.
  Plat_ShellAnswer("arping *", 1, "");
  EXPECT_EQ(SetIPAddr(), -1);
  EXPECT_EQ(Commands(root, {"arping"}).size(), 100u);
  EXPECT_TRUE(Commands(root, {"ifconfig", "route"}).empty());
  EXPECT_FALSE(root.Exists(kFallbackAddressFile));
}

TEST_F(NetworkTest, MultiFloorUsesItsDhcpClientAndFloorAddresses) {
  const struct {
    uint32_t room;
    const char* first;
  } starts[] = {{1, "10.250.0.12"},   {101, "10.250.0.208"}, {250, "10.250.0.148"},
                {399, "10.250.0.88"}, {400, "10.250.0.28"},  {512, "10.250.0.12"}};
  for (const auto& start : starts) {
    TestRoot root;
    // The room file is JSON followed by a NUL byte, like the saved settings file.
    std::string rooms = R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":0,"RoomNo":)" + std::to_string(start.room) +
                        "}]}" + std::string(1, '\0');
    root.WriteFile(kFloorRoomInfoFile, rooms);
    FloorModeJudge();
    ASSERT_EQ(IsMultiFloorMode(), 1);
    Plat_ShellClearAnswers();
    // Marking the first address as taken makes the generator move on to another one.
    Plat_ShellAnswer(std::string("arping ") + start.first + " *", 1, "");  // the first one is taken
    ASSERT_EQ(GenerateFloorStaticIP(), 0);
    std::vector<std::string> journal = root.Journal("shell.log");
    // Five commands in all; the first sets the taken address.
    ASSERT_EQ(journal.size(), 5u);
    EXPECT_EQ(journal[0], std::string("ifconfig eth0 ") + start.first);
    EXPECT_EQ(journal[2], journal[4]);  // the free one is set again and kept
    EXPECT_NE(journal[2], journal[0]);
  }
  // The range logged for room 101 holds 16368 addresses.
  EXPECT_EQ(logs_.Count("10.250.0.208 - 10.250.63.252, IPCount:16368"), 1);
  // Each case used its own root. The start-up below reads and writes under the fixture's root
  // again, with multi-floor mode still set from the loop.
  Plat_SetRoot(root_.path());

  // Start-up with DHCP in multi-floor mode: the floor DHCP client, then its wait.
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  Plat_ShellClearAnswers();
  // Random 3 gives the logged 120 ms wait, 3 * 40, the same factor as the fallback sleep.
  next_random = 3;
  ASSERT_EQ(NetworkInit(), 0);
  // In multi-floor mode start-up runs the floor DHCP client on a fixed port, then falls back to a
  // static floor address, set twice as in the loop.
  EXPECT_EQ(Commands(root_, {"/customer/Exudhcpc"}),
            std::vector<std::string>{"/customer/Exudhcpc -b -t 60 -T 3 -A 1 -i eth0 -P 51111 -x hostname:QZFloor101"});
  EXPECT_EQ(logs_.Count("wait 120ms"), 1);
  EXPECT_EQ(logs_.Count("Use static IP"), 1);
  EXPECT_EQ(Commands(root_, {"ifconfig eth0 10.250."}).size(), 2u);
}

TEST_F(NetworkTest, QuietPortIsRestartedAndTheFrontLedsBlinkUntilTrafficReturns) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  StaticSettings();
  ASSERT_EQ(NetworkInit(), 0);
  SetMonotonicSecForTest(1000);
  NetWarningAcknowledge();
  // One frame from the peer raises eth0's receive count, and the next pass records the time of
  // last traffic.
  TrafficFromPeer();
  Passes(1);  // traffic: the count is taken
  // At 120 s of silence nothing happens; at 121 s the port is restarted and the warning timer
  // starts, so the span must exceed 120 s.
  SetMonotonicSecForTest(1120);
  Passes(1);  // quiet for 120 s: not yet
  EXPECT_EQ(IsTimeTaskRunning(TIMER_NET_WARNING), 0);
  size_t before = root_.Journal("shell.log").size();
  SetMonotonicSecForTest(1121);
  Passes(1);
  EXPECT_EQ(logs_.Count("No data activity on port for 2 minutes"), 1);
  EXPECT_EQ(logs_.Count("Restarted Ethernet port: eth0"), 1);
  // The restart after the noted journal size is: link down, link up, both DHCP clients killed,
  // then the static address set again.
  EXPECT_EQ(Commands(root_, {"ip link", "killall", "ifconfig eth0 10."}, before),
            (std::vector<std::string>{"ip link set eth0 down", "ip link set eth0 up", "killall udhcpc Exudhcpc",
                                      "ifconfig eth0 10.77.9.2 netmask 255.255.255.0"}));
  EXPECT_EQ(IsTimeTaskRunning(TIMER_NET_WARNING), 1);
  // The countdown is set to 100 and restored after every blink, as checked below.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_NET_WARNING), 100u);

  // Timer 30 blinks LEDs 0-3: on, off, on ...
  for (int expected : {1, 0, 1}) {
    // Each blink sets all four LEDs to the same state, alternating on and off, and re-arms with
    // the same countdown.
    NetWarningBlink();
    for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), expected) << led;
    EXPECT_EQ(GetTimeTaskCountdown(TIMER_NET_WARNING), 100u);
  }
  // Returning traffic ends the warning.
  TrafficFromPeer();
  Passes(1);
  // Traffic seen by a pass stops the timer and leaves every LED off.
  EXPECT_EQ(IsTimeTaskRunning(TIMER_NET_WARNING), 0);
  for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), 0) << led;

  // Neither an acknowledge nor returning traffic comes halfway through a
  // blink, which would light the LEDs again and re-arm over the stop.
  EXPECT_TRUE(WaitsForTheTimersEvent(TIMER_NET_WARNING, NetWarningAcknowledge, TimerAfterCall::kStopped));
  SetMonotonicSecForTest(1200);
  TrafficFromPeer();
  EXPECT_TRUE(WaitsForTheTimersEvent(TIMER_NET_WARNING, [this] { Passes(1); }, TimerAfterCall::kStopped));
  for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), 0) << led;

  // A call-button press acknowledges it as well, and the 2 minutes start again.
  StartTimeTask(TIMER_NET_WARNING, 100);
  LED_SetAllLights(1);
  SetMonotonicSecForTest(2000);
  // The acknowledge stops the timer, clears the LEDs and starts the 2-minute span from 2000, so at
  // 2100 there is no second restart and the count stays at 1.
  NetWarningAcknowledge();
  EXPECT_EQ(IsTimeTaskRunning(TIMER_NET_WARNING), 0);
  EXPECT_EQ(LED_GetState(0), 0);
  SetMonotonicSecForTest(2100);
  Passes(1);
  EXPECT_EQ(logs_.Count("Restarted Ethernet port"), 1);
}

TEST_F(NetworkTest, NoCableAndNoWifiModuleStartsTheWarning) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  StaticSettings();
  ASSERT_EQ(NetworkInit(), 0);
  // Taking the peer down drops eth0's carrier. Without the USB module answer there is no Wi-Fi to
  // change to.
  ASSERT_TRUE(Shell("ip link set eth0peer down"));
  Passes(1);
  // The warning belongs to the standalone door; with the cloud switch on the
  // cloud's own status reports a lost network.
  EXPECT_EQ(IsTimeTaskRunning(TIMER_NET_WARNING), Orvi_IsCloudSupported() ? 0 : 1);
  EXPECT_EQ(GetNetworkMode(), 1);
  // No restart is requested, and the mode stays wired.
  EXPECT_TRUE(RebootCodes(logs_).empty());
}

class MediumTest : public NetworkTest {
 protected:
  // A USB Wi-Fi module and the WPA client on the board.
  void WifiModule() {
    // An empty file stands for the WPA client; only its presence matters.
    root_.WriteFile("/customer/wpa_supplicant", "");
    // The lsusb answer lists a root hub and the module's ID, which the Wi-Fi detection reads.
    Plat_ShellAnswer("lsusb", 0,
                     "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
                     "Bus 001 Device 002: ID 0bda:f179 Realtek Semiconductor Corp.\n");
  }
};

TEST_F(MediumTest, CableBackWhileOnWifiRestartsAfterNineSeconds) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  WifiModule();
  // This route answer supplies the Wi-Fi default gateway that the setup thread logs.
  Plat_ShellAnswer("ip route", 0, "default via 10.77.9.1 dev wlan0\n");
  ASSERT_EQ(SaveWifiInfo("home", "password1"), 0);
  ASSERT_TRUE(Shell("ip link set eth0peer down"));
  // With the cable down at start, start-up chooses Wi-Fi: it loads the driver and writes "wlan0"
  // with its NUL, 6 bytes.
  ASSERT_EQ(NetworkInit(), 0);
  // Wi-Fi setup continues on a thread, so the test waits for its log line before reading the
  // state.
  ASSERT_TRUE(WaitLogged("WiFi default gateway set: 10.77.9.1"));
  EXPECT_STREQ(GetNetInterface(), "wlan0");
  EXPECT_EQ(GetNetworkMode(), 0);
  EXPECT_FALSE(Commands(root_, {"insmod /dev/rtl8188f.ko"}).empty());
  EXPECT_EQ(root_.ReadFile(kEtherNameFile), std::string("wlan0", 6));

  ASSERT_TRUE(Shell("ip link set eth0peer up"));
  // With the cable back, eight passes request nothing and the ninth requests a restart with the
  // code below.
  Passes(8);
  EXPECT_TRUE(RebootCodes(logs_).empty());
  Passes(1);
  EXPECT_EQ(RebootCodes(logs_), std::vector<std::string>{"1262"});
  EXPECT_EQ(logs_.Count("Change to Wired"), 1);
  std::vector<std::string> last =
      Commands(root_, {"killall wpa_supplicant", "killall udhcp", "killall hostapd", "ifconfig wlan0"});
  ASSERT_GE(last.size(), 3u);
  // Before the restart, the WPA client, then its DHCP client, then wlan0 are stopped, in that
  // order.
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{"killall wpa_supplicant", "killall udhcpc", "ifconfig wlan0 down"}));
}

TEST_F(MediumTest, CableBackWhileAccessPointRestartsAfterThirtyOneSeconds) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  WifiModule();
  ASSERT_TRUE(Shell("ip link set eth0peer down"));
  ASSERT_EQ(NetworkInit(), 0);
  // The access-point name buffer is written with a 33-byte limit.
  snprintf(dev_wf_get_ap_ssid(), 33, "%s", "Panel-AP");
  ASSERT_EQ(StartWifiAP(), 0);
  ASSERT_TRUE(Shell("ip link set eth0peer up"));
  // In access-point mode the wait is 31 passes: 30 request nothing.
  Passes(30);
  EXPECT_TRUE(RebootCodes(logs_).empty());
  Passes(1);
  EXPECT_EQ(RebootCodes(logs_), std::vector<std::string>{"1274"});
  std::vector<std::string> last =
      Commands(root_, {"killall wpa_supplicant", "killall udhcp", "killall hostapd", "ifconfig wlan0"});
  // Access-point teardown stops hostapd, then wlan0, then the DHCP server.
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{"killall hostapd", "ifconfig wlan0 down", "killall udhcpd"}));
}

TEST_F(MediumTest, CableLostChangesToWifiOnceOrRestartsWithoutAStoredNetwork) {
  if (!PrivateEth0()) GTEST_SKIP() << "needs root for a private network";
  WifiModule();
  // The stored network is only in the Wi-Fi conf file, and the static settings keep start-up on
  // the cable.
  root_.WriteFile(kWifiConfFile, "[WifiSetting]\nWifiSSID=home\nWifiPWD=password1\n");
  StaticSettings();
  ASSERT_EQ(NetworkInit(), 0);
  ASSERT_EQ(GetNetworkMode(), 1);
  // Started on the cable, the stored network was not loaded: a restart brings the board up on Wi-Fi.
  ASSERT_TRUE(Shell("ip link set eth0peer down"));
  // On the ninth pass without carrier, "Change to Wifi " is logged with no network name and a
  // restart is requested.
  Passes(8);
  EXPECT_TRUE(RebootCodes(logs_).empty());
  Passes(1);
  EXPECT_EQ(logs_.Count("Change to Wifi "), 1);
  EXPECT_EQ(RebootCodes(logs_), std::vector<std::string>{"1412"});

  // With the network loaded the board changes to Wi-Fi itself, once.
  Plat_ShellAnswer("ip route", 0, "default via 10.77.9.1 dev wlan0\n");
  // SaveWifiInfo loads the network, so the next change happens in place, without a restart.
  ASSERT_EQ(SaveWifiInfo("home", "password1"), 0);
  // Nine passes again, the same count as the restart case.
  Passes(9);
  EXPECT_EQ(logs_.Count("Change to Wifi home"), 1);
  ASSERT_TRUE(WaitLogged("WiFi default gateway set: 10.77.9.1"));
  EXPECT_STREQ(GetNetInterface(), "wlan0");
  EXPECT_EQ(GetNetworkMode(), 0);
  // Twelve more passes without carrier bring no further change and no further restart; the count
  // of 2 includes the earlier "Change to Wifi " line.
  Passes(12);
  EXPECT_EQ(logs_.Count("Change to Wifi"), 2);
  EXPECT_EQ(RebootCodes(logs_).size(), 1u);
}

TEST_F(NetworkTest, MonitorGetsTheNetworkSettings) {
  MonitorPeer monitor;
  // The peer needs root; the test is skipped otherwise.
  if (!monitor.Start()) GTEST_SKIP() << "needs root for a private network";
  // The file has only Gateway and DHCP, so the reply's IP and netmask come from the interface.
  root_.WriteFile(kNetConfigFile, R"({"Gateway":"10.77.5.9","DHCP":"false"})");
  sockaddr_in to = MonitorPeer::Address(kMonitorAddress, kComUnicastPort);
  const struct {
    const char* route;
    const char* gateway;
  } cases[] = {{"default via 10.77.5.254 dev eth0\n", "10.77.5.254"}, {"", "10.77.5.9"}};
  for (const auto& c : cases) {
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("ip route", 0, c.route);
    // The reply goes out as command 71. Its gateway comes from the route answer when that has a
    // default line, otherwise from the file.
    ASSERT_EQ(HandleGetNetInfoEvent(&to), 0);
    PeerFrame frame;
    ASSERT_TRUE(monitor.ReceiveCommand(71, &frame));
    ASSERT_FALSE(frame.body.empty());
    // The body ends with a NUL byte, like the saved files.
    EXPECT_EQ(frame.body.back(), '\0');
    cJSON* reply = cJSON_Parse(frame.body.c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(reply, "IP")->valuestring, kDoorAddress);
    EXPECT_STREQ(cJSON_GetObjectItem(reply, "Netmask")->valuestring, "255.255.255.0");
    EXPECT_STREQ(cJSON_GetObjectItem(reply, "Gateway")->valuestring, c.gateway);
    EXPECT_STREQ(cJSON_GetObjectItem(reply, "DHCP")->valuestring, "false");
    EXPECT_NE(cJSON_GetObjectItem(reply, "RTSP"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(reply, "Main"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(reply, "Sub"), nullptr);
    cJSON_Delete(reply);
  }
}

TEST_F(NetworkTest, SmallHelpers) {
  // The TFTP drop starts once per boot.
  StartTftpServer();
  // The second call issues nothing, so the kill and the start appear once.
  StartTftpServer();
  EXPECT_EQ(root_.Journal("shell.log"),
            (std::vector<std::string>{"killall udpsvd", "udpsvd -vE 0 69 tftpd -c /dev/ &"}));

  // Default gateway: the first "default" line with a digit after its first 7 characters.
  const struct {
    const char* routes;
    int result;
    const char* gateway;
  } routes[] = {{"default via 192.168.1.1 dev eth0 proto dhcp\n", 0, "192.168.1.1"},
                {"10.0.0.0/8 dev eth0\ndefault dev ppp proto x\ndefault via 10.0.0.1 dev eth0\n", 0, "10.0.0.1"},
                {"10.0.0.0/8 via 10.0.0.2 dev eth0\n", -1, ""}};
  // The "default dev ppp" line is skipped because no digit follows its first 7 characters. With no
  // default line at all the result is -1 and the buffer stays empty.
  for (const auto& r : routes) {
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("ip route", 0, r.routes);
    char gateway[40] = "";
    EXPECT_EQ(GetDefaultGateway(gateway, sizeof(gateway)), r.result) << r.routes;
    EXPECT_STREQ(gateway, r.gateway);
  }

  // resolv.conf: only valid addresses are written; reading skips comments.
  EXPECT_EQ(WriteResolvConf("8.8.8.8", "1.1.1.1\nnameserver 6.6.6.6"), 0);
  EXPECT_EQ(root_.ReadFile(kResolvConfFile), "nameserver 8.8.8.8\n");
  root_.WriteFile(kResolvConfFile,
                  "# made by hand\n\nsearch local\nnameserver 9.9.9.9\nnameserver 1.0.0.1\n"
                  "nameserver 7.7.7.7\n");
  char dns[32], dns1[32];
  // Comment, blank and search lines are skipped; the first two nameservers are taken and the third
  // is ignored.
  EXPECT_EQ(ReadResolvConf(dns, sizeof(dns), dns1, sizeof(dns1)), 0);
  EXPECT_STREQ(dns, "9.9.9.9");
  EXPECT_STREQ(dns1, "1.0.0.1");

  // Before the network is set up nothing is reconfigured; the defaults come back.
  root_.WriteFile(kNetConfigFile, R"({"DHCP":"false"})");
  root_.WriteFile(kWlanConfigFile, R"({"DHCP":"false"})");
  // The call returns -1 before set-up, yet both settings files are removed and DHCP reads as on
  // again.
  EXPECT_EQ(RestoreNetworkDefault(), -1);
  EXPECT_FALSE(root_.Exists(kNetConfigFile));
  EXPECT_FALSE(root_.Exists(kWlanConfigFile));
  EXPECT_EQ(IsDhcpEnabled(), 1);
}
