// Addressing of the active interface: the static settings, the DHCP client
// and, when DHCP fails, a self-chosen address with duplicate-address probing
// (192.168.248.0/24, or 10.250.0.0/18 in multi-floor mode).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "FileUtil.h"
#include "Floor/FloorConfig.h"
#include "NetWork.h"
#include "NetWorkState.h"
#include "RouteHelper.h"
#include "platform/Shell.h"

namespace {
constexpr int kDhcpOutputLines = 100;
constexpr int kConflictCheckAfterDhcp = 2;
constexpr int kFallbackTries = 100;
constexpr int kFloorPasses = 3;
constexpr const char* kHostName = "Panel";

// dns_count holds up to 2, and each text buffer holds a dotted address of at most 15 characters.
struct DhcpResult {
  bool leased = false;
  char gateway[32] = "";
  char dns[2][32] = {"", ""};
  int dns_count = 0;
};

// The client's output: "no lease" is a failure, "Adding router" a lease with
// its gateway, "DNS server" lines the name servers. Texts from the network
// are checked like every other address.
DhcpResult ParseDhcpOutput(const std::string& output) {
  DhcpResult result;
  bool failed = false;
  std::istringstream lines(output);
  std::string line;
  // At most 100 lines of the client's output are looked at.
  for (int count = 0; count < kDhcpOutputLines && std::getline(lines, line); ++count) {
    char word[16] = "";
    if (line.find("no lease") != std::string::npos) {
      LOG_INFO("No Client Route");
      failed = true;
    } else if (const char* router = strstr(line.c_str(), "Adding router")) {
      result.leased = true;
      // %15s fits the 16-byte word. A lease is counted even when its router text is refused, and
      // the gateway then stays "".
      if (sscanf(router, "Adding router %15s", word) == 1 && IsValidIPv4Text(word)) {
        snprintf(result.gateway, sizeof(result.gateway), "%s", word);
      } else {
        LOG_WARN("DHCP router refused: %.40s", line.c_str());
      }
    } else if (line.find("DNS server") != std::string::npos && result.dns_count < 2) {
      // The name server is the fourth whitespace-separated word of the line, and only the first
      // two accepted ones are kept.
      if (sscanf(line.c_str(), "%*s %*s %*s %15s", word) == 1 && IsValidIPv4Text(word)) {
        snprintf(result.dns[result.dns_count++], sizeof(result.dns[0]), "%s", word);
      } else {
        LOG_WARN("DHCP name server refused: %.40s", line.c_str());
      }
    }
  }
  // "no lease" on any line overrides every "Adding router" line, wherever it stands.
  if (failed) result.leased = false;
  return result;
}

int RunDhcpClient(const char* ifname, bool floor_client, std::string* output) {
  if (floor_client) {
    char host[32];
    // For example, area 2 and unit 5 give "QZFloor203" (2 * 99 + 5).
    snprintf(host, sizeof(host), "%s%d", "QZFloor", static_cast<int>(GetFloorAreaNo() * 99 + GetFloorUnitNo()));
    int status = Plat_Exec({"/customer/Exudhcpc", "-b", "-t", "60", "-T", "3", "-A", "1", "-i", "eth0", "-P", "51111",
                            "-x", std::string("hostname:") + host},
                           output);
    // After the floor client this waits 0 to 10200 ms (a random byte times 40), and the status is
    // returned only after that wait.
    int wait = NetRandomByte() * 40;
    LOG_INFO("wait %dms", wait);
    NetSleepMs(wait);
    return status;
  }
  std::vector<std::string> argv = {"udhcpc",
                                   "-t",
                                   "15",
                                   "-T",
                                   "1",
                                   "-q",
                                   "-A",
                                   "30",
                                   "-b",
                                   "-i",
                                   ifname,
                                   "-x",
                                   std::string("hostname:") + kHostName};
  // The bind layer supplies no DHCP client identifier in this build; one
  // would go out as "-x 0x3d:<id>".
  return Plat_Exec(argv, output);
}

int ApplyStaticSettings(const char* ifname, const NetworkSettings& settings) {
  if (IsValidIPv4Text(settings.ip) && IsValidIPv4Text(settings.netmask)) {
    Plat_Exec({"ifconfig", ifname, settings.ip, "netmask", settings.netmask}, nullptr);
  } else {
    LOG_WARN("no static address for %s", ifname);
  }
  // The default route is always deleted, so without a valid gateway the interface is left with no
  // default route.
  Plat_Exec({"route", "del", "default"}, nullptr);
  if (IsValidIPv4Text(settings.gateway)) {
    Plat_Exec({"route", "add", "default", "gw", settings.gateway, "dev", ifname}, nullptr);
  }
  // Both name servers are written as they stand, whether or not they are valid addresses.
  WriteResolvConf(settings.dns, settings.dns1);
  Route_ResetRoute();
  return 0;
}

// arping -D exits 0 when no host answers for the address within 4 seconds, which is taken here as
// the address being free.
bool AddressIsFree(const char* address) { return Plat_Exec({"arping", address, "-f", "-w", "4", "-D"}, nullptr) == 0; }

void UseFallbackAddress(const char* address) {
  Plat_Exec({"ifconfig", "eth0", address}, nullptr);
  Plat_Exec({"route", "add", "default", "gw", "192.168.248.1"}, nullptr);
}
}  // namespace

