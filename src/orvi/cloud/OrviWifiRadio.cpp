// The door station's radio operations for Wi-Fi provisioning.
#include "orvi/cloud/OrviWifiRadio.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "Common/NetWork.h"
#include "orvi/OrviCloud.h"
#include "orvi/cloud/OrviSystemHooks.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "platform/Shell.h"

namespace {

constexpr const char* kWlan = "wlan0";
// Large enough for any frame the schemes use (lengths up to about 1.5 KB):
// a shorter buffer would cut frames and give the length decoders wrong values.
constexpr size_t kSnifferBuffer = 2048;

std::mutex scan_lock;
ApInfo scan_table[kScanMax];
std::atomic<uint32_t> remembered_channel{1};

std::mutex sniffer_lock;  // start and stop
std::atomic<WfSnifferCb> sniffer_cb{nullptr};
std::atomic<int> sniffer_status{0};
std::atomic<int> sniffer_disabled{0};
std::thread sniffer_thread;

bool Wired() { return GetNetworkMode() != 0; }

// Runs until RadioSniffer clears sniffer_status or the callback is cleared, handing each captured
// 802.11 frame to the callback. On any socket setup failure it clears the callback and returns at
// once.
void SnifferThread() {
  printf("Sniffer Thread Create\r\n");
  int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (sock < 0) {
    printf("Sniffer Socket Alloc Fails %d %s\r\n", errno, strerror(errno));
    sniffer_cb = nullptr;
    return;
  }
  // A packet socket is restricted to one interface by binding its index
  // (SO_BINDTODEVICE does not restrict packet sockets).
  sockaddr_ll ll;
  memset(&ll, 0, sizeof(ll));
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  // if_nametoindex returns 0 for an unknown interface, so a missing wlan0 takes the same failure
  // path as a failed bind.
  ll.sll_ifindex = static_cast<int>(if_nametoindex(kWlan));
  if (ll.sll_ifindex == 0 || bind(sock, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
    printf("Sniffer Socket Alloc Fails %d %s\r\n", errno, strerror(errno));
    close(sock);
    sniffer_cb = nullptr;
    return;
  }
  // Static so the 2 KB buffer is not on the thread's stack. At most one sniffer thread exists,
  // because RadioSniffer starts one only when the status changes from 0 to 1 and joins it on the
  // way back.
  static uint8_t buf[kSnifferBuffer];
  while (sniffer_cb.load() != nullptr && sniffer_status.load() == 1) {
    pollfd pfd = {sock, POLLIN, 0};
    // The 200 ms timeout bounds how long a disable waits in join before the loop re-checks
    // sniffer_status.
    if (poll(&pfd, 1, 200) <= 0) continue;
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n <= 0) continue;
    // Skips the radiotap header: a 300-byte capture with a 26-byte header reaches the callback as
    // 274 bytes starting at buf + 26.
    int at = Orvi_RadiotapFrameOffset(buf, static_cast<size_t>(n));
    if (at < 0) continue;
    // Loaded once into a local so a concurrent clear between the check and the call cannot make
    // the call go through null.
    WfSnifferCb cb = sniffer_cb.load();
    if (cb != nullptr) cb(buf + at, static_cast<uint16_t>(n - at));
  }
  sniffer_cb = nullptr;
  close(sock);
  printf("Sniffer Proc Finish\r\n");
  fflush(stdout);
}

// Returns -2 on null outputs and -1 when iwlist cannot run. The shared table is zeroed first so
// entries from an earlier, longer scan are not returned again.
int RadioScan(ApInfo** table, uint32_t* num) {
  if (table == nullptr || num == nullptr) return -2;
  std::lock_guard<std::mutex> lock(scan_lock);
  memset(scan_table, 0, sizeof(scan_table));
  std::string out;
  if (Plat_Exec({"iwlist", kWlan, "scan"}, &out) < 0) {
    printf("popen fails\r\n");
    return -1;
  }
  printf("WIFI Scan AP Begin\r\n");
  int count = Orvi_ParseScan(out, scan_table, kScanMax);
  for (int i = 0; i < count; ++i) {
    const ApInfo& ap = scan_table[i];
    printf("index:%d bssid:%02X-%02X-%02X-%02X-%02X-%02X RSSI:%d SSID:%s\r\n", i, ap.bssid[0], ap.bssid[1],
           ap.bssid[2], ap.bssid[3], ap.bssid[4], ap.bssid[5], ap.rssi, ap.ssid);
  }
  printf("WIFI Scan AP End\r\n");
  *table = scan_table;
  *num = static_cast<uint32_t>(count);
  return 0;
}

// Nothing to free: RadioScan hands out the static table, and the next scan overwrites it.
int RadioRelease(ApInfo*) { return 0; }

int RadioSetChannel(uint8_t channel) {
  Orvi_ExecCmd({"iwconfig", kWlan, "channel", std::to_string(channel)});
  // Remembered even though the iwconfig result is not checked; RadioGetChannel falls back to this
  // value.
  remembered_channel = channel;
  printf("WIFI Set Channel:%d\r\n", channel);
  return 0;
}

int RadioGetChannel(uint8_t* channel) {
  if (channel == nullptr) return -2;
  std::string out;
  if (Plat_Exec({"iwlist", kWlan, "channel"}, &out) < 0) return -1;
  // Starts from the remembered channel and keeps it unless the output holds " (Channel N)" with N
  // in 1..14, e.g. "(Channel 6)" gives 6.
  int value = static_cast<int>(remembered_channel.load());
  size_t at = out.find(" (Channel ");
  int parsed = 0;
  if (at != std::string::npos && sscanf(out.c_str() + at, " (Channel %d)", &parsed) == 1 && parsed >= 1 &&
      parsed <= 14) {
    value = parsed;
  }
  *channel = static_cast<uint8_t>(value);
  printf("WIFI Get Curr Channel:%d\r\n", value);
  return 0;
}

int RadioSniffer(int on, WfSnifferCb cb) {
  std::lock_guard<std::mutex> lock(sniffer_lock);
  int status = on ? 1 : 0;
  // A request for the current state returns 0 without touching the callback or the thread.
  if (status == sniffer_status.load()) {
    printf("Already in status %d\r\n", status);
    return 0;
  }
  if (status == 1) {
    if (cb == nullptr) return -2;
    IPC_APP_Notify_Event(1);
    printf("Enable Sniffer\r\n");
    wf_wk_mode_set(WF_MODE_SNIFFER);
    // The callback and status must be set before the thread starts, since its loop exits
    // immediately unless both are set.
    sniffer_cb = cb;
    sniffer_status = 1;
    sniffer_thread = std::thread(SnifferThread);
    printf("Enable Qrcode\r\n");
  } else {
    printf("Disable Sniffer\r\n");
    // Clearing the status first lets the thread leave its loop within one poll period, so join
    // returns. Station mode is restored only after no more frames can be delivered.
    sniffer_status = 0;
    if (sniffer_thread.joinable()) sniffer_thread.join();
    sniffer_cb = nullptr;
    wf_wk_mode_set(WF_MODE_STATION);
    printf("Disable Qrcode\r\n");
    sniffer_disabled = 1;
  }
  fflush(stdout);
  return 0;
}

int RadioGetIp(int mode, NwIp* ip) {
  if (ip == nullptr) return -2;
  // Mode 1 reports the fixed access-point address. Otherwise ifconfig is parsed, and *ip stays
  // unchanged when it has no IPv4 address, though 0 is still returned.
  if (mode == 1) {
    snprintf(ip->ip, sizeof(ip->ip), "%s", kApAddress);
    snprintf(ip->mask, sizeof(ip->mask), "%s", "255.255.255.0");
    snprintf(ip->gw, sizeof(ip->gw), "%s", kApAddress);
    return 0;
  }
  std::string out;
  Plat_Exec({"ifconfig", Wired() ? "eth0" : kWlan}, &out);
  Orvi_ParseIfconfig(out, ip);
  return 0;
}

int RadioCountryCode(const char* code) {
  printf("Set Country Code:%s\r\n", code != nullptr ? code : "");
  return 0;
}

// Aggregate initialisation is positional, so this order must match the field order of WfRadioOps.
const WfRadioOps kRadio = {RadioScan,  RadioRelease, RadioSetChannel, RadioGetChannel,
                           RadioSniffer, RadioGetIp,   RadioCountryCode};

// The dotted text behind key (at most 15 characters), if the output has it.
bool Field(const std::string& text, const char* key, char out[16]) {
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  char value[16] = "";
  // %15s stops at the first blank and leaves room for the terminator. The result goes into out
  // only on success, so a failed lookup leaves out as it was.
  if (sscanf(text.c_str() + at + strlen(key), "%15s", value) != 1) return false;
  memcpy(out, value, 16);
  return true;
}

}  // namespace

