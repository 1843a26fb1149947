// The door station's radio operations: the scan and interface texts, the
// radiotap header check, channels through the runner, and the sniffer thread
// on a veth "wlan0" that frames are injected into from its peer.
#include "orvi/cloud/OrviWifiRadio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "WaitUntil.h"
#include "Common/NetWork.h"
#include "Common/NetWorkState.h"
#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "platform/HostControl.h"

namespace {

// Builds one cell of an `iwlist` scan: the cell number is i + 1 and the BSSID's last byte is i, so
// Cell(1, ...) gives bssid[5] == 0x01. Both Channel lines carry the same number, while Frequency
// always reads 2.437 GHz whatever the channel.
std::string Cell(int i, const std::string& essid, int channel, const char* quality = "70/100") {
  char text[512];
  snprintf(text, sizeof(text),
           "          Cell %02d - Address: 02:00:00:00:00:%02X\n"
           "                    Channel:%d\n"
           "                    Frequency:2.437 GHz (Channel %d)\n"
           "                    Quality=%s  Signal level=-50 dBm\n"
           "                    ESSID:\"%s\"\n",
           i + 1, i, channel, channel, quality, essid.c_str());
  return text;
}

// SetUp starts each case with no scripted shell answers and the wifi hooks registered. TearDown
// turns the sniffer off, drops the answers and puts the door back to a wired network, so no case
// inherits another's radio or network state.
class OrviWifiRadio : public ::testing::Test {
 protected:
  void SetUp() override {
    Plat_ShellClearAnswers();
    Orvi_RegisterWifiHooks();
  }
  void TearDown() override {
    wf_sniffer_set(0, nullptr);
    Plat_ShellClearAnswers();
    NetSetWiredActive(1);
    NetSetConfiguredType(kNetTypeWired);
  }
  TestRoot root_;
};

// Stopping the provisioning access point ends hostapd and udhcpd, in that
// order, and leaves eth0 up; a wired door has no access point to stop.
TEST_F(OrviWifiRadio, StoppingTheAccessPointLeavesEth0Up) {
  // Each case gives the wired flag, the expected return, the shell commands expected from this
  // call, and the configured type left afterwards. Wired: -2, no command, and the type stays
  // access point. Wireless: 0, both killalls, and the type becomes wifi client.
  struct Case {
    int wired;
    int result;
    std::vector<std::string> journal;
    int type;
  } cases[] = {
      {1, -2, {}, kNetTypeAccessPoint},
      {0, 0, {"killall hostapd", "killall udhcpd"}, kNetTypeWifiClient},
  };
  for (const Case& c : cases) {
    // The journal is shared by the whole case, so only the lines past this count belong to this
    // iteration's wf_ap_stop call.
    const size_t before = root_.Journal("shell.log").size();
    NetSetWiredActive(c.wired);
    NetSetConfiguredType(kNetTypeAccessPoint);
    EXPECT_EQ(c.result, wf_ap_stop()) << c.wired;
    std::vector<std::string> journal = root_.Journal("shell.log");
    EXPECT_EQ(c.journal, std::vector<std::string>(journal.begin() + static_cast<long>(before), journal.end()))
        << c.wired;
    EXPECT_EQ(c.type, NetGetConfiguredType()) << c.wired;
  }
}

// 23 cells go in (indices 0 to 22) and the first 20 come out, so the last entry is cell index 19,
// "ap19". The SSID with spaces keeps all 11 characters. The quotient truncates: 7000 / 101 is
// 69.3, giving 69, and 3500 / 71 is 49.3, giving 49.
TEST_F(OrviWifiRadio, ScanKeepsTwentyAccessPointsAndWholeSsids) {
  std::string out = "wlan0     Scan completed :\n";
  out += Cell(0, "my home net", 6);
  out += Cell(1, "plain", 11, "35/70");
  for (int i = 2; i < 23; ++i) out += Cell(i, "ap" + std::to_string(i), 1);
  Plat_ShellAnswer("iwlist wlan0 scan", 0, out);
  ApInfo* table = nullptr;
  uint32_t num = 0;
  ASSERT_EQ(0, wf_all_ap_scan(&table, &num));
  ASSERT_EQ(20u, num);
  EXPECT_STREQ("my home net", table[0].ssid);
  EXPECT_EQ(11, table[0].ssid_len);
  EXPECT_EQ(6, table[0].channel);
  EXPECT_EQ(69, table[0].rssi);  // 70 x 100 / 101
  EXPECT_EQ(49, table[1].rssi);  // 35 x 100 / 71
  EXPECT_EQ(0x01, table[1].bssid[5]);
  EXPECT_STREQ("ap19", table[19].ssid);
  // A null table pointer is refused with -2.
  EXPECT_EQ(-2, wf_all_ap_scan(nullptr, &num));
}

// The header length sits little-endian in bytes 2 and 3. The frame starts at that length only for
// version 0, a length of at least 8, and at least one byte after the header. For example, the
// 14-byte packet with length 12 gives 12, while length 9 in a 9-byte packet leaves nothing behind
// the header and gives -1.
TEST_F(OrviWifiRadio, RadiotapHeaderIsChecked) {
  struct Case {
    std::vector<uint8_t> packet;
    int offset;
  } cases[] = {
      {{0, 0, 8, 0, 0, 0, 0, 0, 0x80}, 8},
      {{0, 0, 12, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x08, 0x01}, 12},
      {{1, 0, 8, 0, 0, 0, 0, 0, 0x80}, -1},     // version 1
      {{0, 0, 4, 0, 0, 0, 0, 0, 0x80}, -1},     // shorter than a header
      {{0, 0, 9, 0, 0, 0, 0, 0, 0x80}, -1},     // nothing behind the header
      {{0, 0, 0xff, 0xff, 0, 0, 0, 0, 0}, -1},  // past the packet
      {{0, 0, 8}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.offset, Orvi_RadiotapFrameOffset(c.packet.data(), c.packet.size())) << c.packet.size();
  }
}

TEST_F(OrviWifiRadio, AddressesAndChannels) {
  NwIp ip;
  ASSERT_EQ(0, wf_get_ip(1, &ip));
  EXPECT_STREQ("192.168.1.1", ip.ip);
  EXPECT_STREQ("192.168.1.1", ip.gw);
  struct Case {
    const char* text;
    int ret;
    const char* ip;
    const char* mask;
  } cases[] = {
      {"wlan0 Link encap:Ethernet\n inet addr:192.168.3.7  Bcast:192.168.3.255  Mask:255.255.255.0\n", 0,
       "192.168.3.7", "255.255.255.0"},
      {"wlan0: flags=4163<UP>\n        inet 10.1.2.3  netmask 255.0.0.0  broadcast 10.255.255.255\n", 0, "10.1.2.3",
       "255.0.0.0"},
      {"wlan0 Link encap:Ethernet\n", -1, "", ""},
  };
  for (const Case& c : cases) {
    NwIp out;
    // Zeroed first so that the failing case can be checked as empty strings, which shows the
    // parser writes nothing on failure.
    memset(&out, 0, sizeof(out));
    EXPECT_EQ(c.ret, Orvi_ParseIfconfig(c.text, &out)) << c.text;
    EXPECT_STREQ(c.ip, out.ip);
    EXPECT_STREQ(c.mask, out.mask);
  }
  ASSERT_EQ(0, wf_set_cur_channel(6));
  auto journal = root_.Journal("shell.log");
  bool set = false;
  // Searched as a substring anywhere in the journal, so extra text around the command does not
  // matter.
  for (const auto& line : journal) set = set || line.find("iwconfig wlan0 channel 6") != std::string::npos;
  EXPECT_TRUE(set);
  uint8_t channel = 0;
  ASSERT_EQ(0, wf_get_cur_channel(&channel));
  EXPECT_EQ(6, channel);  // no answer: the remembered one
  // Once the radio answers, its "(Channel 11)" wins over the remembered 6.
  Plat_ShellAnswer("iwlist wlan0 channel", 0, "wlan0  Current Frequency:2.462 GHz (Channel 11)\n");
  ASSERT_EQ(0, wf_get_cur_channel(&channel));
  EXPECT_EQ(11, channel);
}

// OnFrame runs on the sniffer thread while the test reads the frames, so every access to g_frames
// takes this mutex.
std::mutex g_mutex;
std::vector<std::vector<uint8_t>> g_frames;
// Copies the len bytes so they can be inspected after the callback returns.
void OnFrame(const uint8_t* frame, uint16_t len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frames.emplace_back(frame, frame + len);
}
size_t Frames() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_frames.size();
}