int IsIpConflict(const char* address) {
  if (!IsValidIPv4Text(address)) {
    LOG_WARN("no address to probe");
    return -1;
  }
  // This is the same duplicate-address probe as AddressIsFree, but fixed to eth0 with a 2-second
  // wait: 0 when no host answered, -1 otherwise.
  return Plat_Exec({"arping", address, "-Ieth0", "-w", "2", "-f", "-D"}, nullptr) == 0 ? 0 : -1;
}

int SetIPAddr() {
  std::string stored;
  ReadFileLimited(kFallbackAddressFile, 64, &stored);
  // Only the first token is kept, so a trailing newline or space in the file does not spoil the
  // address.
  stored = stored.substr(0, stored.find_first_of("\r\n \t"));
  int random = NetRandomByte();
  LOG_INFO("DelayTime(%d)", random * 40);
  NetSleepMs(random * 40L);
  // Maps the random byte into 2 to 254: 0 gives 3, 1 gives 4 and 255 gives 2. The same byte also
  // set the delay above.
  int host = random == 0 ? 3 : random == 1 ? 4 : random == 255 ? 2 : random;

  struct in_addr parsed;
  if (stored.size() > 4 && IsValidIPv4Text(stored.c_str()) && inet_pton(AF_INET, stored.c_str(), &parsed) == 1) {
    uint8_t* octets = reinterpret_cast<uint8_t*>(&parsed.s_addr);
    char candidate[16];
    snprintf(candidate, sizeof(candidate), "%u.%u.248.%u", octets[0], octets[1], octets[3]);
    if (AddressIsFree(candidate)) {
      UseFallbackAddress(candidate);
      return 0;
    }
  }
  for (int attempt = 0; attempt < kFallbackTries; ++attempt) {
    char candidate[16];
    snprintf(candidate, sizeof(candidate), "%d.%d.%d.%d", 192, 168, 248, host);
    if (AddressIsFree(candidate)) {
      UseFallbackAddress(candidate);
      // Only an address found by this scan is written back. A stored address that was reused stays
      // in the file as it was.
      WriteFileAtomic(kFallbackAddressFile, candidate);
      return 0;
    }
    // Wraps from 254 back to 2, so 100 tries cover 100 distinct hosts.
    host = host >= 254 ? 2 : host + 1;
  }
  LOG_ERROR("no free fallback address in 192.168.248.0/24");
  return -1;
}

