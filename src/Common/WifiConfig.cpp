// Wi-Fi module, driver, credentials and the configuration texts of the WPA
// client, the access point and its DHCP server.
#include "WifiConfig.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "ConfigFileParse.h"
#include "DebugLog.h"
#include "FileUtil.h"
#include "NetWorkState.h"
#include "orvi/OrviNet.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {
constexpr unsigned kRootHubVendor = 0x1D6B;
constexpr unsigned kSsvVendor = 0x8065;
constexpr unsigned kBuiltInVendor = 0xA69C;
// Longest SSID or password SaveWifiInfo accepts; LoadWifiInfo's buffers are one byte larger for
// the terminator.
constexpr size_t kCredentialMax = 63;
// Longest access-point SSID StartWifiAP accepts; its 33-byte buffer holds it plus the terminator.
constexpr size_t kSsidBytesMax = 32;
// Byte limit used when writing the station SSID and password into the cloud record.
constexpr size_t kCloudRecordSize = 129;

// One row per band: 2.4 GHz and 5 GHz channel frequencies in MHz, each with a priority line.
// wpa_supplicant prefers the higher priority, so the 5 GHz entry is tried first.
const char* const kWpaBlocks[2][2] = {
    {"freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472 2484", "priority=5"},
    {"freq_list=5180 5200 5220 5240 5260 5280 5300 5320 5500 5520 5540 5560 5580 5600 5620 5640 5660 5680 5700 "
     "5745 5765 5785 5805 5825",
     "priority=6"},
};

bool IsHexText(const char* text, size_t length) {
  if (strlen(text) != length) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!isxdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// An 8 to 63 character printable passphrase or a 64-digit hexadecimal key.
bool IsWpaKey(const char* password) {
  if (password == nullptr) return false;
  size_t length = strlen(password);
  // A 64-character key counts only as 64 hex digits (a raw PSK); 64 other printable characters are
  // refused.
  if (length == 64) return IsHexText(password, 64);
  if (length < 8 || length > 63) return false;
  for (const char* c = password; *c != '\0'; ++c) {
    // Only 0x20 to 0x7E is accepted. Bytes from 0x80 fail whether plain char is signed or
    // unsigned.
    if (*c < 0x20 || *c > 0x7E) return false;
  }
  return true;
}

void StoreCredentials(const char* ssid, const char* password) {
  NetworkRecord& record = NetRecord();
  snprintf(record.wifi_ssid, sizeof(record.wifi_ssid), "%s", ssid);
  snprintf(record.wifi_password, sizeof(record.wifi_password), "%s", password);
  // Callers hold the network lock. The same pair goes to the network record and the cloud record,
  // so both stay alike.
  snprintf(dev_wf_get_station_ssid(), kCloudRecordSize, "%s", ssid);
  snprintf(dev_wf_get_station_passwd(), kCloudRecordSize, "%s", password);
}
}  // namespace

int CheckWifiModule() {
  std::string listing;
  // lsusb lines look like "Bus 001 Device 002: ID vvvv:pppp ...", and the four hex digits after
  // "ID " are the vendor.
  Plat_Exec({"lsusb"}, &listing);
  int kind = kWifiModuleNone;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    size_t id = line.find("ID ");
    unsigned vendor = 0;
    if (id == std::string::npos || sscanf(line.c_str() + id + 3, "%4x", &vendor) != 1) continue;
    // Root hubs are skipped and the first other device decides; any vendor not listed here is
    // taken as an RTL8188F module.
    if (vendor == kRootHubVendor) continue;
    kind = vendor == kSsvVendor       ? kWifiModuleSsv6x5x
           : vendor == kBuiltInVendor ? kWifiModuleBuiltIn
                                      : kWifiModuleRtl8188f;
    break;
  }
  LOG_INFO("WIFI_MOD: %d", kind);
  return kind;
}

int CheckWifiModulePresence() {
  // Without the WPA client program no module counts, even if one is plugged in.
  if (!DeviceFileExists(kWpaSupplicantProgram)) return kWifiModuleNone;
  return CheckWifiModule();
}

int IsWifiModulePresent() { return CheckWifiModulePresence() != kWifiModuleNone ? 1 : 0; }

int SetWifiMac() { return NetApplyMac("wlan0", kWifiCustomerMacFile, kWifiMacFile); }

void LoadWifiDriver(int kind) {
  if (kind == kWifiModuleSsv6x5x) {
    Plat_Exec({"insmod", "/dev/ssv6x5x.ko", "stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"}, nullptr);
  } else if (kind == kWifiModuleRtl8188f) {
    Plat_Exec({"insmod", "/dev/rtl8188f.ko"}, nullptr);
  } else if (kind == kWifiModuleBuiltIn) {
    // The built-in kind loads no driver module; only the wlan0 MAC is set.
    SetWifiMac();
  }
}

int GetWifiInfo(char* ssid, size_t ssid_size, char* password, size_t password_size) {
  // Both texts are read under the network lock, which StoreCredentials callers also hold, so the
  // SSID and password come from the same save or load.
  NetworkLock();
  if (ssid != nullptr && ssid_size > 0) snprintf(ssid, ssid_size, "%s", dev_wf_get_station_ssid());
  if (password != nullptr && password_size > 0) snprintf(password, password_size, "%s", dev_wf_get_station_passwd());
  NetworkUnlock();
  return 0;
}