// A raw packet socket bound to one interface: what it sends leaves through that veth end and
// arrives on its peer. Returns -1 when bind fails.
int Injector(const char* ifname) {
  int sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// The version byte is settable so that a header with the wrong version can be built.
std::vector<uint8_t> Radiotap(std::vector<uint8_t> frame, uint8_t version = 0) {
  // An 8-byte header without present fields, then the frame.
  std::vector<uint8_t> p(8 + frame.size(), 0);
  p[0] = version;
  p[2] = 8;
  std::copy(frame.begin(), frame.end(), p.begin() + 8);
  return p;
}

TEST_F(OrviWifiRadio, SnifferHandsOnFramesOfWlan0Only) {
  // Creating veth pairs needs root. wlan0peer feeds the sniffed wlan0, and oth1 feeds oth0, an
  // interface the sniffer must ignore.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for veth pairs";
  ASSERT_EQ(0, system("ip link add wlan0 type veth peer name wlan0peer && ip link add oth0 type veth peer name "
                      "oth1 && for l in wlan0 wlan0peer oth0 oth1; do ip link set $l up; done"));
  g_frames.clear();
  ASSERT_EQ(0, wf_sniffer_set(1, OnFrame));
  // A second enable while running succeeds and starts no second thread.
  EXPECT_EQ(0, wf_sniffer_set(1, OnFrame));  // already on: no second thread
  EXPECT_EQ(1, Orvi_SnifferRunning());
  int phone = Injector("wlan0peer");
  int stranger = Injector("oth1");
  ASSERT_GE(phone, 0);
  ASSERT_GE(stranger, 0);
  std::vector<uint8_t> big(1432, 0x5a);
  big[0] = 0x08;
  big[1] = 0x01;
  // The sniffer thread may still be binding: send until the first frame shows.
  auto marker = Radiotap({0x08, 0x02, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0});
  // The marker is resent every 20 ms until the callback has recorded something, so later sends do
  // not race the thread's setup.
  ASSERT_TRUE(WaitUntil([&] {
    send(phone, marker.data(), marker.size(), 0);
    usleep(20000);
    return Frames() > 0;
  }));
  auto other = Radiotap({0x80, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0});
  ASSERT_EQ(static_cast<ssize_t>(other.size()), send(stranger, other.data(), other.size(), 0));
  // Version 1 with a first frame byte of 0x88, which must never be handed on.
  auto bad = Radiotap({0x88, 0x01, 0, 0}, 1);
  send(phone, bad.data(), bad.size(), 0);
  auto packet = Radiotap(big);
  ASSERT_EQ(static_cast<ssize_t>(packet.size()), send(phone, packet.data(), packet.size(), 0));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return !g_frames.empty() && g_frames.back().size() == 1432;
  }));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The callback receives exactly the bytes after the radiotap header: the frame without its
    // 8-byte prefix.
    EXPECT_EQ(big, g_frames.back());
    // First bytes 0x80 and 0x88 mark the frame sent on oth1 and the bad-version frame. Neither may
    // have been delivered.
    for (const auto& f : g_frames) {
      EXPECT_NE(0x80, f[0]) << "a frame of another interface";
      EXPECT_NE(0x88, f[0]) << "a frame with a bad radiotap version";
    }
  }
  ASSERT_EQ(0, wf_sniffer_set(0, nullptr));
  EXPECT_EQ(0, Orvi_SnifferRunning());
  // After disabling, Orvi_TakeSnifferDisabled reports 1.
  EXPECT_EQ(1, Orvi_TakeSnifferDisabled());
  close(phone);
  close(stranger);
  // Deleting one end of a veth pair removes its peer too.
  system("ip link del wlan0; ip link del oth0");
}