int GenerateFloorStaticIP() {
  // The panel's room: the first call button that has one.
  uint32_t code = 0;
  // Rings 0 to 3 are tried until a room code is non-zero.
  for (int ring = 0; ring < 4 && code == 0; ++ring) code = GetFloorRoomNo(ring);
  FloorRoomAddress room = {0, 0, 0};
  AnalysisRoomNo(code, &room);
  uint32_t d = (room.room / 100) % 5;
  // d is the room's hundreds digit modulo 5. The start is 10.250.0.x with x = 12 + (256 - 60*d mod
  // 256) mod 256; for example, d = 0 gives .12, d = 1 gives .208 and d = 3 gives .88.
  uint32_t first = (10u << 24) | (250u << 16) | (12u + (256u - (60u * d) % 256u) % 256u);
  uint32_t last = (10u << 24) | (250u << 16) | (63u << 8) | 251u;
  char first_text[16];
  struct in_addr address;
  address.s_addr = htonl(first);
  inet_ntop(AF_INET, &address, first_text, sizeof(first_text));
  LOG_INFO("%s - %s, IPCount:%d", first_text, "10.250.63.252", 16368);
  for (int pass = 0; pass < kFloorPasses; ++pass) {
    for (uint32_t value = first; value <= last; ++value) {
      char candidate[16];
      address.s_addr = htonl(value);
      inet_ntop(AF_INET, &address, candidate, sizeof(candidate));
      // The address is put on eth0 before it is probed, so a failed probe leaves eth0 holding the
      // last candidate.
      Plat_Exec({"ifconfig", "eth0", candidate}, nullptr);
      if (IsIpConflict(candidate) == 0) {
        Plat_Exec({"ifconfig", "eth0", candidate}, nullptr);
        return 0;
      }
    }
  }
  LOG_ERROR("no free address in 10.250.0.0/18");
  return -1;
}

int LanNetworkCfg() {
  if (!NetIsInitialised()) {
    LOG_WARN("network not set up yet");
    return -1;
  }
  // Everything from here on runs under the network lock, and each return below releases it first.
  NetworkLock();
  LoadNetConfig();
  NetworkRecord& record = NetRecord();
  const char* ifname = GetNetInterface();
  if (!record.settings.dhcp) {
    int result = -1;
    // When the stored settings were refused, the interface is left untouched and -1 is returned.
    if (record.refused) {
      LOG_ERROR("network settings of %s refused: %s left as it is", ifname, ifname);
    } else {
      result = ApplyStaticSettings(ifname, record.settings);
    }
    NetworkUnlock();
    return result;
  }

  bool wired = GetNetworkMode() != 0;
  std::string output;
  // The client's exit status is ignored, and only its output decides whether a lease was got.
  RunDhcpClient(ifname, IsMultiFloorMode() && wired, &output);
  DhcpResult lease = ParseDhcpOutput(output);
  if (!lease.leased) {
    LOG_INFO("Use static IP");
    // With a self-chosen address the conflict countdown is set to -1, and a failed search still
    // ends in 0.
    NetSetConflictCountdown(-1);
    if (IsMultiFloorMode() && wired) {
      GenerateFloorStaticIP();
    } else {
      SetIPAddr();
    }
  } else {
    LOG_INFO("Got IP from DHCP");
    NetworkSettings& settings = record.settings;
    snprintf(settings.gateway, sizeof(settings.gateway), "%s", lease.gateway);
    // With no name server in the lease, the gateway is used as the first one.
    snprintf(settings.dns, sizeof(settings.dns), "%s", lease.dns_count > 0 ? lease.dns[0] : lease.gateway);
    snprintf(settings.dns1, sizeof(settings.dns1), "%s", lease.dns_count > 1 ? lease.dns[1] : "");
    WriteNetConfigFile();
    WriteResolvConf(settings.dns, settings.dns1);
    // After a lease, a conflict check is due in 2 steps of the countdown.
    NetSetConflictCountdown(kConflictCheckAfterDhcp);
  }
  // Reloading after the file was written keeps the record in step with what was stored.
  LoadNetConfig();
  Route_ResetRoute();
  NetworkUnlock();
  return 0;
}