int SaveWifiInfo(const char* ssid, const char* password) {
  if (ssid == nullptr || ssid[0] == '\0') return -1;
  // A null password is taken as empty, which BuildWpaSupplicantConf turns into an open network.
  if (password == nullptr) password = "";
  // Checks come before any write, so a refused request leaves both the file and the records as
  // they were.
  if (strlen(ssid) > kCredentialMax || strlen(password) > kCredentialMax || HasControlChars(ssid) ||
      HasControlChars(password)) {
    LOG_ERROR("Wi-Fi SSID or password refused (too long or control characters)");
    return -1;
  }
  std::string text;
  IniAddSection(&text, "WifiSetting");
  IniAddText(&text, "WifiSSID", ssid);
  IniAddText(&text, "WifiPWD", password);
  // Stored first: the network in use stays the stored one when the file cannot be written.
  if (WriteFileAtomic(kWifiConfFile, text) != 0) {
    LOG_ERROR("Wi-Fi network %s not stored: the door keeps the one stored", ssid);
    return -1;
  }
  NetworkLock();
  StoreCredentials(ssid, password);
  // An access point keeps its type; otherwise saving switches the device to Wi-Fi client.
  if (NetGetConfiguredType() != kNetTypeAccessPoint) NetSetConfiguredType(kNetTypeWifiClient);
  NetworkUnlock();
  return 0;
}

int LoadWifiInfo() {
  char ssid[kCredentialMax + 1] = "";
  char password[kCredentialMax + 1] = "";
  // A missing file or key leaves that credential empty, and the empty values still overwrite the
  // records. After DeleteWifiInfo, the next load therefore clears them.
  if (read_conf_value(kWifiConfFile, "WifiSetting", "WifiSSID", ssid, sizeof(ssid)) < 0) ssid[0] = '\0';
  if (read_conf_value(kWifiConfFile, "WifiSetting", "WifiPWD", password, sizeof(password)) < 0) password[0] = '\0';
  NetworkLock();
  StoreCredentials(ssid, password);
  NetworkUnlock();
  return 0;
}

int DeleteWifiInfo() {
  // Only a client falls back to wired. A missing file makes unlink fail, so -1 is returned then
  // too.
  if (NetGetConfiguredType() == kNetTypeWifiClient) NetSetConfiguredType(kNetTypeWired);
  return unlink(Plat_Path(kWifiConfFile).c_str()) == 0 ? 0 : -1;
}

std::string BuildWpaSupplicantConf(const char* ssid, const char* password) {
  std::string hex;
  char byte[3];
  // Each SSID byte becomes two lowercase hex digits, so quotes, spaces and non-ASCII bytes need no
  // escaping: "ab" becomes "6162".
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(ssid); *c != '\0'; ++c) {
    snprintf(byte, sizeof(byte), "%02x", *c);
    hex += byte;
  }
  bool secured = IsWpaKey(password);
  if (!secured)
    LOG_WARN("Wi-Fi password of %zu characters is no WPA key: open network", password ? strlen(password) : 0);
  std::string text = "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n";
  // One network block per band, with the same SSID and key; the blocks differ only in frequency
  // list and priority.
  for (const auto& block : kWpaBlocks) {
    text += "network={\nssid=" + hex + "\n";
    if (secured) {
      text += "key_mgmt=WPA-PSK\nproto=RSN WPA WPA2\npairwise=TKIP CCMP\ngroup=TKIP CCMP\n";
      text +=
          strlen(password) == 64 ? std::string("psk=") + password + "\n" : std::string("psk=\"") + password + "\"\n";
    } else {
      text += "key_mgmt=NONE\n";
    }
    text += std::string(block[0]) + "\n" + block[1] + "\n}\n\n";
  }
  return text;
}

std::string BuildHostapdConf(const char* ssid) {
  // The ssid is pasted in as it is. StartWifiAP refuses control characters first, because a
  // newline would add a line to this file.
  return std::string("ctrl_interface=/dev/hostapd\ninterface=wlan0\nssid=") + ssid +
         "\nchannel=1\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nhw_mode=g\n";
}

std::string BuildUdhcpdConf() {
  return "start           192.168.1.20\n"
         "end             192.168.1.254\n"
         "interface        wlan0\n"
         "opt \tdns \t192.168.1.1\n"
         "option\tsubnet\t255.255.255.0\n"
         "opt \trouter\t192.168.1.1\n"
         "opt \twins\t192.168.1.1\n"
         "option\tdns \t129.219.13.81\n"
         "option\tdomain\tlocal\n"
         "option\tlease\t864000\n";
}

int StartWifiAP() {
  char ssid[33];
  snprintf(ssid, sizeof(ssid), "%s", dev_wf_get_ap_ssid());
  // The length is measured on the source, not the copy, because the copy is cut to 32 bytes and
  // would always pass.
  if (ssid[0] == '\0' || strnlen(dev_wf_get_ap_ssid(), kSsidBytesMax + 1) > kSsidBytesMax || HasControlChars(ssid)) {
    LOG_ERROR("access-point SSID refused (empty, too long or control characters)");
    return -1;
  }
  // Both files are written before anything starts. If either write fails, no server is started and
  // the configured type is left as it was.
  if (WriteFileAtomic(kHostapdConfFile, BuildHostapdConf(ssid)) != 0 ||
      WriteFileAtomic(kUdhcpdConfFile, BuildUdhcpdConf()) != 0) {
    return -1;
  }
  Plat_Exec({"ifconfig", "wlan0", "192.168.1.1"}, nullptr);
  Plat_System("udhcpd /etc/udhcpd.conf&");
  // Both servers are started in the background through the shell, so this does not wait for them.
  Plat_System("/customer/hostapd /etc/hostapd_none.conf&");
  NetSetConfiguredType(kNetTypeAccessPoint);
  return 0;
}