void Orvi_RegisterWifiRadio() { wf_radio_register(&kRadio); }

int Orvi_ParseScan(const std::string& text, ApInfo* table, int max) {
  std::istringstream lines(text);
  std::string line;
  // -1 means no cell has been seen yet, so lines before the first " - Address: " line are ignored.
  int count = -1;
  while (std::getline(lines, line)) {
    if (line.size() > 255) line.resize(255);
    size_t at = line.find(" - Address: ");
    if (at != std::string::npos) {
      // With max 20, the 21st address line stops parsing, leaving 20 entries.
      if (count + 1 >= max) {
        printf("Reach Max Record\r\n");
        break;
      }
      ++count;
      memset(&table[count], 0, sizeof(ApInfo));
      unsigned int b[6];
      // 12 is the length of " - Address: ". A malformed address leaves the bssid zeroed but still
      // counts the entry.
      if (sscanf(line.c_str() + at + 12, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
        for (int i = 0; i < 6; ++i) table[count].bssid[i] = static_cast<uint8_t>(b[i]);
      }
      continue;
    }
    if (count < 0) continue;
    ApInfo& ap = table[count];
    int q = 0;
    int qmax = 0;
    if ((at = line.find("Quality=")) != std::string::npos &&
        sscanf(line.c_str() + at + 8, "%d/%d", &q, &qmax) == 2 && q >= 0 && qmax > 0 && q <= qmax) {
      // Quality is scaled to a percentage: "Quality=70/70" gives 7000/71 = 98.
      ap.rssi = static_cast<int8_t>(q * 100 / (qmax + 1));
    }
    int ch = 0;
    if ((at = line.find("(Channel ")) != std::string::npos && sscanf(line.c_str() + at + 9, "%d)", &ch) == 1 &&
        ch >= 0 && ch <= 255) {
      ap.channel = static_cast<uint8_t>(ch);
    }
    if ((at = line.find("ESSID:\"")) != std::string::npos) {
      size_t begin = at + 7;
      size_t end = line.rfind('"');
      // The SSID runs from after the opening quote to the last quote on the line, or to the end of
      // the line without one, capped at 32 bytes. For example, ESSID:"My Net" gives 6.
      size_t n = end != std::string::npos && end >= begin ? end - begin : line.size() - begin;
      if (n > 32) n = 32;
      memcpy(ap.ssid, line.data() + begin, n);
      ap.ssid[n] = '\0';
      ap.ssid_len = static_cast<uint8_t>(n);
    }
  }
  return count + 1;
}

int Orvi_RadiotapFrameOffset(const uint8_t* packet, size_t len) {
  if (packet == nullptr || len < 8 || packet[0] != 0) return -1;
  // The radiotap header length is little-endian in bytes 2 and 3: bytes 00 00 12 00 give 18.
  size_t header = static_cast<size_t>(packet[2] | packet[3] << 8);
  if (header < 8 || header >= len) return -1;
  return static_cast<int>(header);
}

int Orvi_ParseIfconfig(const std::string& text, NwIp* ip) {
  NwIp found;
  memset(&found, 0, sizeof(found));
  // Tries the "inet addr:" layout first, then "inet ". The record is written only at the end, so a
  // failure leaves *ip untouched.
  if (!Field(text, "inet addr:", found.ip) && !Field(text, "inet ", found.ip)) return -1;
  if (found.ip[0] == '\0') return -1;
  if (!Field(text, "netmask ", found.mask)) Field(text, "Mask:", found.mask);
  // The broadcast address is what ends up in the gw field.
  if (!Field(text, "broadcast ", found.gw)) Field(text, "Bcast:", found.gw);
  *ip = found;
  return 0;
}

int Orvi_SnifferRunning() { return sniffer_status.load(); }

// exchange reads and clears the flag in one step, so each disable is reported once.
int Orvi_TakeSnifferDisabled() { return sniffer_disabled.exchange(0); }