// The work mode is the radio's own ("Mode:" of iwconfig, any case); the MAC
// that of the interface the door's network runs on, whatever the SDK's mode
// argument: a wired door reports eth0's.
TEST_F(OrviWifiRadio, WorkModeFromTheRadioAndTheMacOfTheNetworkInterface) {
  // Not wired, so the mode comes from the scripted iwconfig text.
  NetSetWiredActive(0);
  struct Case {
    const char* iwconfig;
    int mode;
  } cases[] = {
      {"wlan0     IEEE 802.11  ESSID:off/any\n          Mode:Master  Frequency:2.437 GHz\n", WF_MODE_AP},
      {"wlan0     IEEE 802.11\n          Mode:monitor  Frequency:2.437 GHz\n", WF_MODE_SNIFFER},
      {"wlan0     IEEE 802.11\n          Mode:Managed  Access Point: Not-Associated\n", WF_MODE_STATION},
      {"wlan0     no wireless extensions.\n", WF_MODE_STATION},
  };
  for (const Case& c : cases) {
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("iwconfig wlan0", 0, c.iwconfig);
    int mode = -1;
    EXPECT_EQ(0, wf_wk_mode_get(&mode));
    EXPECT_EQ(c.mode, mode) << c.iwconfig;
  }
  // A wired door is a station whatever the radio says.
  NetSetWiredActive(1);
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("iwconfig wlan0", 0, "Mode:Master\n");
  int mode = -1;
  EXPECT_EQ(0, wf_wk_mode_get(&mode));
  EXPECT_EQ(WF_MODE_STATION, mode);

  // Each interface's HWaddr ends in its position plus one: wlan0 01, eth0 02, eth1 03. The table
  // below picks only the first two.
  const char* interfaces[] = {"wlan0", "eth0", "eth1"};
  for (int i = 0; i < 3; ++i) {
    char text[160];
    snprintf(text, sizeof(text), "%s      Link encap:Ethernet  HWaddr 02:00:00:0a:0b:%02x\n          inet addr:10.0.0.2\n",
             interfaces[i], i + 1);
    Plat_ShellAnswer(std::string("ifconfig ") + interfaces[i], 0, text);
  }
  struct MacCase {
    int wired;
    int argument;  // the SDK's mode: 0 station (its one caller), 1 access point
    int last;      // the interface's last MAC byte: 1 wlan0, 2 eth0
  } macs[] = {{0, 0, 1}, {0, 1, 1}, {1, 0, 2}, {1, 1, 2}};
  for (const MacCase& c : macs) {
    NetSetWiredActive(c.wired);
    uint8_t mac[6] = {0};
    EXPECT_EQ(0, wf_get_mac(c.argument, mac)) << c.wired << " " << c.argument;
    EXPECT_EQ(0x0b, mac[4]);
    EXPECT_EQ(c.last, mac[5]) << c.wired << " " << c.argument;
  }
  // A null MAC buffer is refused with -2.
  EXPECT_EQ(-2, wf_get_mac(0, nullptr));
  NetSetWiredActive(0);
  Plat_ShellClearAnswers();
  // An ifconfig answer without an HWaddr gives -1.
  Plat_ShellAnswer("ifconfig wlan0", 0, "wlan0     Link encap:Ethernet\n");
  uint8_t mac[6];
  EXPECT_EQ(-1, wf_get_mac(0, mac));
}

}  // namespace
